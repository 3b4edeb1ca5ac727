ALTER TABLE meetings ADD COLUMN vorlis_account_id TEXT;
ALTER TABLE meetings ADD COLUMN vorlis_account_name TEXT;
