-- The events of each game, for the pages that follow a game live and for a reconnecting page
-- to catch up from the last event it saw. seq counts a game's events without gaps, in commit
-- order: a change takes the next number as its transaction's last statement, so the counter's
-- row lock is held only until that commit.
--
-- No foreign keys: deleting a game must not lock against a move writing its event; the rows of
-- a deleted game go with the retention pruning, its counter with the next prune.
CREATE TABLE game_event_counters (
  game_id bigint PRIMARY KEY,
  seq     bigint NOT NULL
);

CREATE TABLE game_events (
  game_id    bigint NOT NULL,
  seq        bigint NOT NULL,
  team_id    bigint,
  payload    text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (game_id, seq)
);
CREATE INDEX game_events_created_at ON game_events (created_at);
