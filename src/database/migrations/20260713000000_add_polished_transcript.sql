ALTER TABLE transcripts ADD COLUMN polished TEXT;
