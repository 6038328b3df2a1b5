-- id: low-resources
-- severity: warning
-- title: Low free disk space or memory
-- advice: Free disk space (below 2 GB or 5 % updates and scans fail) or close programs (below 10 % of memory free).
SELECT id AS archive_id, 'system drive: ' || disk_free_gb || ' GB free of ' || disk_total_gb || ' GB' AS detail
FROM archives
WHERE disk_free_gb < 2 OR disk_free_gb * 20 < disk_total_gb
UNION ALL
SELECT id AS archive_id, 'memory: ' || memory_free_mb || ' MB free of ' || memory_mb || ' MB' AS detail
FROM archives
WHERE memory_free_mb * 10 < memory_mb
