-- Moves the values that an existing kb_doc_chunks table keeps out of line (the metadata of
-- every row written before db/schema.sql set toast_tuple_target) back into their rows. Apply with
--
--   psql -v ON_ERROR_STOP=1 -f db/inline-rows.sql "$DATABASE_URL"
--
-- VACUUM FULL writes the table and every index anew (the HNSW index of db/hnsw.sql included)
-- under an exclusive lock: the service keeps running, and its statements on kb_doc_chunks wait
-- until the rewrite ends (key lookups do not). It needs free disk for a second copy of the table
-- and its indexes while it runs. The service needs no step of its own: its statements are the
-- same before and after, only faster after.

-- Rows written from now on keep their values in the row (as in db/schema.sql).
ALTER TABLE kb_doc_chunks SET (toast_tuple_target = 8160);

-- The rewrite reads every value back from the TOAST table and stores it under the new target.
-- Raise maintenance_work_mem for the session first when an HNSW index exists (its rebuild is
-- the long part): PGOPTIONS="-c maintenance_work_mem=2GB".
VACUUM (FULL, ANALYZE) kb_doc_chunks;
