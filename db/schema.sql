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
-- their words (words). Terms are spread over 256 buckets by kb_text_stats_bucket; a row holds,
-- for one collection and bucket, parallel arrays of terms and their counts, and the words of the
-- rows counted by the empty term when it is among them. A (collection, bucket) may have several
-- rows, which add up; a term occurs at most once in a row.
--
-- Each statement that writes kb_doc_chunks adds its change in the same transaction (the
-- triggers below), so the statistics commit and roll back with the rows, and a search, one
-- statement with one snapshot, reads statistics that count exactly the rows it sees; a hot standby
-- replays both in the same transactions, so the same holds there. A writer only inserts: one row
-- per bucket its statement changes, never taking a lock on another writer's rows, so writers never
-- wait for each other here. Measured on manual pages (500-row batches of new rows, about 4000
-- distinct terms each, over 40 000 stored rows): folding each term into a row of its own, a delete
-- and an insert per term under FOR UPDATE SKIP LOCKED, took 62-68 ms of trigger time a batch,
-- beside about 90 ms for the insert itself; these bucket rows take 13-14 ms, most of it splitting
-- the rows' text search forms into terms.
--
-- kb_text_stats_compact() folds the rows of each (collection, bucket) into one, off the write
-- path (the service runs it every TEXT_STATS_COMPACT_SECONDS; anyone may run it at any time). It
-- takes only rows no other compaction holds (FOR UPDATE SKIP LOCKED) and deletes exactly what it
-- sums, so two at once fold disjoint rows and lose nothing; rows are never updated, so a locked
-- row is the version its snapshot saw. Under REPEATABLE READ or SERIALIZABLE a compaction may fail
-- with a serialization failure and must be retried; the service runs it in READ COMMITTED.
--
-- The statistics' layout, its functions and triggers, and the count of rows already stored are
-- installed in one transaction that holds writers off, so no write falls between the count and
-- the first trigger, and no trigger of an earlier version writes the new layout. The count runs
-- only while the statistics are empty: rows and statistics agree from then on. Statistics of the
-- earlier layout (one row per term) are carried over as they are. To count again (after the
-- triggers were disabled, say), empty kb_text_stats and apply the file again.
BEGIN;
LOCK TABLE kb_doc_chunks IN SHARE ROW EXCLUSIVE MODE;

DO $$
BEGIN
  IF EXISTS (SELECT FROM pg_attribute WHERE attrelid = to_regclass('kb_text_stats') AND attname = 'term' AND NOT attisdropped) THEN
    ALTER TABLE kb_text_stats RENAME TO kb_text_stats_by_term;
    DROP INDEX kb_text_stats_term_idx;
  END IF;
END
$$;

-- hashtext is the hash of hash partitioning, which PostgreSQL keeps stable across versions.
CREATE OR REPLACE FUNCTION kb_text_stats_bucket(term text) RETURNS integer
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  RETURN hashtext(term) & 255;

CREATE TABLE IF NOT EXISTS kb_text_stats (
  collection text NOT NULL,
  bucket integer NOT NULL,
  terms text[] NOT NULL,
  chunks bigint[] NOT NULL,
  words bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS kb_text_stats_bucket_idx ON kb_text_stats (collection, bucket);

-- The count of a term in one collection's statistics, for a search to add up over collections.
CREATE OR REPLACE FUNCTION kb_text_stats_chunks(collections text[], term text) RETURNS bigint
  LANGUAGE sql STABLE STRICT PARALLEL SAFE
  RETURN (SELECT coalesce(sum(s.chunks[array_position(s.terms, term)]), 0) FROM kb_text_stats s
          WHERE s.collection = ANY (collections) AND s.bucket = kb_text_stats_bucket(term));

-- Adds the change of a statement's rows (changed: collection, content_tsv, content_length, sign,
-- +1 for a row that came, -1 for one that went) to the statistics: one row per bucket it changes.
-- The text, shared by the three triggers and the first count, is run by EXECUTE: the transition
-- tables are seen only by the trigger's own statements, and planning it each time costs a fraction
-- of a millisecond beside the tens of a batch.
CREATE OR REPLACE FUNCTION kb_text_stats_insert_sql(changed text) RETURNS text
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  RETURN format($f$
    INSERT INTO kb_text_stats (collection, bucket, terms, chunks, words)
    SELECT collection, kb_text_stats_bucket(term) AS bucket, array_agg(term), array_agg(chunks), sum(words)
    FROM (SELECT collection, term, sum(sign) AS chunks, sum(words) AS words
          FROM (SELECT collection, term, sign, 0 AS words FROM (%1$s) c, unnest(tsvector_to_array(c.content_tsv)) AS term
                UNION ALL
                SELECT collection, '', sign, sign * content_length FROM (%1$s) c) d
          GROUP BY collection, term
          HAVING sum(sign) <> 0 OR sum(words) <> 0) t
    GROUP BY 1, 2$f$, changed);

-- The fold of the earlier layout.
SET client_min_messages = warning;
DROP FUNCTION IF EXISTS kb_text_stats_add(text[], tsvector[], integer[], integer[]);
RESET client_min_messages;

-- An update that leaves a row's collection and text search form as they were (metadata, the
-- embedding, or the same content upserted again) changes no statistics and is left out: rows are
-- paired by id, each id occurring at most once among the old and once among the new rows.
CREATE OR REPLACE FUNCTION kb_text_stats_track() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    EXECUTE kb_text_stats_insert_sql('SELECT collection, content_tsv, content_length, 1 AS sign FROM new_rows');
  ELSIF TG_OP = 'DELETE' THEN
    EXECUTE kb_text_stats_insert_sql('SELECT collection, content_tsv, content_length, -1 AS sign FROM old_rows');
  ELSIF TG_OP = 'UPDATE' THEN
    EXECUTE kb_text_stats_insert_sql($q$
      SELECT coalesce(o.collection, n.collection) AS collection, coalesce(o.content_tsv, n.content_tsv) AS content_tsv,
             coalesce(o.content_length, n.content_length) AS content_length, CASE WHEN o.id IS NULL THEN 1 ELSE -1 END AS sign
      FROM old_rows o FULL JOIN new_rows n
        ON n.id = o.id AND n.collection = o.collection AND n.content_tsv = o.content_tsv
      WHERE o.id IS NULL OR n.id IS NULL$q$);
  ELSE
    DELETE FROM kb_text_stats;  -- TRUNCATE
  END IF;
  RETURN NULL;
END
$$;

-- Folds the rows of each (collection, bucket) that has more than one into one; returns how many
-- rows it took. A TRUNCATE of the chunks empties the statistics by a delete, which would leave
-- the row a fold under way writes: the lock holds the TRUNCATE off until the fold has committed
-- (each statement here reads with a snapshot of its own, taken after the lock).
CREATE OR REPLACE FUNCTION kb_text_stats_compact() RETURNS bigint LANGUAGE sql AS $$
  LOCK TABLE kb_doc_chunks IN ACCESS SHARE MODE;
  WITH taken AS (
    SELECT s.ctid AS row_id FROM kb_text_stats s
    WHERE (s.collection, s.bucket) IN (SELECT collection, bucket FROM kb_text_stats GROUP BY 1, 2 HAVING count(*) > 1)
    FOR UPDATE OF s SKIP LOCKED
  ), folded AS (
    DELETE FROM kb_text_stats WHERE ctid = ANY (ARRAY(SELECT row_id FROM taken))
    RETURNING collection, bucket, terms, chunks, words
  ), counts AS (
    SELECT collection, bucket, array_agg(term) AS terms, array_agg(chunks) AS chunks
    FROM (SELECT collection, bucket, t.term, sum(t.chunks) AS chunks
          FROM folded f, unnest(f.terms, f.chunks) AS t(term, chunks)
          GROUP BY 1, 2, 3 HAVING sum(t.chunks) <> 0) t
    GROUP BY 1, 2
  ), written AS (
    INSERT INTO kb_text_stats (collection, bucket, terms, chunks, words)
    SELECT w.collection, w.bucket, coalesce(c.terms, '{}'), coalesce(c.chunks, '{}'), w.words
    FROM (SELECT collection, bucket, sum(words) AS words FROM folded GROUP BY 1, 2) w
    LEFT JOIN counts c ON c.collection = w.collection AND c.bucket = w.bucket
    WHERE c.terms IS NOT NULL OR w.words <> 0
  )
  SELECT count(*) FROM folded
$$;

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
  IF to_regclass('kb_text_stats_by_term') IS NOT NULL THEN
    INSERT INTO kb_text_stats (collection, bucket, terms, chunks, words)
    SELECT collection, kb_text_stats_bucket(term), array_agg(term), array_agg(chunks), sum(words)
    FROM (SELECT collection, term, sum(chunks) AS chunks, sum(words) AS words FROM kb_text_stats_by_term
          GROUP BY 1, 2 HAVING sum(chunks) <> 0 OR sum(words) <> 0) t
    GROUP BY 1, 2;
    DROP TABLE kb_text_stats_by_term;
  ELSIF NOT EXISTS (SELECT FROM kb_text_stats) THEN
    EXECUTE kb_text_stats_insert_sql('SELECT collection, content_tsv, content_length, 1 AS sign FROM kb_doc_chunks');
  END IF;
END
$$;
COMMIT;
