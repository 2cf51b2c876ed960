-- The first migration: nothing but the baseline, so that the mechanism has something to record.
SELECT 1;
