// The lifecycle of stored chunks end to end: delete, get, scroll and the administrator's
// collection delete over HTTP against the real database, always under the per-user scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kb_fixture.hpp"

namespace kv::test {
namespace {

// Drives the delete, get, scroll and collection-delete routes over HTTP and compares two views of
// the outcome: what the answer says and what is left in the table. A test issues keys for
// different user lists, writes rows with readable ids from idOf, and works through its calls in
// order, so later expectations count on the rows that earlier deletes left behind. storedIds reads
// the table without a key, while resultIds and scrollAll show what one key is given.
std::string quoted(const std::vector<std::string>& items) {
  json::Array values(items.begin(), items.end());
  return json::encode(json::Value(values)).value();
}

// Reading with and without a key side by side is what shows a scope fault: a row that a key must
// not touch is missing from its answers and yet still present in storedIds.
class KbLifecycle : public Kb {
 protected:
  // The ids of the rows in the table, sorted.
  std::vector<std::string> storedIds(const std::string& where = "TRUE") {
    std::vector<std::string> ids;
    // The condition is pasted into the statement as SQL, so it must be complete, with its values
    // already quoted. Rows come in uuid order, which for ids from idOf is counting order because
    // the number is padded with zeros.
    for (const auto& row : db->query("SELECT id::text FROM kb_doc_chunks WHERE " + where + " ORDER BY id")) ids.push_back(*row[0]);
    return ids;
  }
  std::vector<std::string> resultIds(const HttpResponse& r) {
    std::vector<std::string> ids;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The early return
    // then keeps an error body, which has no results member, from being read as a page.
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return ids;
    const json::Value answer = parse(r.body);
    for (const auto& item : answer.asObject().at("results").asArray()) ids.push_back(item.asObject().at("id").asString());
    return ids;
  }
  // Follows next_cursor to its end; between pages runs the callback with the page number.
  std::vector<std::string> scrollAll(const std::string& key, const std::string& request, const std::function<void(int)>& between = {}) {
    std::vector<std::string> seen;
    // The cursor is kept as JSON text, so the first request sends a literal null and later ones
    // the encoded value of next_cursor.
    std::string cursor = "null";
    // The bound ends the test if a cursor never becomes null, instead of letting it hang.
    for (int page = 0; page < 1000; ++page) {
      // Cuts the closing brace and appends the cursor: {"limit":7} becomes
      // {"limit":7,"cursor":null}. The request must therefore end in a brace and hold at least one
      // member, or the added comma would make it invalid JSON.
      auto r = call(key, "/kb/scroll", request.substr(0, request.size() - 1) + R"(,"cursor":)" + cursor + "}");
      auto ids = resultIds(r);
      seen.insert(seen.end(), ids.begin(), ids.end());
      if (r.status != 200) break;
      const json::Value next = parse(r.body).asObject().at("next_cursor");
      if (next.isNull()) break;
      cursor = json::encode(next).value();
      // Runs after the cursor for the next page is fixed, so changes made here fall between two
      // pages. The last page has no such gap and gets no call.
      if (between) between(page);
    }
    return seen;
  }
};

TEST_F(KbLifecycle, DeleteRemovesOnlyWhatTheKeySees) {
  const std::string a = issue({"a"}), b = issue({"b"}), ab = issue({"a", "b"});
  const std::string doc = R"(,"doc_id":")" + kDoc + R"(")";
  upsertRow(a, idOf(1), "[1,0,0]", doc);
  upsertRow(a, idOf(2), "[1,0,0]", doc);
  upsertRow(a, idOf(3), "[1,0,0]", R"(,"metadata":{"lang":"en"})");
  upsertRow(b, idOf(4), "[1,0,0]", doc);
  upsertRow(b, idOf(5), "[1,0,0]", R"(,"metadata":{"lang":"en"})");
  upsertRow(ab, idOf(6), "[1,0,0]", R"(,"metadata":{"lang":"de"})");
  // Row 7 has the same owner as rows 1 to 3 but another collection, so it has to survive each
  // delete below.
  call(a, "/kb/upsert", R"({"id":")" + idOf(7) + R"(","collection":"other","content":"x","embedding":[1,0,0]})");

  // By ids: another key's row is neither removed nor counted; unknown ids are no error.
  auto byIds = call(a, "/kb/delete", R"({"collection":"notes","ids":[")" + idOf(1) + R"(",")" + idOf(4) + R"(",")" + idOf(99) + R"("]})");
  // Three ids are asked for and one is counted: row 1 is the key's own, row 4 belongs to b, and 99
  // was never stored.
  EXPECT_EQ(byIds.body, R"({"deleted":1})");
  EXPECT_EQ(call(a, "/kb/delete", R"({"collection":"notes","ids":[")" + idOf(1) + R"("]})").body, R"({"deleted":0})");
  // By doc_id: the same document id under another key's rows stays.
  EXPECT_EQ(call(a, "/kb/delete", R"({"collection":"notes","doc_id":")" + kDoc + R"("})").body, R"({"deleted":1})");
  // Row 1 went by id and row 2 by document. Row 4 carries the same doc_id but b's stamp, so it is
  // still there.
  EXPECT_EQ(storedIds(), (std::vector<std::string>{idOf(3), idOf(4), idOf(5), idOf(6), idOf(7)}));
  // The key permitted for [a, b] sees only rows stamped with both: none of a's or b's own.
  EXPECT_EQ(call(ab, "/kb/delete", R"({"collection":"notes","filter":{"eq":{"metadata.lang":"en"}}})").body, R"({"deleted":0})");
  // A filter that matches everything still stays inside the scope and the collection.
  const std::string broad = R"({"collection":"notes","filter":{"or":[{"exists":{"metadata.permissions":1}},{"and":[{}]}]}})";
  // The two are rows 3 and 6: row 6 is stamped with a and b, which covers a key for a alone. The
  // filter also matches row 7, but that is in another collection.
  EXPECT_EQ(call(a, "/kb/delete", broad).body, R"({"deleted":2})");
  EXPECT_EQ(storedIds(), (std::vector<std::string>{idOf(4), idOf(5), idOf(7)}));
  EXPECT_EQ(call(b, "/kb/delete", R"({"collection":"notes","filter":{"contains":{"metadata.permissions.users":["b"]}}})").body,
            R"({"deleted":2})");
  EXPECT_EQ(storedIds(), std::vector<std::string>{idOf(7)});
}

TEST_F(KbLifecycle, DeleteAndGetRefusals) {
  const std::string key = issue({"a"});
  // One more than the limit of 1000. The same id repeated is enough, which shows that the items
  // are counted as sent, duplicates included.
  std::vector<std::string> tooMany(1001, idOf(1));
  // Holds the message alone, since status and code are the same throughout the table. An empty ids
  // array, an empty filter and a blank doc_id count as not given, so the body that holds all three
  // is answered as if it named none.
  struct Case {
    std::string target, body, error;
  } cases[] = {
      {"/kb/delete", "", "EOF"},
      {"/kb/delete", R"({"collection":"notes","id":"x"})", "json: unknown field \"id\""},
      {"/kb/delete", R"({"collection":"Notes","ids":[")" + idOf(1) + R"("]})", "collection is invalid"},
      {"/kb/delete", R"({"collection":"notes"})", "exactly one of ids, doc_id or filter is required"},
      {"/kb/delete", R"({"ids":[],"filter":{},"doc_id":" "})", "exactly one of ids, doc_id or filter is required"},
      {"/kb/delete", R"({"ids":[")" + idOf(1) + R"("],"doc_id":")" + kDoc + R"("})", "exactly one of ids, doc_id or filter is required"},
      {"/kb/delete", R"({"doc_id":")" + kDoc + R"(","filter":{"eq":{"metadata.a":1}}})", "exactly one of ids, doc_id or filter is required"},
      {"/kb/delete", R"({"ids":[")" + idOf(1) + R"(","nope"]})", "ids[1] must be uuid"},
      {"/kb/delete", R"({"ids":)" + quoted(tooMany) + "}", "ids must hold 1 to 1000 items"},
      {"/kb/delete", R"({"doc_id":"nope"})", "doc_id must be uuid"},
      {"/kb/delete", R"({"filter":{"eq":{"meta.a":1}}})", "filter path must start with metadata."},
      {"/kb/delete", R"({"filter":{"nope":1}})", "unsupported filter operator: \"nope\""},
      // A node with two operators would compile one of them: the delete would take what the
      // other excludes. The "or" alone matches the stored row.
      {"/kb/delete", R"({"filter":{"eq":{"metadata.x":"none"},"or":[{"exists":{"metadata.collection":1}}]}})",
       "filter node holds several operators: \"eq\", \"or\"; give each a node of its own"},
      {"/kb/delete", R"({"filter":{"and":[{"exists":{"metadata.collection":1},"ne":{"metadata.collection":"notes"}}]}})",
       "filter node holds several operators: \"exists\", \"ne\"; give each a node of its own"},
      {"/kb/delete", R"({"filter":{"or":[{"exists":{"metadata.collection":1}},{"not":[{}]}]}})",
       "unsupported filter operator: \"not\""},
      {"/kb/scroll", R"({"filter":{"eq":{"metadata.x":"none"},"exists":{"metadata.collection":1}}})",
       "filter node holds several operators: \"eq\", \"exists\"; give each a node of its own"},
      {"/kb/get", R"({"collection":"notes"})", "ids must hold 1 to 1000 items"},
      {"/kb/get", R"({"ids":[" )" + idOf(1) + R"("]})", "ids[0] must be uuid"},
      {"/kb/get", R"({"collection":"a-b","ids":[")" + idOf(1) + R"("]})", "collection is invalid"},
      {"/kb/get", R"({"ids":)" + quoted(tooMany) + "}", "ids must hold 1 to 1000 items"},
  };
  // Gives a wrongly accepted delete something to remove; the count after the loop would then drop
  // from one to zero.
  upsertRow(key, idOf(1), "[1,0,0]");
  for (const auto& c : cases) {
    // The body is cut because the one with 1001 ids runs to about 39000 characters.
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 200));
    auto r = call(key, c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r.body), parse(errorBody("invalid_request", c.error)));
  }
  EXPECT_EQ(storedIds().size(), 1u);

  // Only POST, answered before the users and the body are looked at; a key without users is
  // refused before the body is read.
  db->exec("INSERT INTO api_keys (id, label, api_key_hash, permissions_users, status, created_at) "
           "VALUES ('e', 'l', encode(sha256($1::bytea), 'hex'), '{}', 'active', now())",
           {std::string("kvn_emptyusers")});
  for (const char* target : {"/kb/delete", "/kb/get", "/kb/scroll"}) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      auto r = call("kvn_emptyusers", target, "garbage", method);
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, "");
    }
    // With POST the method check passes, and a body that is no JSON would earn a 400 if it were
    // parsed before the users were checked.
    auto r = call("kvn_emptyusers", target, "garbage");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"permissions.users not set","code":"forbidden"})");
  }
}

TEST_F(KbLifecycle, GetAnswersVisibleRowsInTheOrderAsked) {
  const std::string a = issue({"a"}), b = issue({"b"});
  upsertRow(a, idOf(1), "[1,0,0]", R"(,"doc_id":")" + kDoc + R"(","chunk_index":7,"metadata":{"lang":"en"})");
  // The last value is sent as -2e-05 so that the check further down can see it written back
  // without an exponent.
  upsertRow(a, idOf(2), "[0,0.5,-2e-05]");
  upsertRow(b, idOf(3), "[1,0,0]");
  // Asks for 2, 3, 99, 1 and 2 again. Row 3 is b's and 99 does not exist, so both are left out
  // silently, and the repeated 2 appears once, at its first place.
  const std::string body = R"({"collection":"notes","ids":[")" + idOf(2) + R"(",")" + idOf(3) + R"(",")" + idOf(99) + R"(",")" +
                           idOf(1) + R"(",")" + idOf(2) + R"("]})";
  auto r = call(a, "/kb/get", body);
  EXPECT_EQ(resultIds(r), (std::vector<std::string>{idOf(2), idOf(1)}));
  // Members in order; the time is the row's, to the microsecond.
  const std::string prefix = R"({"id":")" + idOf(1) + R"(","collection":"notes","doc_id":")" + kDoc +
                             R"(","chunk_index":7,"content":"text )" + idOf(1) +
                             R"(","metadata":{"collection":"notes","lang":"en","permissions":{"users":["a"]}},"updated_at":")";
  const auto at = r.body.find(prefix);
  // ASSERT, because the position is used for cutting out the timestamp next; npos would make that
  // meaningless.
  ASSERT_NE(at, std::string::npos) << r.body;
  const std::string shown = r.body.substr(at + prefix.size(), r.body.find('"', at + prefix.size()) - at - prefix.size());
  // The database does the comparison as timestamptz, so the test does not depend on how the
  // service formats the time or which zone it prints.
  EXPECT_EQ(db->scalar("SELECT ($1::timestamptz = updated_at)::text FROM kb_doc_chunks WHERE id = $2", {shown, idOf(1)}), "true")
      << shown;
  EXPECT_EQ(r.body.find("embedding"), std::string::npos);

  auto withVectors = call(a, "/kb/get", R"({"collection":"notes","ids":[")" + idOf(2) + R"("],"include_embedding":true})");
  // The brace right after the array shows that the embedding is the last member of the item.
  EXPECT_NE(withVectors.body.find(R"(,"embedding":[0,0.5,-0.00002]})"), std::string::npos) << withVectors.body;
  EXPECT_EQ(call(b, "/kb/get", body).body.find(idOf(1)), std::string::npos);
  // Row 1 is visible to this key, but it lies in notes: the collection narrows a get even when the
  // id is known.
  EXPECT_EQ(call(a, "/kb/get", R"({"collection":"other","ids":[")" + idOf(1) + R"("]})").body, R"({"results":[]})");
}

TEST_F(KbLifecycle, ScrollSeesEveryVisibleRowOnceWhileRowsComeAndGo) {
  const std::string a = issue({"a"}), b = issue({"b"});
  std::set<std::string> mine;
  // Ids run 10, 20 up to 300, so the gaps leave room for later inserts. Each third row goes to b,
  // which leaves 20 for a.
  for (int i = 1; i <= 30; ++i) {
    upsertRow(i % 3 == 0 ? b : a, idOf(i * 10), "[1,0,0]", R"(,"metadata":{"n":)" + std::to_string(i) + "}");
    if (i % 3 != 0) mine.insert(idOf(i * 10));
  }
  // A plain scroll: pages of 7 in id order, the last with a null cursor.
  auto all = scrollAll(a, R"({"collection":"notes","limit":7})");
  // The set sorts by text and the scroll by uuid; zero padding makes both orders agree, so the
  // lists compare directly.
  EXPECT_EQ(all, std::vector<std::string>(mine.begin(), mine.end()));
  auto first = call(a, "/kb/scroll", R"({"collection":"notes","limit":15})");
  EXPECT_EQ(resultIds(first).size(), 15u);
  auto rest = call(a, "/kb/scroll", R"({"collection":"notes","limit":15,"cursor":)" +
                                       json::encode(parse(first.body).asObject().at("next_cursor")).value() + "}");
  EXPECT_EQ(resultIds(rest).size(), mine.size() - 15);
  EXPECT_EQ(parse(rest.body).asObject().at("next_cursor"), json::Value());
  // Under a filter, and with the default page size.
  auto filtered = scrollAll(a, R"({"collection":"notes","filter":{"in":{"metadata.n":[1,2,3]}}})");
  // Row 30, with n = 3, matches the filter too but belongs to b.
  EXPECT_EQ(filtered, (std::vector<std::string>{idOf(10), idOf(20)}));

  // Rows inserted and deleted between pages: those present throughout appear exactly once.
  std::set<std::string> removed, added;
  auto churn = [&](int page) {
    // The first page shows 10, 20, 40 and 50. The callback then adds 5 to 7 behind the cursor and
    // 1000 to 1002 ahead, and deletes 40. A scroll that skipped by row count would now be two rows
    // off and repeat some.
    const int n = 1000 + page * 10;
    for (int k = 0; k < 3; ++k) {
      upsertRow(a, idOf(n + k), "[1,0,0]");  // some before the cursor, some after
      upsertRow(a, idOf(5 + page * 60 + k), "[1,0,0]");
      added.insert(idOf(n + k));
      added.insert(idOf(5 + page * 60 + k));
    }
    const std::string gone = idOf(page * 60 + 40);
    // From page 5 on the number is 340 or more, past the rows stored at the start, so there is
    // nothing to delete.
    if (mine.count(gone) != 0) {
      call(a, "/kb/delete", R"({"collection":"notes","ids":[")" + gone + R"("]})");
      removed.insert(gone);
    }
  };
  auto seen = scrollAll(a, R"({"collection":"notes","limit":4})", churn);
  std::map<std::string, int> times;
  for (const auto& id : seen) ++times[id];
  for (const auto& id : mine) {
    // Removed rows are left out here, as a deletion may come before or after its row is shown.
    if (removed.count(id) == 0) {
      EXPECT_EQ(times[id], 1) << id;
    }
  }
  for (const auto& [id, count] : times) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_TRUE(mine.count(id) != 0 || added.count(id) != 0) << id;
  }
  // Guards against a scroll that ends before the callback deletes anything, which would let the
  // checks above pass without testing much.
  EXPECT_FALSE(removed.empty());

  const std::string refusals[][2] = {
      {R"({"cursor":"abc"})", "cursor is invalid"},
      {R"({"cursor":""})", "cursor is invalid"},
      {R"({"cursor":"1000000000000400080000000000000Z0"})", "cursor is invalid"},
      {R"({"limit":1001})", "limit must be between 1 and 1000"},
      {R"({"limit":-1})", "limit must be between 1 and 1000"},
      {R"({"collection":"No"})", "collection is invalid"},
      {R"({"filter":{"in":{"metadata.n":[]}}})", "in must be a non-empty array"},
  };
  for (const auto& [body, error] : refusals) {
    SCOPED_TRACE(body);
    auto r = call(a, "/kb/scroll", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r.body), parse(errorBody("invalid_request", error)));
  }
}

TEST_F(KbLifecycle, AdministratorDeletesAWholeCollection) {
  const std::string a = issue({"a"}), b = issue({"b"});
  upsertRow(a, idOf(1), "[1,0,0]");
  upsertRow(b, idOf(2), "[1,0,0]");
  // A name outside the rule, as rows written before the rule was enforced may carry.
  db->exec("INSERT INTO kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding) "
           "VALUES ($1, $1, 0, 'Odd Name', 'x', '{}', '[1,0,0]')",
           {idOf(3)});
  call(a, "/kb/upsert", R"({"id":")" + idOf(4) + R"(","collection":"keep","content":"x","embedding":[1,0,0]})");
  // Sends the administrator's key in place of a user's. A failed request becomes an empty
  // response, so the comparisons that follow fail instead of reading through an empty optional.
  auto admin = [&](const std::string& method, const std::string& target) {
    auto r = request(service->port(), method, target, {{"X-ADMIN-API-KEY", kAdminKey}});
    EXPECT_TRUE(r);
    return r.value_or(HttpResponse{});
  };
  // Rows of a and of b go together: this route applies no user scope.
  EXPECT_EQ(admin("DELETE", "/admin/collections/notes").body, R"({"deleted":2})");
  EXPECT_EQ(admin("DELETE", "/admin/collections/Odd%20Name").body, R"({"deleted":1})");
  EXPECT_EQ(admin("DELETE", "/admin/collections/notes").body, R"({"deleted":0})");
  EXPECT_EQ(storedIds(), std::vector<std::string>{idOf(4)});
  auto wrongMethod = admin("GET", "/admin/collections/keep");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "");
  auto noName = admin("DELETE", "/admin/collections/");
  EXPECT_EQ(noName.status, 404);
  EXPECT_EQ(noName.body, "404 page not found\n");
  // Escapes never add or remove a segment: no redirect, and no other collection is named.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } escapes[] = {
      {"/admin/collections/keep_a%2F..%2Fkeep", 200, R"({"deleted":0})"},
      {"/admin/collections/x%2F%2E%2E%2Fkeep", 200, R"({"deleted":0})"},
      {"/admin/collections/x/%2E%2E/keep", 200, R"({"deleted":0})"},
      {"/admin/collections/%00", 400, R"({"error":"collection is invalid","code":"invalid_request"})"},
      {"/admin/collections/keep%FF", 400, R"({"error":"collection is invalid","code":"invalid_request"})"},
  };
  for (const auto& c : escapes) {
    SCOPED_TRACE(c.target);
    auto r = admin("DELETE", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Had one of the targets been resolved as a path, it would have named keep and taken row 4 with
  // it.
  EXPECT_EQ(storedIds(), std::vector<std::string>{idOf(4)});
  // The key owns the row in this collection, yet a user's key does not open the administrator's
  // route.
  auto keyOnly = request(service->port(), "DELETE", "/admin/collections/keep", {{"X-API-KEY", a}});
  EXPECT_EQ(keyOnly->status, 401);
  EXPECT_EQ(storedIds(), std::vector<std::string>{idOf(4)});
}

}  // namespace
}  // namespace kv::test
