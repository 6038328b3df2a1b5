-- id: not-elevated
-- severity: info
-- title: The report was not made elevated
-- advice: Some services, processes and files could not be read; ask for a report made with "Run as administrator".
SELECT id AS archive_id, 'made by ' || COALESCE(user_name, 'an unknown user') || ' without elevation' AS detail
FROM archives
WHERE elevated = 0
