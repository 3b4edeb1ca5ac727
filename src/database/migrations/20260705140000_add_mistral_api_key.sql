ALTER TABLE settings ADD COLUMN mistralApiKey TEXT;
