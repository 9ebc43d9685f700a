-- The chunk table of the knowledge base, which operators create before the service's first
-- knowledge-base request (the service creates only its api_keys table itself). Apply with
--
--   psql -v ON_ERROR_STOP=1 -v dim=1024 -f db/schema.sql "$DATABASE_URL"
--
-- dim must equal the service's EMBEDDING_DIM. The full-text index uses the text search
-- configuration of the setting TEXT_SEARCH_CONFIG, read from the environment as the service reads
-- it (default simple), so that the index and the service's queries agree. Applying the file again
-- changes nothing: every statement is IF NOT EXISTS (an existing table keeps its columns,
-- including its dimension, and an existing index its configuration). The optional
-- approximate-search index is in db/hnsw.sql.

-- The embedding dimension; 1024 unless given with -v dim=N.
\if :{?dim}
\else
  \set dim 1024
\endif

-- The text search configuration: TEXT_SEARCH_CONFIG without surrounding blanks, simple (no
-- language assumed) when unset or blank, as the service reads it.
\getenv text_search_config TEXT_SEARCH_CONFIG
\if :{?text_search_config}
\else
  \set text_search_config ''
\endif
SELECT coalesce(nullif(btrim(:'text_search_config', E' \t\n\r\f\v'), ''), 'simple') AS text_search_config \gset

-- Supplies the vector type and the cosine-distance operator <=>.
CREATE EXTENSION IF NOT EXISTS vector;

CREATE TABLE IF NOT EXISTS kb_doc_chunks (
  id uuid PRIMARY KEY,                              -- the upsert's conflict target
  doc_id uuid NOT NULL,
  chunk_index bigint NOT NULL CHECK (chunk_index >= 0),  -- clients may send up to 2^63-1
  collection text NOT NULL,
  content text NOT NULL,
  metadata jsonb NOT NULL,                          -- holds "collection" and "permissions"."users"
  embedding vector(:dim) NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- Keep the vector in the row itself: 1024 dimensions take over 4 KB, which PostgreSQL would
-- otherwise move out of line (TOAST) and fetch separately for every row of an exact search.
-- PLAIN never compresses nor moves it; a vector(D) row must then fit in a page (8 KB), which
-- holds up to about 2000 dimensions. For larger dimensions use MAIN instead.
ALTER TABLE kb_doc_chunks ALTER COLUMN embedding SET STORAGE PLAIN;

-- Keep the rest of the row in its page too. PostgreSQL compresses values and moves them out of
-- line while a row is above toast_tuple_target (2 KB by default), which a row with its vector
-- always is: the metadata went to the TOAST table, and every read's scope condition fetched it
-- from there, row by row (about 2 µs a row, 40 % of an exact search). With the target at the most a
-- page allows, values leave the row only when it would not fit in its page. Applies to rows
-- written from now on; db/inline-rows.sql moves the rows of an existing table back.
ALTER TABLE kb_doc_chunks SET (toast_tuple_target = 8160);

-- Collection filters (= and = ANY) and the collection listings.
CREATE INDEX IF NOT EXISTS kb_doc_chunks_collection_idx ON kb_doc_chunks (collection);

-- A collection's rows in the order of their ids: each /kb/scroll page walks it from its cursor and
-- reads only the page's rows, whatever the collection's share of the table.
CREATE INDEX IF NOT EXISTS kb_doc_chunks_collection_id_idx ON kb_doc_chunks (collection, id);

-- A document's chunks within a collection: /kb/documents replaces them, /kb/delete by doc_id.
CREATE INDEX IF NOT EXISTS kb_doc_chunks_collection_doc_idx ON kb_doc_chunks (collection, doc_id);

-- The per-user scope condition, metadata #> '{permissions,users}' @> $n::jsonb, on every read.
-- jsonb_path_ops is smaller and faster than the default opclass and serves @> exactly.
CREATE INDEX IF NOT EXISTS kb_doc_chunks_permissions_users_idx
  ON kb_doc_chunks USING gin ((metadata #> '{permissions,users}') jsonb_path_ops);

-- Statistics on the same expression, gathered by ANALYZE: without them the planner guesses how
-- many rows the scope condition keeps, and passes over the HNSW index of db/hnsw.sql.
CREATE STATISTICS IF NOT EXISTS kb_doc_chunks_permissions_users_stats
  ON ((metadata #> '{permissions,users}')) FROM kb_doc_chunks;

-- Full-text search over content ("mode": "text" and "hybrid"): an expression index, so adding it
-- to an existing table builds the index without rewriting the table. The expression must stay
-- exactly the one the service queries with, to_tsvector('<TEXT_SEARCH_CONFIG>'::regconfig,
-- content). To change the configuration, drop this index and apply the file again with the new
-- setting. On a large live table, build it by hand with CREATE INDEX CONCURRENTLY instead, which
-- does not block writes meanwhile.
CREATE INDEX IF NOT EXISTS kb_doc_chunks_content_search_idx
  ON kb_doc_chunks USING gin (to_tsvector(:'text_search_config', content));
