ALTER TABLE meetings ADD COLUMN speaker_names TEXT;
