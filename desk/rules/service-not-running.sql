-- id: service-not-running
-- severity: critical
-- title: The main product's service is missing or not running
-- advice: Start the Molvane service (services.msc) or repair the installation; without it protection and updates stop.
SELECT a.id AS archive_id,
       'Molvane is installed but no Molvane service is running' AS detail
FROM archives a
WHERE EXISTS (SELECT 1 FROM installed_programs p
              WHERE p.archive_id = a.id AND p.display_name LIKE 'Molvane%')
  AND NOT EXISTS (SELECT 1 FROM services s
                  WHERE s.archive_id = a.id AND s.state = 4
                    AND (LOWER(s.name) LIKE '%molvane%' OR LOWER(s.image_path) LIKE '%\molvane%' ESCAPE '!'))
