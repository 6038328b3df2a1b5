-- id: crash-dump-recent
-- severity: warning
-- title: A crash dump of the last 14 days
-- advice: Send the crash dump to development with the report; it shows where the program failed.
SELECT d.archive_id,
       d.name || ' of ' || d.modified AS detail
FROM crash_dumps d
JOIN archives a ON a.id = d.archive_id
WHERE d.modified_day >= a.report_day - 14
