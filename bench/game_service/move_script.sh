# shellcheck shell=bash
# move_script TEAMS: a pgbench script of exactly the statements of one move and of the story read
# after it, as the stores send them (a random team of the first TEAMS, in game 1; the told story
# comes from the server's cache, the event is numbered apart, many to one commit).
# insert_script TEAMS: a move inserted and committed, nothing else: the database's own limit.
move_script() {
  local in_game="SELECT game.id IS NOT NULL, * FROM (SELECT id, name, status, password, game_id FROM teams WHERE id = :id) team LEFT JOIN LATERAL (SELECT id, name, description, start_at, status, scenario_id, started_at, ended_at, (SELECT version FROM scenarios WHERE scenarios.id = games.scenario_id) FROM games WHERE games.id = team.game_id) game ON true"
  local marked="$in_game, LATERAL (SELECT coalesce((SELECT a.id FROM actions a WHERE a.team_id = t.id ORDER BY a.created_at DESC, a.id DESC LIMIT 1), 0), t.move_count FROM teams t WHERE t.id = team.id) mark"
  local team='SELECT id, name, status, password, game_id FROM teams WHERE id = :id'
  local add="WITH added AS (INSERT INTO actions (code, team_id) VALUES ('K003', :id) RETURNING id, created_at), newest AS (SELECT id, created_at FROM actions WHERE team_id = :id ORDER BY created_at DESC, id DESC LIMIT 1) SELECT added.id, coalesce(newest.id, 0), coalesce((SELECT move_count FROM teams WHERE id = :id), 0), newest.id IS NULL OR (added.created_at, added.id) > (newest.created_at, newest.id) FROM added LEFT JOIN newest ON true;"
  local pub="INSERT INTO game_events_pending (game_id, team_id, payload) VALUES (1, :id, ',\"kind\":\"move\",\"game\":1,\"team\":' || :id || ',\"action\":0,\"evidence\":0}');"
  printf '%s\n' "\\set id random(1, $1)" "$in_game;" 'BEGIN;' "$team FOR NO KEY UPDATE;" "$add" "$pub" 'COMMIT;' "$marked;"
}
insert_script() {
  printf '%s\n' "\\set id random(1, $1)" "INSERT INTO actions (code, team_id) VALUES ('K003', :id);"
}
