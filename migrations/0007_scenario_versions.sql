-- A scenario's version: a number every write of the row takes anew, from one sequence, so no
-- two states of any row ever share one (a row deleted and made again included). A process keeps
-- the story it parsed by (id, version) and reads the story's text only for a version it has not
-- parsed; the trigger makes every write count, statements typed by hand too.
CREATE SEQUENCE scenario_versions;
ALTER TABLE scenarios ADD COLUMN version bigint NOT NULL DEFAULT nextval('scenario_versions');
CREATE FUNCTION scenarios_next_version() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.version := nextval('scenario_versions');
  RETURN NEW;
END
$$;
CREATE TRIGGER scenarios_version BEFORE INSERT OR UPDATE ON scenarios
  FOR EACH ROW EXECUTE FUNCTION scenarios_next_version();
