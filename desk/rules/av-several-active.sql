-- id: av-several-active
-- severity: warning
-- title: More than one active antivirus product
-- advice: Keep one real-time antivirus product; two scanners slow the machine down and block each other.
SELECT archive_id,
       COUNT(*) || ' active antivirus products in Security Center' AS detail
FROM security_products
WHERE kind = 'antivirus' AND enabled = 1
GROUP BY archive_id
HAVING COUNT(*) > 1
