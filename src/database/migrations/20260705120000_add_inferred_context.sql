ALTER TABLE meetings ADD COLUMN inferred_context TEXT;
