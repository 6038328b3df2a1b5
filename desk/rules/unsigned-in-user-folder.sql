-- id: unsigned-in-user-folder
-- severity: critical
-- title: An autorun, service or browser helper file in a folder users can write is unsigned, badly signed or missing
-- advice: Check the file with an up-to-date scanner; programs that start with Windows belong in Program Files or the system folder.
SELECT archive_id,
       source || ': ' || path || ' (' || status || ')' AS detail
FROM signatures
WHERE (source LIKE 'Autoruns%' OR source = 'Services and drivers' OR source = 'Browser helper objects')
  AND (status = 'unsigned' OR status = 'signed, bad digest' OR status = 'no file found'
       OR status = 'signed, untrusted root' OR status LIKE 'signed, not trusted%')
  AND (LOWER(path) LIKE '%\users\%' ESCAPE '!' OR LOWER(path) LIKE '%\documents and settings\%' ESCAPE '!'
       OR LOWER(path) LIKE '%\appdata\%' ESCAPE '!' OR LOWER(path) LIKE '%\temp\%' ESCAPE '!' OR LOWER(path) LIKE '%\programdata\%' ESCAPE '!'
       OR LOWER(path) LIKE '%\downloads\%' ESCAPE '!')
