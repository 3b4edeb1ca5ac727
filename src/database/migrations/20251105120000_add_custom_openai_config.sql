ALTER TABLE settings ADD COLUMN customOpenAIConfig TEXT;
