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

-- The word ranking of the "text" and "hybrid" modes (BM25) reads, for each row, what is stored
-- here rather than parsing content at query time: content_tsv, the row's text search form, with
-- the positions of its words (so how often each occurs; matched through the index below, and read
-- for phrases and exclusions), and content_length, how many words the row holds. Both follow
-- content by the configuration of TEXT_SEARCH_CONFIG (generated columns: no writer can let them
-- drift). Adding them to an existing table rewrites the table once, under an exclusive lock: on a
-- large live table, plan for it. To change the configuration, drop both columns and apply the file
-- again with the new setting. Measured on manual pages (chunks of about 650 bytes): the stored form
-- takes about 1.5 times the content's bytes.
CREATE OR REPLACE FUNCTION kb_word_count(vector tsvector) RETURNS integer
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  RETURN (SELECT coalesce(sum(greatest(cardinality(positions), 1)), 0) FROM unnest(vector));

-- The form covers a row's first 100 000 characters: PostgreSQL refuses a text search form above
-- 1 MB, which content of distinct words passes from about 200 000 characters on (at most about 6
-- bytes of form a character), and a write must not fail for that; the chunker's chunks are far
-- shorter.
ALTER TABLE kb_doc_chunks
  ADD COLUMN IF NOT EXISTS content_tsv tsvector
    GENERATED ALWAYS AS (to_tsvector(:'text_search_config'::regconfig, left(content, 100000))) STORED,
  ADD COLUMN IF NOT EXISTS content_length integer
    GENERATED ALWAYS AS (kb_word_count(to_tsvector(:'text_search_config'::regconfig, left(content, 100000)))) STORED;

-- The query that matches a row holding any of the lexemes, each quoted as tsquery's input wants.
CREATE OR REPLACE FUNCTION kb_any_lexeme(lexemes text[]) RETURNS tsquery
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  RETURN (SELECT string_agg('''' || replace(replace(l, '\', '\\'), '''', '''''') || '''', ' | ')::tsquery
          FROM unnest(lexemes) AS l);

-- The rows that hold a word, found by the word. Replaces the expression index over
-- to_tsvector(content) of earlier versions, which the ranking no longer reads.
SET client_min_messages = warning;  -- no notice where it is gone already
DROP INDEX IF EXISTS kb_doc_chunks_content_search_idx;
RESET client_min_messages;
CREATE INDEX IF NOT EXISTS kb_doc_chunks_content_tsv_idx ON kb_doc_chunks USING gin (content_tsv);

-- The word statistics of each collection, which the ranking's weights come from: for a word
-- (term, a lexeme), the rows that hold it (chunks); for the empty term, all rows (chunks) and
-- their words (words). A (collection, term) may have several rows, which add up.
--
-- Each statement that writes kb_doc_chunks adds its change in the same transaction (the
-- triggers below), so the statistics commit and roll back with the rows, and a search, one
-- statement with one snapshot, reads statistics that count exactly the rows it sees; a hot standby
-- replays both in the same transactions, so the same holds there. Writers never wait for each
-- other here: a statement folds the rows of the terms it changes into one new row, taking only
-- rows no other transaction holds (FOR UPDATE SKIP LOCKED) and leaving the rest for a later
-- writer, so a term has about as many rows as writers change it at once. Under REPEATABLE READ or
-- SERIALIZABLE a writer may fail with a serialization failure here and must be retried; the
-- service writes in READ COMMITTED.
CREATE TABLE IF NOT EXISTS kb_text_stats (
  collection text NOT NULL,
  term text NOT NULL,
  chunks bigint NOT NULL,
  words bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS kb_text_stats_term_idx ON kb_text_stats (collection, term);

-- Adds the change of rows (in parallel arrays: collection, text search form, word count, +1 for
-- a row that came, -1 for one that went) to the statistics.
CREATE OR REPLACE FUNCTION kb_text_stats_add(collections text[], vectors tsvector[], lengths integer[], signs integer[])
  RETURNS void LANGUAGE sql AS $$
  WITH changed AS (
    SELECT * FROM unnest(collections, vectors, lengths, signs) AS r(collection, vector, length, sign)
  ), delta AS (
    SELECT collection, term, sum(chunks) AS chunks, sum(words) AS words
    FROM (SELECT collection, term, sign AS chunks, 0 AS words FROM changed, unnest(tsvector_to_array(vector)) AS term
          UNION ALL
          SELECT collection, '', sign, sign * length FROM changed) d
    GROUP BY collection, term
    HAVING sum(chunks) <> 0 OR sum(words) <> 0
  ), free AS (
    SELECT s.ctid AS row_id FROM kb_text_stats s JOIN delta d ON d.collection = s.collection AND d.term = s.term
    FOR UPDATE OF s SKIP LOCKED
  ), folded AS (
    DELETE FROM kb_text_stats WHERE ctid = ANY (ARRAY(SELECT row_id FROM free))
    RETURNING collection, term, chunks, words
  )
  INSERT INTO kb_text_stats (collection, term, chunks, words)
  SELECT collection, term, sum(chunks), sum(words)
  FROM (SELECT * FROM delta UNION ALL SELECT * FROM folded) m
  GROUP BY collection, term
  HAVING sum(chunks) <> 0 OR sum(words) <> 0
$$;

CREATE OR REPLACE FUNCTION kb_text_stats_track() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    PERFORM kb_text_stats_add(array_agg(collection), array_agg(content_tsv), array_agg(content_length), array_agg(1))
    FROM new_rows;
  ELSIF TG_OP = 'DELETE' THEN
    PERFORM kb_text_stats_add(array_agg(collection), array_agg(content_tsv), array_agg(content_length), array_agg(-1))
    FROM old_rows;
  ELSIF TG_OP = 'UPDATE' THEN
    PERFORM kb_text_stats_add(array_agg(collection), array_agg(content_tsv), array_agg(content_length), array_agg(sign))
    FROM (SELECT collection, content_tsv, content_length, -1 AS sign FROM old_rows
          UNION ALL
          SELECT collection, content_tsv, content_length, 1 FROM new_rows) r;
  ELSE
    DELETE FROM kb_text_stats;  -- TRUNCATE
  END IF;
  RETURN NULL;
END
$$;

-- Installing the triggers and counting the rows already stored happen in one transaction that
-- holds writers off, so no write falls between the count and the first trigger. The count runs
-- only while the statistics are empty: rows and statistics agree from then on. To count again
-- (after the triggers were disabled, say), empty kb_text_stats and apply the file again.
BEGIN;
LOCK TABLE kb_doc_chunks IN SHARE ROW EXCLUSIVE MODE;
CREATE OR REPLACE TRIGGER kb_doc_chunks_text_stats_insert AFTER INSERT ON kb_doc_chunks
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION kb_text_stats_track();
CREATE OR REPLACE TRIGGER kb_doc_chunks_text_stats_update AFTER UPDATE ON kb_doc_chunks
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION kb_text_stats_track();
CREATE OR REPLACE TRIGGER kb_doc_chunks_text_stats_delete AFTER DELETE ON kb_doc_chunks
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION kb_text_stats_track();
CREATE OR REPLACE TRIGGER kb_doc_chunks_text_stats_truncate AFTER TRUNCATE ON kb_doc_chunks
  FOR EACH STATEMENT EXECUTE FUNCTION kb_text_stats_track();
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM kb_text_stats) THEN
    PERFORM kb_text_stats_add(array_agg(collection), array_agg(content_tsv), array_agg(content_length), array_agg(1))
    FROM kb_doc_chunks;
  END IF;
END
$$;
COMMIT;
