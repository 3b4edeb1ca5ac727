CREATE TABLE IF NOT EXISTS vorlis_sync_queue (
    id TEXT PRIMARY KEY,
    client_meeting_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_vorlis_sync_queue_cmid_kind ON vorlis_sync_queue(client_meeting_id, kind);

ALTER TABLE meetings ADD COLUMN vorlis_sync TEXT;
ALTER TABLE meetings ADD COLUMN vorlis_meeting_id TEXT;
ALTER TABLE meetings ADD COLUMN vorlis_event_id TEXT;
ALTER TABLE meetings ADD COLUMN vorlis_attendees TEXT;
