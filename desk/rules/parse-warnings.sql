-- id: parse-warnings
-- severity: info
-- title: Lines of the archive could not be read
-- advice: The member holds lines in a form this reader does not know; the rest of it was read. Send the archive to development if the member matters.
SELECT archive_id, member || ': ' || count || ' lines skipped, first: ' || example AS detail
FROM parse_warnings
