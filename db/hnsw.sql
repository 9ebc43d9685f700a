-- Optional: an approximate nearest-neighbour index for the search's cosine distance, after
-- db/schema.sql. Apply with
--
--   psql -v ON_ERROR_STOP=1 -f db/hnsw.sql "$DATABASE_URL"
--
-- Without it every search reads all rows that pass its filters (exact, and fine up to some
-- hundred thousand rows); with it a search reads a few hundred and may miss a true neighbour now
-- and then. Building it on a full table takes a while: raise maintenance_work_mem for the session
-- first (SET maintenance_work_mem = '2GB') so the graph is built in memory.

-- m (default 16): links per node; more gives better recall and a larger, slower-to-build index.
-- ef_construction (default 64): candidates kept while building; more gives better recall and a
-- slower build.
CREATE INDEX IF NOT EXISTS kb_doc_chunks_embedding_hnsw_idx
  ON kb_doc_chunks USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64);

-- The settings below apply to new sessions of this database; the service's pooled connections
-- pick them up when they are opened (restart the service to apply them at once).

-- hnsw.ef_search (pgvector default 40): candidates kept while searching, and so the most rows one
-- index scan returns. It must be at least the largest top_k a search asks for (50), else a
-- search returns fewer rows than asked. Higher values give better recall for more time.
ALTER DATABASE :"DBNAME" SET hnsw.ef_search = 100;

-- hnsw.iterative_scan (pgvector 0.8 and later; default off): when the scope and metadata filters
-- reject candidates, keep scanning the index instead of returning short. relaxed_order may return
-- rows slightly out of distance order, which the search's ORDER BY puts right again;
-- strict_order keeps the order at some cost.
ALTER DATABASE :"DBNAME" SET hnsw.iterative_scan = relaxed_order;

-- hnsw.max_scan_tuples (default 20000): how many rows an iterative scan visits at most before it
-- gives up; raise it when narrow filters still leave searches short.
