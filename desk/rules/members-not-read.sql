-- id: members-not-read
-- severity: warning
-- title: Members of the archive were refused
-- advice: The archive is damaged or was changed after it was made; ask the customer for a new report.
SELECT archive_id, name || ': ' || problem AS detail
FROM members
WHERE problem IS NOT NULL
