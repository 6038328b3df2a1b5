-- id: product-mixed-versions
-- severity: warning
-- title: Files of one product have mixed versions
-- advice: An update was left half done; run the product's update again or reinstall it.
SELECT archive_id,
       product || ': ' || COUNT(DISTINCT version) || ' versions, from ' || MIN(version) || ' to ' || MAX(version) AS detail
FROM product_files
WHERE source = 'FilesInfo.txt' AND version IS NOT NULL
GROUP BY archive_id, product
HAVING COUNT(DISTINCT version) > 1
