-- Each team's number of moves, kept by the database on every insert, delete, update and
-- truncate of actions (statements typed by hand too), so that a move and a story read learn it from the
-- team's row instead of counting the team's moves: a move's cost stays flat in its history.
ALTER TABLE teams ADD COLUMN move_count bigint NOT NULL DEFAULT 0;
UPDATE teams t SET move_count = c.n FROM (SELECT team_id, count(*) AS n FROM actions GROUP BY team_id) c
  WHERE t.id = c.team_id;

-- One function for the four triggers: each statement's rows added and removed, counted per team
-- (a statement has the transition tables of its own kind only, and only its branch is planned).
CREATE FUNCTION actions_count() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    UPDATE teams SET move_count = 0 WHERE move_count <> 0;
  ELSIF TG_OP = 'INSERT' THEN
    UPDATE teams t SET move_count = t.move_count + a.n
      FROM (SELECT team_id, count(*) AS n FROM added GROUP BY team_id) a WHERE t.id = a.team_id;
  ELSIF TG_OP = 'DELETE' THEN
    UPDATE teams t SET move_count = t.move_count - r.n
      FROM (SELECT team_id, count(*) AS n FROM removed GROUP BY team_id) r WHERE t.id = r.team_id;
  ELSE
    UPDATE teams t SET move_count = t.move_count + d.n
      FROM (SELECT team_id, sum(n) AS n FROM (SELECT team_id, 1 AS n FROM added
                                               UNION ALL SELECT team_id, -1 FROM removed) m GROUP BY team_id) d
      WHERE t.id = d.team_id AND d.n <> 0;
  END IF;
  RETURN NULL;
END
$$;
CREATE TRIGGER actions_count_added AFTER INSERT ON actions REFERENCING NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION actions_count();
CREATE TRIGGER actions_count_removed AFTER DELETE ON actions REFERENCING OLD TABLE AS removed
  FOR EACH STATEMENT EXECUTE FUNCTION actions_count();
CREATE TRIGGER actions_count_moved AFTER UPDATE ON actions REFERENCING OLD TABLE AS removed NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION actions_count();
CREATE TRIGGER actions_count_truncated AFTER TRUNCATE ON actions
  FOR EACH STATEMENT EXECUTE FUNCTION actions_count();
