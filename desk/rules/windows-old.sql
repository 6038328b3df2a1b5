-- id: windows-old
-- severity: info
-- title: Windows older than 10
-- advice: This Windows no longer gets security updates; the products support it only on a best-effort basis.
SELECT id AS archive_id, COALESCE(windows_name, 'Windows') || ' (' || windows || ')' AS detail
FROM archives
WHERE windows_major < 10
