ALTER TABLE summary_processes ADD COLUMN result_backup TEXT;
ALTER TABLE summary_processes ADD COLUMN result_backup_timestamp TEXT;
