-- id: av-definitions-old
-- severity: warning
-- title: The newest antivirus definition file is older than 7 days
-- advice: Run an update of the antivirus definitions and check that the machine reaches the update server.
SELECT m.archive_id,
       'newest definition file ' || MAX(m.modified) || ', report of ' || MIN(a.report_date) AS detail
FROM members m
JOIN archives a ON a.id = m.archive_id
WHERE LOWER(m.name) LIKE '%antivirus/versions.%'
GROUP BY m.archive_id
HAVING MAX(m.modified_day) < MIN(a.report_day) - 7
