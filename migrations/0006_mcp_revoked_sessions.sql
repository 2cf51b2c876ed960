-- MCP sessions ended by DELETE. Session ids are self-contained, so this is the only thing any
-- process keeps of a session: the SHA-256 of the id (hex), until the id would be dead anyway.
CREATE TABLE mcp_revoked_sessions (
  key        text PRIMARY KEY,
  expires_at timestamptz NOT NULL
);
CREATE INDEX mcp_revoked_sessions_expires_at ON mcp_revoked_sessions (expires_at);
