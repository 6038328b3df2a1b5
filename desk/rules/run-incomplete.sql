-- id: run-incomplete
-- severity: warning
-- title: A gathering step failed, a bound was reached or files were left out as locked
-- advice: The report is incomplete; ask for a new one after closing the programs named, or read the step's error.
SELECT archive_id, 'step ' || name || ' failed' || COALESCE(': ' || error, '') AS detail
FROM steps WHERE result = 'Except'
UNION ALL
SELECT archive_id, 'bound reached: ' || what || COALESCE(' ' || reason, '') AS detail
FROM run_notes WHERE kind = 'bound'
UNION ALL
SELECT archive_id, 'left out as locked: ' || what AS detail
FROM run_notes WHERE kind = 'left out' AND reason LIKE 'locked%'
