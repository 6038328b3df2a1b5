-- id: firewall-off
-- severity: warning
-- title: The firewall is off on every profile
-- advice: Turn the Windows Firewall on, or make sure another firewall product is active.
SELECT archive_id,
       'Windows Firewall off on ' || COUNT(*) || ' of ' || COUNT(*) || ' profiles' AS detail
FROM security_products
WHERE kind = 'firewall profile'
GROUP BY archive_id
HAVING MAX(enabled) = 0 AND MIN(enabled) = 0
