ALTER TABLE meetings ADD COLUMN vorlis_person_id TEXT;
ALTER TABLE meetings ADD COLUMN vorlis_person_name TEXT;
