-- A change's event is written here by the change's own transaction, unnumbered, and numbered
-- into game_events right after that commit, many at a time (a batch holds the game's counter
-- for its own commit): no change's commit waits on its game's counter, so the moves of one game
-- commit side by side. A row left here by a process that stopped is numbered by another's sweep.
CREATE TABLE game_events_pending (
  id         bigint GENERATED ALWAYS AS IDENTITY,
  game_id    bigint NOT NULL,
  team_id    bigint,
  payload    text NOT NULL,  -- the event's JSON after its "id" member
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (game_id, id)
);
