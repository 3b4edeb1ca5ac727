-- Rebuilds settings to append openRouterApiKey. The rows are copied by column
-- name, so a file whose columns stand in another order keeps every value in
-- its own column. A table with other than the eight initial columns is
-- refused (the check below), since copying would silently drop the extras.
PRAGMA foreign_keys=off;

CREATE TEMP TABLE settings_column_check (column_count INTEGER CHECK (column_count = 8));
INSERT INTO settings_column_check SELECT count(*) FROM pragma_table_info('settings');
DROP TABLE settings_column_check;

CREATE TABLE IF NOT EXISTS settings_new (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT,
    openRouterApiKey TEXT
);

INSERT INTO settings_new (id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, openRouterApiKey)
SELECT id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, NULL FROM settings;

DROP TABLE settings;

ALTER TABLE settings_new RENAME TO settings;

PRAGMA foreign_keys=on;
