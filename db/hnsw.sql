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

-- The service sets the search settings for each search statement itself, in the statement's own
-- transaction (SET LOCAL, so nothing reaches the next user of a pooled connection):
-- hnsw.ef_search at least max(300, 2 x the rows the index scan is to deliver), 1000 (pgvector's
-- most) for a vector search under a filter, and
-- hnsw.iterative_scan, which keeps the scan going while the scope and metadata filters reject
-- rows: strict_order for the vector search, whose order is the index's own, relaxed_order for the
-- vector leg of a hybrid search, which is ranked again afterwards. The database defaults below
-- serve other sessions (psql, reports); new sessions pick them up.

-- hnsw.ef_search (pgvector default 40): candidates kept while searching, and so the most rows one
-- index scan returns without an iterative scan. Higher values give better recall for more time.
ALTER DATABASE :"DBNAME" SET hnsw.ef_search = 100;

-- hnsw.iterative_scan (pgvector 0.8 and later; default off): when filters reject candidates, keep
-- scanning the index instead of returning short. strict_order returns rows in distance order;
-- relaxed_order may return them slightly out of it unless the query sorts them again.
ALTER DATABASE :"DBNAME" SET hnsw.iterative_scan = strict_order;

-- hnsw.max_scan_tuples (default 20000): how many rows an iterative scan visits at most before it
-- gives up; a filter that passes fewer than top_k of that many rows near the query may still
-- leave a search short. Raise it (ALTER DATABASE ... SET hnsw.max_scan_tuples) for such filters.
-- It does not bound recall under a filter that 1 % of a million rows pass (bench/README.md): the
-- scan finds its top_k rows long before, and 100000 or 200000 gave the same answers.
