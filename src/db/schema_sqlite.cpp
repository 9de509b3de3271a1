// The SQLite schema text: one create-table statement per table, each followed
// by its indexes. Every statement is idempotent and the whole text runs at
// every start. Later columns are part of the create-table statements; older
// files receive them through the column top-up list.
#include "db/schema.h"

namespace mq::db {

// Holds the base tables that the mail layout and label counters further down build their triggers
// on. IF NOT EXISTS compares names only, so editing a column or index here leaves a database that
// already has that name unchanged. AUTOINCREMENT never hands out a deleted row's id again, which
// suits the search watermark, a highest message id. Most time defaults are fixed-width UTC text,
// so comparing strings compares times: '2024-01-09T10:00:00Z' sorts before '2024-01-10T09:00:00Z'.
// note_folders.created_at has a space instead of the T, and doc_leases adds fractional seconds, so
// don't compare those as text with the others. ON DELETE actions run only on connections with
// foreign_keys on.
const std::string_view kSQLiteSchema = R"SQL(
-- Accounts
CREATE TABLE IF NOT EXISTS users (
    email TEXT PRIMARY KEY,
    display_name TEXT,
    encrypted_password TEXT,
    is_admin INTEGER DEFAULT 0,
    last_sync_uid INTEGER DEFAULT 0,
    backfill_complete INTEGER DEFAULT 0,
    pwd_epoch INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

-- Messages
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id TEXT,
    thread_id TEXT,
    in_reply_to TEXT,
    subject TEXT,
    from_address TEXT,
    from_name TEXT,
    to_address TEXT,
    cc_address TEXT,
    bcc_address TEXT,
    reply_to TEXT,
    date DATETIME,
    size INTEGER DEFAULT 0,
    has_attachments INTEGER DEFAULT 0,
    body_text TEXT,
    body_html TEXT,
    raw_headers TEXT DEFAULT NULL,
    body_fetched INTEGER DEFAULT 0,
    internal_date DATETIME,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    sort_time GENERATED ALWAYS AS (COALESCE(internal_date, date)) STORED,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
-- (email, date) lookups use idx_msg_email_date_id: SQLite ends every index
-- with the rowid, which id is, so an (email, date) index would hold the same
-- keys in the same order and only slow writes.
CREATE INDEX IF NOT EXISTS idx_msg_email_thread ON messages(email, thread_id);
CREATE INDEX IF NOT EXISTS idx_msg_email_from ON messages(email, from_address);
CREATE INDEX IF NOT EXISTS idx_msg_message_id ON messages(message_id);
CREATE INDEX IF NOT EXISTS idx_msg_email_internal_date ON messages(email, internal_date);
CREATE INDEX IF NOT EXISTS idx_msg_email_date_id ON messages(email, date, id);

-- Labels
CREATE TABLE IF NOT EXISTS labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#03a9f4',
    is_system INTEGER DEFAULT 0,
    is_hidden INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0,
    parent_id INTEGER DEFAULT NULL,
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (parent_id) REFERENCES labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_label_email ON labels(email);
CREATE INDEX IF NOT EXISTS idx_label_parent ON labels(parent_id);

CREATE TABLE IF NOT EXISTS message_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    sort_time,
    has_flags INTEGER NOT NULL DEFAULT 0,
    is_read INTEGER DEFAULT NULL,
    is_archived INTEGER DEFAULT NULL,
    UNIQUE (email, message_id, label_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
-- (email, label_id) and (email, message_id) lookups use the two indexes
-- below that start with those columns; a shorter copy would only slow writes.
CREATE INDEX IF NOT EXISTS idx_ml_email_label_msg ON message_labels(email, label_id, message_id);

CREATE TABLE IF NOT EXISTS message_mailboxes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER,
    is_current INTEGER DEFAULT 1,
    UNIQUE (email, message_id, mailbox),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_mm_email_mailbox ON message_mailboxes(email, mailbox);
CREATE INDEX IF NOT EXISTS idx_mm_current ON message_mailboxes(email, is_current);

CREATE TABLE IF NOT EXISTS message_flags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    is_read INTEGER DEFAULT 0,
    is_starred INTEGER DEFAULT 0,
    is_answered INTEGER DEFAULT 0,
    is_forwarded INTEGER DEFAULT 0,
    is_draft INTEGER DEFAULT 0,
    is_archived INTEGER DEFAULT 0,
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_mf_email_archived_msg ON message_flags(email, is_archived, message_id);
CREATE INDEX IF NOT EXISTS idx_mf_email_read_archived_msg ON message_flags(email, is_read, is_archived, message_id);

-- Spam
CREATE TABLE IF NOT EXISTS spam_scores (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    score INTEGER NOT NULL DEFAULT 0,
    is_spam INTEGER DEFAULT 0,
    reasons TEXT,
    in_junk_folder INTEGER DEFAULT 0,
    computed_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ss_email_spam ON spam_scores(email, is_spam);

CREATE TABLE IF NOT EXISTS spam_learning (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    classification TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'user',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sl_email ON spam_learning(email);

CREATE TABLE IF NOT EXISTS spam_dns_cache (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    cache_key TEXT NOT NULL,
    result_json TEXT NOT NULL,
    checked_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (cache_key)
);
CREATE INDEX IF NOT EXISTS idx_checked_at ON spam_dns_cache(checked_at);

-- Attachments
CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL,
    filename TEXT,
    content_type TEXT,
    content_id TEXT,
    size INTEGER DEFAULT 0,
    storage_path TEXT,
    content BLOB DEFAULT NULL,
    content_hash TEXT DEFAULT NULL,
    email TEXT DEFAULT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (message_id, filename, content_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_attachments_dedup ON attachments(email, content_hash);

CREATE TABLE IF NOT EXISTS message_inline_images (
    message_id INTEGER NOT NULL,
    attachment_id INTEGER NOT NULL,
    content_id TEXT NOT NULL,
    PRIMARY KEY (message_id, attachment_id)
);
CREATE INDEX IF NOT EXISTS idx_mii_attachment ON message_inline_images(attachment_id);

-- Filters, delegation, sync state
CREATE TABLE IF NOT EXISTS filters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    is_active INTEGER DEFAULT 1,
    conditions TEXT NOT NULL,
    actions TEXT NOT NULL,
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_filter_email ON filters(email);

CREATE TABLE IF NOT EXISTS delegations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    delegator_email TEXT NOT NULL,
    delegate_email TEXT NOT NULL,
    permissions TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (delegator_email, delegate_email),
    FOREIGN KEY (delegator_email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (delegate_email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sync_state (
    email TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    highest_uid INTEGER DEFAULT 0,
    lowest_unsynced_uid INTEGER DEFAULT NULL,
    uid_validity INTEGER DEFAULT NULL,
    highest_modseq INTEGER DEFAULT 0,
    last_synced_at DATETIME DEFAULT NULL,
    is_idling INTEGER DEFAULT 0,
    PRIMARY KEY (email, mailbox),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sync_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    level TEXT NOT NULL,
    email TEXT,
    source TEXT,
    mailbox TEXT,
    message TEXT NOT NULL,
    details TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_logs_email_created ON sync_logs(email, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_logs_level_created ON sync_logs(level, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_logs_source_created ON sync_logs(source, created_at);

CREATE TABLE IF NOT EXISTS user_settings (
    email TEXT PRIMARY KEY,
    dark_mode INTEGER DEFAULT 0,
    signature TEXT DEFAULT NULL,
    calendar_new_tab INTEGER DEFAULT 0,
    contacts_new_tab INTEGER DEFAULT 0,
    notifications_enabled INTEGER DEFAULT NULL,
    chat_sound TEXT DEFAULT NULL,
    chat_upload_types TEXT DEFAULT NULL,
    chat_notify_scope TEXT DEFAULT NULL,
    sort_order TEXT NOT NULL DEFAULT 'desc',
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    expires_at DATETIME NOT NULL,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_email ON sessions(email);
CREATE INDEX IF NOT EXISTS idx_session_expires ON sessions(expires_at);

-- Contacts
CREATE TABLE IF NOT EXISTS contacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    contact_email TEXT NOT NULL,
    contact_name TEXT,
    company TEXT,
    phone TEXT,
    notes TEXT,
    is_user INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, contact_email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_contact_email ON contacts(email);
CREATE INDEX IF NOT EXISTS idx_contact_owner_name ON contacts(email, contact_name);

CREATE TABLE IF NOT EXISTS contact_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#6366f1',
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cl_email ON contact_labels(email);

CREATE TABLE IF NOT EXISTS contact_label_map (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    contact_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    UNIQUE (contact_id, label_id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES contact_labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_clm_label ON contact_label_map(label_id);

-- IMAP job queue
CREATE TABLE IF NOT EXISTS imap_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    op TEXT NOT NULL,
    message_ids TEXT NOT NULL,
    bool_val INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    retries INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    started_at DATETIME,
    done_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_status ON imap_outbox(status);
CREATE INDEX IF NOT EXISTS idx_email_status ON imap_outbox(email, status);
CREATE INDEX IF NOT EXISTS idx_done_at ON imap_outbox(done_at);

-- API keys and passkeys
CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT 'Default',
    key_hash TEXT NOT NULL,
    key_prefix TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    last_used_at DATETIME DEFAULT NULL,
    is_revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash);
CREATE INDEX IF NOT EXISTS idx_api_keys_email ON api_keys(email);

CREATE TABLE IF NOT EXISTS passkeys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    credential_id TEXT NOT NULL,
    credential_public_key TEXT NOT NULL,
    credential_counter INTEGER NOT NULL DEFAULT 0,
    credential_device_type TEXT NOT NULL DEFAULT 'singleDevice',
    credential_backed_up INTEGER NOT NULL DEFAULT 0,
    credential_transport TEXT,
    name TEXT,
    aaguid TEXT DEFAULT '',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (credential_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_passkey_email ON passkeys(email);

CREATE TABLE IF NOT EXISTS passkey_challenges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    challenge TEXT NOT NULL,
    challenge_type TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_challenge_email ON passkey_challenges(email);
CREATE INDEX IF NOT EXISTS idx_challenge_created ON passkey_challenges(created_at);

-- Calendars
CREATE TABLE IF NOT EXISTS calendars (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '#03a9f4',
    is_default INTEGER DEFAULT 0,
    timezone TEXT DEFAULT 'UTC',
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, name),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cal_email ON calendars(email);

CREATE TABLE IF NOT EXISTS calendar_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    location TEXT,
    start_at TEXT NOT NULL,
    end_at TEXT NOT NULL,
    is_all_day INTEGER DEFAULT 0,
    recurrence_rule TEXT,
    created_by TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (created_by) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ce_calendar_start ON calendar_events(calendar_id, start_at);
CREATE INDEX IF NOT EXISTS idx_ce_calendar_end ON calendar_events(calendar_id, end_at);
CREATE INDEX IF NOT EXISTS idx_ce_calendar_inverted ON calendar_events(calendar_id, start_at) WHERE end_at < start_at;
CREATE INDEX IF NOT EXISTS idx_ce_calendar_long ON calendar_events(calendar_id, start_at) WHERE coalesce(end_at > strftime('%Y-%m-%dT%H:%M:%SZ', start_at, '+1 day'), 1);
CREATE INDEX IF NOT EXISTS idx_ce_created_by ON calendar_events(created_by);

CREATE TABLE IF NOT EXISTS calendar_event_attendees (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    name TEXT,
    status TEXT DEFAULT 'pending',
    UNIQUE (event_id, email),
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cea_email ON calendar_event_attendees(email);

CREATE TABLE IF NOT EXISTS calendar_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    shared_with_email TEXT NOT NULL,
    can_create INTEGER DEFAULT 0,
    can_read INTEGER DEFAULT 1,
    can_update INTEGER DEFAULT 0,
    can_delete INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (calendar_id, shared_with_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (shared_with_email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cs_shared_with ON calendar_shares(shared_with_email);

CREATE TABLE IF NOT EXISTS calendar_reminders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    minutes_before INTEGER NOT NULL DEFAULT 15,
    triggered INTEGER DEFAULT 0,
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cr_event ON calendar_reminders(event_id);
CREATE INDEX IF NOT EXISTS idx_cr_email_triggered ON calendar_reminders(email, triggered);

CREATE TABLE IF NOT EXISTS calendar_display_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    user_email TEXT NOT NULL,
    color_override TEXT DEFAULT NULL,
    is_enabled INTEGER DEFAULT 1,
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (calendar_id, user_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (user_email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cds_calendar ON calendar_display_settings(calendar_id);
CREATE INDEX IF NOT EXISTS idx_cds_user ON calendar_display_settings(user_email);

CREATE TABLE IF NOT EXISTS saved_searches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    query TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_saved_searches_email ON saved_searches(email);

-- Notes
CREATE TABLE IF NOT EXISTS note_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    parent_id INTEGER NULL,
    created_at TEXT DEFAULT (datetime('now')),
    UNIQUE (email, name),
    UNIQUE (email, parent_id, name),
    FOREIGN KEY (parent_id) REFERENCES note_folders(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT,
    pinned INTEGER DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'note',
    folder_id INTEGER NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (folder_id) REFERENCES note_folders(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_notes_email_updated ON notes(email, updated_at);

CREATE TABLE IF NOT EXISTS note_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#6366f1',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS note_label_map (
    note_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    PRIMARY KEY (note_id, label_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES note_labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nlm_label ON note_label_map(label_id);

CREATE TABLE IF NOT EXISTS note_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    note_id INTEGER NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT,
    session TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nversion_note ON note_versions(note_id, id);

CREATE TABLE IF NOT EXISTS note_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    note_id INTEGER NOT NULL,
    shared_with TEXT NOT NULL,
    can_edit INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (note_id, shared_with),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nshare_target ON note_shares(shared_with);

-- Process-wide markers
CREATE TABLE IF NOT EXISTS app_meta (
    k TEXT PRIMARY KEY,
    v TEXT,
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS note_images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    filename TEXT,
    content_type TEXT,
    size INTEGER DEFAULT 0,
    content BLOB NOT NULL,
    content_hash TEXT,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_note_img_dedup ON note_images(email, content_hash);

-- Backups
CREATE TABLE IF NOT EXISTS backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'full',
    status TEXT NOT NULL DEFAULT 'pending',
    parent_backup_id INTEGER DEFAULT NULL,
    message_count INTEGER DEFAULT 0,
    file_path TEXT,
    file_size INTEGER DEFAULT 0,
    sha256 TEXT,
    from_date DATETIME,
    to_date DATETIME,
    error TEXT,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    completed_at DATETIME,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_backup_email ON backups(email);
CREATE INDEX IF NOT EXISTS idx_backup_status ON backups(status);
CREATE INDEX IF NOT EXISTS idx_backup_parent ON backups(parent_backup_id);

CREATE TABLE IF NOT EXISTS downloads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT NOT NULL,
    backup_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    expires_at DATETIME NOT NULL,
    downloaded INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (token),
    FOREIGN KEY (backup_id) REFERENCES backups(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_download_email ON downloads(email);

-- Scheduled mail
CREATE TABLE IF NOT EXISTS scheduled_emails (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    to_recipients TEXT NOT NULL,
    cc_recipients TEXT NOT NULL DEFAULT ('[]'),
    bcc_recipients TEXT NOT NULL DEFAULT ('[]'),
    subject TEXT NOT NULL,
    body_text TEXT,
    body_html TEXT,
    attachments_json TEXT DEFAULT NULL,
    scheduled_at DATETIME NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    sent_at DATETIME,
    claimed_at DATETIME,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sched_email_status ON scheduled_emails(email, status);
CREATE INDEX IF NOT EXISTS idx_sched_status_at ON scheduled_emails(status, scheduled_at);
CREATE INDEX IF NOT EXISTS idx_sched_sent_at ON scheduled_emails(sent_at);

-- One-time migrations
CREATE TABLE IF NOT EXISTS schema_migrations (
    name TEXT PRIMARY KEY,
    applied_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

-- Live event relay and cluster registry
CREATE TABLE IF NOT EXISTS sse_relay (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_sse_relay_created ON sse_relay(created_at);
CREATE INDEX IF NOT EXISTS idx_sse_relay_email ON sse_relay(email);

CREATE TABLE IF NOT EXISTS cluster_nodes (
    node_id TEXT PRIMARY KEY,
    role TEXT NOT NULL,
    shard_index INTEGER NOT NULL DEFAULT 0,
    shard_count INTEGER NOT NULL DEFAULT 1,
    hostname TEXT NOT NULL DEFAULT '',
    version TEXT NOT NULL DEFAULT '',
    started_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    last_seen DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

-- Meeting invitations
CREATE TABLE IF NOT EXISTS message_invites (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    method TEXT NOT NULL DEFAULT '',
    uid TEXT NOT NULL DEFAULT '',
    sequence INTEGER NOT NULL DEFAULT 0,
    recurrence_id TEXT NOT NULL DEFAULT '',
    summary TEXT NOT NULL DEFAULT '',
    location TEXT NOT NULL DEFAULT '',
    description TEXT,
    organizer_email TEXT NOT NULL DEFAULT '',
    organizer_name TEXT NOT NULL DEFAULT '',
    attendees TEXT,
    start_at DATETIME,
    end_at DATETIME,
    is_all_day INTEGER NOT NULL DEFAULT 0,
    rrule TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    rsvp_status TEXT NOT NULL DEFAULT '',
    replied_at DATETIME,
    updated_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_minv_uid ON message_invites(uid);
CREATE INDEX IF NOT EXISTS idx_minv_message ON message_invites(message_id);
CREATE INDEX IF NOT EXISTS idx_minv_email_rsvp ON message_invites(email, rsvp_status);

-- Chat
CREATE TABLE IF NOT EXISTS org_profile (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    public_key TEXT NOT NULL,
    private_key TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS chat_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL DEFAULT 'human',
    email TEXT NOT NULL,
    display_name TEXT NOT NULL,
    avatar_path TEXT,
    created_by TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email)
);

CREATE TABLE IF NOT EXISTS chat_conversations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    name TEXT,
    slug TEXT,
    topic TEXT,
    is_private INTEGER NOT NULL DEFAULT 0,
    created_by TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (slug)
);

CREATE TABLE IF NOT EXISTS chat_participants (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    participant_kind TEXT NOT NULL DEFAULT 'human',
    role TEXT NOT NULL DEFAULT 'member',
    last_read_msg_id INTEGER NOT NULL DEFAULT 0,
    muted INTEGER NOT NULL DEFAULT 0,
    joined_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (conversation_id, email)
);
CREATE INDEX IF NOT EXISTS idx_chat_part_email ON chat_participants(email);

CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id INTEGER NOT NULL,
    sender_email TEXT NOT NULL,
    sender_kind TEXT NOT NULL DEFAULT 'human',
    body_md TEXT NOT NULL,
    body_html TEXT,
    thread_root_id INTEGER,
    reply_to_id INTEGER,
    fed_origin_url TEXT,
    fed_origin_sender TEXT,
    edited_at DATETIME,
    deleted_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_msg_conv ON chat_messages(conversation_id, id);
CREATE INDEX IF NOT EXISTS idx_chat_msg_thread ON chat_messages(thread_root_id, id);
-- The roots of a conversation without reading its rows (the activity order).
CREATE INDEX IF NOT EXISTS idx_chat_msg_conv_root ON chat_messages(conversation_id, thread_root_id, id);

CREATE TABLE IF NOT EXISTS chat_attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL DEFAULT 0,
    filename TEXT NOT NULL,
    content_type TEXT NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    storage_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    width INTEGER,
    height INTEGER,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    uploaded_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_chat_att_msg ON chat_attachments(message_id);
CREATE INDEX IF NOT EXISTS idx_chat_att_hash ON chat_attachments(content_hash);

CREATE TABLE IF NOT EXISTS chat_thread_reads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    root_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    last_read_msg_id INTEGER NOT NULL DEFAULT 0,
    updated_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (root_id, email)
);

-- Push devices
CREATE TABLE IF NOT EXISTS push_devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    platform TEXT NOT NULL DEFAULT 'ios',
    device_token TEXT NOT NULL,
    device_name TEXT,
    app_version TEXT,
    chat_notify_scope TEXT DEFAULT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    last_seen_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    registered_by TEXT DEFAULT NULL,
    UNIQUE (device_token)
);

CREATE TABLE IF NOT EXISTS chat_dm_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_a TEXT NOT NULL,
    user_b TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'internal',
    fed_link_id INTEGER,
    status TEXT NOT NULL DEFAULT 'requested',
    requested_by TEXT NOT NULL,
    decided_by TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    decided_at DATETIME,
    UNIQUE (user_a, user_b, kind)
);

CREATE TABLE IF NOT EXISTS chat_bots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_user_email TEXT NOT NULL,
    name TEXT NOT NULL,
    webhook_url TEXT NOT NULL,
    secret TEXT NOT NULL,
    created_by TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (chat_user_email)
);

CREATE TABLE IF NOT EXISTS chat_bot_subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_email TEXT NOT NULL,
    conversation_id INTEGER NOT NULL,
    mention_only INTEGER NOT NULL DEFAULT 1,
    UNIQUE (bot_email, conversation_id)
);

-- Links between installations
CREATE TABLE IF NOT EXISTS federation_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    remote_url TEXT NOT NULL,
    remote_name TEXT,
    remote_public_key TEXT,
    direction TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    requested_by TEXT NOT NULL,
    acted_by TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (remote_url, direction)
);

CREATE TABLE IF NOT EXISTS federation_pair_approvals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    link_id INTEGER NOT NULL,
    local_user TEXT NOT NULL,
    remote_user TEXT NOT NULL,
    remote_user_url TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    requested_by TEXT NOT NULL,
    acted_by TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    decided_at DATETIME,
    UNIQUE (link_id, local_user, remote_user)
);

CREATE TABLE IF NOT EXISTS fed_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    link_id INTEGER NOT NULL,
    payload TEXT NOT NULL,
    signature TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at DATETIME,
    delivered_at DATETIME,
    last_error TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_fed_outbox_pending ON fed_outbox(delivered_at, next_attempt_at);

-- Session records
CREATE TABLE IF NOT EXISTS auth_sessions (
    jti TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    class TEXT NOT NULL DEFAULT 'web',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_auth_sessions_email ON auth_sessions(email);

-- Files and sheets
CREATE TABLE IF NOT EXISTS file_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    shared_with TEXT NOT NULL,
    can_edit INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (file_id, shared_with),
    FOREIGN KEY (file_id) REFERENCES user_files(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_fshare_target ON file_shares(shared_with);

CREATE TABLE IF NOT EXISTS doc_leases (
    file_id INTEGER PRIMARY KEY,
    holder TEXT NOT NULL,
    acquired_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    renewed_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS sheet_ops (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    author TEXT NOT NULL,
    command TEXT NOT NULL,
    params TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (file_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_sheet_ops_file ON sheet_ops(file_id, seq);
)SQL";

// The physical layout behind fast mail lists and search on SQLite, run after
// the column top-up (older files receive the columns it relies on there).
//
// Link rows carry copies of what the label views filter and order by: the
// message's sort time, whether a flags row of the link's owner exists, and
// that row's read and archived flags (NULL without one). Triggers on the three
// tables keep the copies exact. A link row inserted with its copies already
// right (as header ingestion writes them) is left alone: rewriting it would
// touch both view indexes for nothing. (trg_ml_copies_check replaces
// trg_ml_copies_fill and the unconditional trg_ml_copies_insert of older
// files.)
//
// messages_fts is a contentless trigram index over the lower-cased (ASCII, as
// LIKE folds) subject, sender address, sender name, To and plain-text body,
// filled in the background up to messages_fts_state.watermark (the highest
// message id indexed). Rows at or below the watermark whose indexed text
// changes, that are deleted, or that are inserted below it are queued in
// messages_fts_pending with the values the index holds for them (indexed = 1)
// until the indexer re-indexes them.
const std::string_view kSQLiteMailLayout = R"SQL(
CREATE INDEX IF NOT EXISTS idx_msg_email_sort_time ON messages(email, sort_time);
CREATE INDEX IF NOT EXISTS idx_ml_view ON message_labels(email, label_id, sort_time, message_id, has_flags, is_archived);
-- The unread counts read message_label_counts; older files drop the index they used.
DROP INDEX IF EXISTS idx_ml_unread;
CREATE INDEX IF NOT EXISTS idx_mf_email_starred ON message_flags(email, is_starred, is_archived);
-- Prefixes of other indexes, made by older files' schema text.
DROP INDEX IF EXISTS idx_ml_email_label;
DROP INDEX IF EXISTS idx_ml_email_message;
DROP INDEX IF EXISTS idx_mf_is_archived;
-- The same keys as idx_msg_email_date_id (see the messages table).
DROP INDEX IF EXISTS idx_msg_email_date;

DROP TRIGGER IF EXISTS trg_ml_copies_insert;
DROP TRIGGER IF EXISTS trg_ml_copies_fill;
-- The check costs one look-up of the message and one of its flags row (the
-- flags row is unique per owner and message).
CREATE TRIGGER IF NOT EXISTS trg_ml_copies_check AFTER INSERT ON message_labels
WHEN NEW.sort_time IS NOT (SELECT m.sort_time FROM messages m WHERE m.id = NEW.message_id)
    OR NOT CASE NEW.has_flags
        WHEN 1 THEN EXISTS (SELECT 1 FROM message_flags f WHERE f.message_id = NEW.message_id
            AND f.email = NEW.email AND f.is_read IS NEW.is_read AND f.is_archived IS NEW.is_archived)
        WHEN 0 THEN NEW.is_read IS NULL AND NEW.is_archived IS NULL
            AND NOT EXISTS (SELECT 1 FROM message_flags f WHERE f.message_id = NEW.message_id AND f.email = NEW.email)
        ELSE 0 END
BEGIN
    UPDATE message_labels SET
        sort_time = (SELECT m.sort_time FROM messages m WHERE m.id = NEW.message_id),
        has_flags = EXISTS (SELECT 1 FROM message_flags f WHERE f.message_id = NEW.message_id AND f.email = NEW.email),
        is_read = (SELECT f.is_read FROM message_flags f WHERE f.message_id = NEW.message_id AND f.email = NEW.email),
        is_archived = (SELECT f.is_archived FROM message_flags f WHERE f.message_id = NEW.message_id AND f.email = NEW.email)
    WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_ml_copies_update AFTER UPDATE OF message_id, email ON message_labels
BEGIN
    UPDATE message_labels SET
        sort_time = (SELECT m.sort_time FROM messages m WHERE m.id = NEW.message_id),
        has_flags = EXISTS (SELECT 1 FROM message_flags f WHERE f.message_id = NEW.message_id AND f.email = NEW.email),
        is_read = (SELECT f.is_read FROM message_flags f WHERE f.message_id = NEW.message_id AND f.email = NEW.email),
        is_archived = (SELECT f.is_archived FROM message_flags f WHERE f.message_id = NEW.message_id AND f.email = NEW.email)
    WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_mf_copies_insert AFTER INSERT ON message_flags
BEGIN
    UPDATE message_labels SET has_flags = 1, is_read = NEW.is_read, is_archived = NEW.is_archived
    WHERE email = NEW.email AND message_id = NEW.message_id;
END;
-- A flags row changes its read or archived state (the common write: one
-- lookup of the message's link rows), or moves to another owner or message
-- (rare: the old links lose their copies, the new ones gain them).
DROP TRIGGER IF EXISTS trg_mf_copies_update;
CREATE TRIGGER IF NOT EXISTS trg_mf_copies_flags AFTER UPDATE OF is_read, is_archived ON message_flags
WHEN (OLD.is_read IS NOT NEW.is_read OR OLD.is_archived IS NOT NEW.is_archived)
    AND OLD.email IS NEW.email AND OLD.message_id IS NEW.message_id
BEGIN
    UPDATE message_labels SET has_flags = 1, is_read = NEW.is_read, is_archived = NEW.is_archived
    WHERE email = NEW.email AND message_id = NEW.message_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_mf_copies_rekey AFTER UPDATE OF email, message_id ON message_flags
WHEN OLD.email IS NOT NEW.email OR OLD.message_id IS NOT NEW.message_id
BEGIN
    UPDATE message_labels SET has_flags = 0, is_read = NULL, is_archived = NULL
    WHERE email = OLD.email AND message_id = OLD.message_id;
    UPDATE message_labels SET has_flags = 1, is_read = NEW.is_read, is_archived = NEW.is_archived
    WHERE email = NEW.email AND message_id = NEW.message_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_mf_copies_delete AFTER DELETE ON message_flags
BEGIN
    UPDATE message_labels SET has_flags = 0, is_read = NULL, is_archived = NULL
    WHERE email = OLD.email AND message_id = OLD.message_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_msg_copies_update AFTER UPDATE OF internal_date, date ON messages
WHEN OLD.sort_time IS NOT NEW.sort_time
BEGIN
    UPDATE message_labels SET sort_time = NEW.sort_time WHERE email = NEW.email AND message_id = NEW.id;
END;

CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
    subject, from_address, from_name, to_address, body_text,
    content='', tokenize='trigram case_sensitive 1', detail=column
);
CREATE TABLE IF NOT EXISTS messages_fts_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    watermark INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO messages_fts_state (id, watermark) VALUES (1, 0);
CREATE TABLE IF NOT EXISTS messages_fts_pending (
    message_id INTEGER PRIMARY KEY,
    indexed INTEGER NOT NULL,
    subject,
    from_address,
    from_name,
    to_address,
    body_text
);
CREATE TRIGGER IF NOT EXISTS trg_msg_fts_insert AFTER INSERT ON messages
WHEN NEW.id <= (SELECT watermark FROM messages_fts_state WHERE id = 1)
BEGIN
    INSERT INTO messages_fts_pending (message_id, indexed) SELECT NEW.id, 0
    WHERE NOT EXISTS (SELECT 1 FROM messages_fts_pending WHERE message_id = NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_msg_fts_update AFTER UPDATE OF subject, from_address, from_name, to_address, body_text ON messages
WHEN OLD.id <= (SELECT watermark FROM messages_fts_state WHERE id = 1)
    AND (OLD.subject IS NOT NEW.subject OR OLD.from_address IS NOT NEW.from_address
        OR OLD.from_name IS NOT NEW.from_name OR OLD.to_address IS NOT NEW.to_address
        OR OLD.body_text IS NOT NEW.body_text)
BEGIN
    INSERT INTO messages_fts_pending (message_id, indexed, subject, from_address, from_name, to_address, body_text)
    SELECT OLD.id, 1, OLD.subject, OLD.from_address, OLD.from_name, OLD.to_address, OLD.body_text
    WHERE NOT EXISTS (SELECT 1 FROM messages_fts_pending WHERE message_id = OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_msg_fts_delete AFTER DELETE ON messages
WHEN OLD.id <= (SELECT watermark FROM messages_fts_state WHERE id = 1)
BEGIN
    INSERT INTO messages_fts_pending (message_id, indexed, subject, from_address, from_name, to_address, body_text)
    SELECT OLD.id, 1, OLD.subject, OLD.from_address, OLD.from_name, OLD.to_address, OLD.body_text
    WHERE NOT EXISTS (SELECT 1 FROM messages_fts_pending WHERE message_id = OLD.id);
END;
)SQL";

// Per-label counters over the link rows' copies, so the sidebar reads one row
// per label instead of counting link rows. For each (owner, label):
//   unread           link rows with is_read = FALSE AND is_archived = FALSE
//   unread_all       link rows with is_read = FALSE (archived or not)
//   read_unarchived  link rows with is_read = TRUE AND is_archived = FALSE
// Each trigger adds the difference one write makes to a link row (the row as
// inserted, each update from OLD to NEW, the row as deleted); a copy
// trigger's own update of the row is one more such write, so the sums stay
// exact whatever order the triggers run in. Rows whose counters fall to zero
// stay. Created and filled together, in one transaction, by
// CreateLabelCounts (migrations.h). A REPLACE on message_labels
// would delete rows without the delete trigger (recursive_triggers is off);
// no statement uses one.
const std::string_view kSQLiteLabelCounts = R"SQL(
CREATE TABLE IF NOT EXISTS message_label_counts (
    email TEXT NOT NULL,
    label_id INTEGER NOT NULL,
    unread INTEGER NOT NULL DEFAULT 0,
    unread_all INTEGER NOT NULL DEFAULT 0,
    read_unarchived INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (email, label_id)
) WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS trg_ml_counts_insert AFTER INSERT ON message_labels
WHEN NEW.is_read = FALSE OR (NEW.is_read = TRUE AND NEW.is_archived = FALSE)
BEGIN
    INSERT INTO message_label_counts (email, label_id, unread, unread_all, read_unarchived)
    SELECT NEW.email, NEW.label_id, (NEW.is_read = FALSE AND NEW.is_archived = FALSE) IS TRUE,
        (NEW.is_read = FALSE) IS TRUE, (NEW.is_read = TRUE AND NEW.is_archived = FALSE) IS TRUE
    WHERE TRUE
    ON CONFLICT (email, label_id) DO UPDATE SET
        unread = unread + excluded.unread,
        unread_all = unread_all + excluded.unread_all,
        read_unarchived = read_unarchived + excluded.read_unarchived;
END;
CREATE TRIGGER IF NOT EXISTS trg_ml_counts_delete AFTER DELETE ON message_labels
WHEN OLD.is_read = FALSE OR (OLD.is_read = TRUE AND OLD.is_archived = FALSE)
BEGIN
    UPDATE message_label_counts SET
        unread = unread - ((OLD.is_read = FALSE AND OLD.is_archived = FALSE) IS TRUE),
        unread_all = unread_all - ((OLD.is_read = FALSE) IS TRUE),
        read_unarchived = read_unarchived - ((OLD.is_read = TRUE AND OLD.is_archived = FALSE) IS TRUE)
    WHERE email = OLD.email AND label_id = OLD.label_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_ml_counts_update AFTER UPDATE OF email, label_id, is_read, is_archived ON message_labels
WHEN (OLD.is_read = FALSE OR (OLD.is_read = TRUE AND OLD.is_archived = FALSE)
        OR NEW.is_read = FALSE OR (NEW.is_read = TRUE AND NEW.is_archived = FALSE))
    AND (OLD.email IS NOT NEW.email OR OLD.label_id IS NOT NEW.label_id
        OR OLD.is_read IS NOT NEW.is_read OR OLD.is_archived IS NOT NEW.is_archived)
BEGIN
    -- Moved to another owner or label: the old one loses what the row had.
    UPDATE message_label_counts SET
        unread = unread - ((OLD.is_read = FALSE AND OLD.is_archived = FALSE) IS TRUE),
        unread_all = unread_all - ((OLD.is_read = FALSE) IS TRUE),
        read_unarchived = read_unarchived - ((OLD.is_read = TRUE AND OLD.is_archived = FALSE) IS TRUE)
    WHERE email = OLD.email AND label_id = OLD.label_id
        AND (OLD.email IS NOT NEW.email OR OLD.label_id IS NOT NEW.label_id);
    -- The new one gains what the row has now (less what it had, when the
    -- owner and label are unchanged). A missing counters row means the row
    -- counted nowhere before.
    INSERT INTO message_label_counts (email, label_id, unread, unread_all, read_unarchived)
    SELECT NEW.email, NEW.label_id, d.unread, d.unread_all, d.read_unarchived
    FROM (SELECT
            ((NEW.is_read = FALSE AND NEW.is_archived = FALSE) IS TRUE) - (s.same AND
                ((OLD.is_read = FALSE AND OLD.is_archived = FALSE) IS TRUE)) AS unread,
            ((NEW.is_read = FALSE) IS TRUE) - (s.same AND ((OLD.is_read = FALSE) IS TRUE)) AS unread_all,
            ((NEW.is_read = TRUE AND NEW.is_archived = FALSE) IS TRUE) - (s.same AND
                ((OLD.is_read = TRUE AND OLD.is_archived = FALSE) IS TRUE)) AS read_unarchived
          FROM (SELECT (OLD.email IS NEW.email AND OLD.label_id IS NEW.label_id) AS same) s) d
    WHERE d.unread <> 0 OR d.unread_all <> 0 OR d.read_unarchived <> 0
    ON CONFLICT (email, label_id) DO UPDATE SET
        unread = unread + excluded.unread,
        unread_all = unread_all + excluded.unread_all,
        read_unarchived = read_unarchived + excluded.read_unarchived;
END;
)SQL";

}  // namespace mq::db
