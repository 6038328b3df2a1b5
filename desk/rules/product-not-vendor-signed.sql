-- id: product-not-vendor-signed
-- severity: warning
-- title: A product program file is not signed by the vendor
-- advice: Reinstall the product from the vendor's site; a changed or foreign program file may be damaged or tampered with.
SELECT archive_id,
       path || ' (' || status || COALESCE(', signer ' || signer, '') || ')' AS detail
FROM signatures
WHERE source LIKE 'Product files%'
  AND (LOWER(path) LIKE '%.exe' OR LOWER(path) LIKE '%.dll' OR LOWER(path) LIKE '%.sys')
  AND NOT (status IN ('signed, trusted', 'catalog-signed') AND LOWER(COALESCE(signer, '')) LIKE '%pelmo%')
