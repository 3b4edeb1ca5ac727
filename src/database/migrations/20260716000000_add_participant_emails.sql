ALTER TABLE meetings ADD COLUMN participant_emails TEXT;
