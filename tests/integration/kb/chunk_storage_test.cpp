// How kb_doc_chunks keeps its rows: db/schema.sql keeps a row's values in its page while the row
// fits (so that the scope condition reads the metadata from the row, not from the TOAST table),
// and db/inline-rows.sql moves the values of a table written before that back into their rows.
#include <gtest/gtest.h>

#include "test_database.hpp"

namespace kv::test {
namespace {

// A 1024-dimensional vector (4 KB in the row), metadata of a few hundred bytes and content of
// about the given length that does not compress: above the 2 KB from which PostgreSQL moves values
// out by default.
void insertRow(TestDatabase& db, int n, int contentLength) {
  db.exec(R"sql(
INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding)
VALUES (gen_random_uuid(), gen_random_uuid(), $1::bigint, 'notes',
        (SELECT string_agg(md5(random()::text), '') FROM generate_series(1, $2::int / 32)),
        jsonb_build_object('collection', 'notes', 'permissions', jsonb_build_object('users', jsonb_build_array('alice', 'bob')),
                           'source', 'handbook/chapter-' || $1 || '.md', 'tags', jsonb_build_array('internal', 'draft')),
        array_fill(0.03::real, ARRAY[1024])::vector)
)sql",
          {std::to_string(n), std::to_string(contentLength)});
}

std::int64_t toastBytes(TestDatabase& db) {
  return std::stoll(db.scalar("SELECT pg_relation_size(reltoastrelid) FROM pg_class WHERE relname = 'kb_doc_chunks'"));
}

TEST(ChunkStorage, ValuesLeaveTheRowOnlyWhenItWouldNotFitItsPage) {
  TestDatabase db(1024);
  insertRow(db, 0, 64);
  insertRow(db, 1, 3000);
  EXPECT_EQ(toastBytes(db), 0);
  insertRow(db, 2, 40000);  // no page holds it: the content goes out of line, and the row is stored
  EXPECT_GT(toastBytes(db), 0);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kb_doc_chunks WHERE metadata #> '{permissions,users}' @> '[\"alice\"]'"), "3");
}

TEST(ChunkStorage, InliningAnExistingTableKeepsEveryValue) {
  TestDatabase db(1024);
  db.exec("ALTER TABLE kb_doc_chunks RESET (toast_tuple_target)");  // a table made before the setting
  for (int n = 0; n < 5; ++n) insertRow(db, n, 32 + 320 * n);
  ASSERT_GT(toastBytes(db), 0);
  const std::string rows = "SELECT id::text, doc_id::text, chunk_index::text, collection, content, metadata::text, "
                           "embedding::text, updated_at::text FROM kb_doc_chunks ORDER BY id";
  const auto before = db.query(rows);

  db.apply("inline-rows.sql");

  EXPECT_EQ(toastBytes(db), 0);
  EXPECT_EQ(db.query(rows), before);
  EXPECT_EQ(db.scalar("SELECT reloptions::text FROM pg_class WHERE relname = 'kb_doc_chunks'"), "{toast_tuple_target=8160}");
}

}  // namespace
}  // namespace kv::test
