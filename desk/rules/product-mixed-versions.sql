-- id: product-mixed-versions
-- severity: warning
-- title: Files of one product have mixed versions
-- advice: An update was left half done; run the product's update again or reinstall it.
-- The product's own program files carry its version; the scanning engine
-- (Engine.dll and the Antivirus folder) and the files of other makers carry
-- versions of their own and are left out. Versions compare as numbers.
WITH separate (pattern) AS (VALUES ('%\engine.dll'), ('%\antivirus\%')),
own AS (
    SELECT f.archive_id, f.product, f.version, f.version_key
    FROM product_files f
    WHERE f.source = 'FilesInfo.txt' AND f.version_key IS NOT NULL
      AND (LOWER(f.path) LIKE '%.exe' OR LOWER(f.path) LIKE '%.dll' OR LOWER(f.path) LIKE '%.sys')
      AND NOT EXISTS (SELECT 1 FROM separate s WHERE LOWER(f.path) LIKE s.pattern ESCAPE '!')
),
span AS (
    SELECT archive_id, product, COUNT(DISTINCT version_key) AS n, MIN(version_key) AS lo, MAX(version_key) AS hi
    FROM own GROUP BY archive_id, product HAVING COUNT(DISTINCT version_key) > 1
)
SELECT s.archive_id,
       s.product || ': ' || s.n || ' versions, from ' || MIN(a.version) || ' to ' || MIN(b.version) AS detail
FROM span s
JOIN own a ON a.archive_id = s.archive_id AND a.product = s.product AND a.version_key = s.lo
JOIN own b ON b.archive_id = s.archive_id AND b.product = s.product AND b.version_key = s.hi
GROUP BY s.archive_id, s.product, s.n
