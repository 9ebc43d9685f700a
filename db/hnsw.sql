-- Optional: an approximate nearest-neighbour index for the search's cosine distance, after
-- db/schema.sql. Apply with
--
--   psql -v ON_ERROR_STOP=1 [-v index=full|halfvec|bit] [-v concurrently=1] -f db/hnsw.sql "$DATABASE_URL"
--
-- Without it every search reads all rows that pass its filters (exact, and fine up to some
-- hundred thousand rows); with it a search reads a few hundred and may miss a true neighbour now
-- and then. Building it on a full table takes a while: raise maintenance_work_mem for the session
-- first (SET maintenance_work_mem = '2GB') so the graph is built in memory.

-- Which index (-v index=NAME):
--   full     (the default) the vectors as they are: about 8 KB a row at 1024 dimensions, most of
--            it the vector again, which the index holds in memory to be fast;
--   halfvec  the vectors at half precision (embedding::halfvec(dim)): half the size;
--   bit      one bit a dimension (binary_quantize(embedding)::bit(dim)), by Hamming distance: a
--            small fraction of the size and the fastest build.
-- Through a quantized index a search takes more candidates than it answers with (HALFVEC_OVERSAMPLE,
-- BIT_OVERSAMPLE) and orders them by their full vectors, so every score it gives is exact. The
-- service reads which HNSW index the table has from the catalog (the newest valid one, again every
-- few seconds), so a migration needs no setting and no restart of the service: build the new one
-- with -v concurrently=1 (CREATE INDEX CONCURRENTLY, which does not block writes), then drop the
-- old one (DROP INDEX CONCURRENTLY kb_doc_chunks_embedding_hnsw_idx). README.md shows the commands.
--
-- m (default 16): links per node; more gives better recall and a larger, slower-to-build index.
-- ef_construction (default 64): candidates kept while building; more gives better recall and a
-- slower build.
\if :{?index}
\else
  \set index full
\endif
\if :{?concurrently}
  \set how CONCURRENTLY
\else
  \set how ''
\endif
-- The quantized expressions name the dimension, which the column's type holds.
SELECT atttypmod AS dim FROM pg_attribute WHERE attrelid = 'kb_doc_chunks'::regclass AND attname = 'embedding' \gset
SELECT :'index' = 'full' AS full_index, :'index' = 'halfvec' AS halfvec_index, :'index' = 'bit' AS bit_index \gset
\if :full_index
CREATE INDEX :how IF NOT EXISTS kb_doc_chunks_embedding_hnsw_idx
  ON kb_doc_chunks USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64);
\elif :halfvec_index
CREATE INDEX :how IF NOT EXISTS kb_doc_chunks_embedding_halfvec_idx
  ON kb_doc_chunks USING hnsw ((embedding::halfvec(:dim)) halfvec_cosine_ops) WITH (m = 16, ef_construction = 64);
\elif :bit_index
CREATE INDEX :how IF NOT EXISTS kb_doc_chunks_embedding_bit_idx
  ON kb_doc_chunks USING hnsw ((binary_quantize(embedding)::bit(:dim)) bit_hamming_ops) WITH (m = 16, ef_construction = 64);
\else
DO $$ BEGIN RAISE EXCEPTION 'index must be full, halfvec or bit'; END $$;
\endif

-- The service sets the search settings for each search statement itself, in the statement's own
-- transaction (SET LOCAL, so nothing reaches the next user of a pooled connection):
-- hnsw.ef_search at least 2 x the rows the index scan is to deliver (the candidates, through a
-- quantized index) and otherwise by the table's size (100 up to 20 000 rows, 200 up to 200 000,
-- 300 up to 2 000 000, then 400), 1000 (pgvector's most) for a vector search under a filter
-- through the full-precision index, and
-- hnsw.iterative_scan, which keeps the scan going while the scope and metadata filters reject
-- rows: strict_order for the vector search, whose order is the index's own, relaxed_order for the
-- vector leg of a hybrid search and for a quantized index's candidates, which are ranked again
-- afterwards. A filtered search that few enough rows pass (EXACT_SEARCH_ROWS) reads no index. The database defaults below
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
