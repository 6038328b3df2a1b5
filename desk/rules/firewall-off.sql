-- id: firewall-off
-- severity: warning
-- title: The firewall is off on every profile
-- advice: Turn the Windows Firewall on, or make sure another firewall product is active.
-- An enabled firewall product registered in Security Center stands in for it.
SELECT p.archive_id,
       'Windows Firewall off on ' || COUNT(*) || ' of ' || COUNT(*) || ' profiles, and no other firewall product enabled' AS detail
FROM security_products p
WHERE p.kind = 'firewall profile'
  AND NOT EXISTS (SELECT 1 FROM security_products f
                  WHERE f.archive_id = p.archive_id AND f.kind = 'firewall' AND f.enabled = 1)
GROUP BY p.archive_id
HAVING MAX(p.enabled) = 0 AND MIN(p.enabled) = 0
