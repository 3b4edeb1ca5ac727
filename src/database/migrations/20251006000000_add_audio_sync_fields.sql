ALTER TABLE meetings ADD COLUMN folder_path TEXT;
ALTER TABLE transcripts ADD COLUMN audio_start_time REAL;
ALTER TABLE transcripts ADD COLUMN audio_end_time REAL;
ALTER TABLE transcripts ADD COLUMN duration REAL;
