// The admin key API and API-key authentication over HTTP, end to end.
#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "service_process.hpp"
#include "test_database.hpp"

namespace kv::test {
namespace {

// Drives a real service process over HTTP and compares its answers with exact statuses, bodies and
// headers. The fixture starts the process for one test and one key store. Its helpers then send
// requests with the admin header by default, turn response bodies into JSON objects and issue
// keys. Within a test the steps build on one another, since later requests read the keys and
// changes that earlier ones left behind. Where the two stores behave differently, the test
// branches on the store and expects both behaviours.
const std::map<std::string, std::string> kAdmin = {{"X-ADMIN-API-KEY", "admin-secret"}};

// Runs over both key stores: "memory" and "postgres" (a fresh database of its own).
class AdminKeys : public ::testing::TestWithParam<std::string> {
 protected:
  // The store is chosen by the environment alone: DATABASE_URL is set only for the "postgres" run.
  // The database must exist before the process is started, because its URL is passed in that
  // environment. ADMIN_API_KEY has to equal the value in kAdmin, or the default headers would not
  // authenticate.
  void SetUp() override {
    Env env{{"ADMIN_API_KEY", "admin-secret"}};
    if (postgres()) {
      db = std::make_unique<TestDatabase>();
      env["DATABASE_URL"] = db->url();
    }
    service = std::make_unique<ServiceProcess>(env);
    // A fatal failure here makes GoogleTest skip the test body, so no request goes to a service
    // that never came up; the process log is printed as the reason.
    ASSERT_TRUE(service->waitReady()) << service->log();
  }
  bool postgres() const { return GetParam() == "postgres"; }
  // Headers passed by a caller replace the admin header instead of adding to it, so a call with
  // X-API-KEY carries no admin rights.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                    std::map<std::string, std::string> headers = kAdmin) {
    auto r = request(service->port(), method, target, headers, body);
    EXPECT_TRUE(r);
    // A request without a response has already been recorded as a failure; the default response
    // lets the test go on without reading an empty optional.
    return r.value_or(HttpResponse{});
  }
  // Anything but a JSON object fails the test with the body as the message and yields an empty
  // object.
  static json::Object parse(const std::string& body) {
    auto v = json::parseValue(body);
    EXPECT_TRUE(v && v->isObject()) << body;
    return v && v->isObject() ? v->asObject() : json::Object{};
  }
  // Issues a key and gives (key text, id).
  std::pair<std::string, std::string> issue(const std::string& users = R"(["u1"])") {
    auto r = call("POST", "/admin/api-keys", R"({"label":"k","permissions_users":)" + users + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = parse(r.body);
    // The key text sits at the top level of the answer, while the id is inside the record under
    // "key".
    return {o["api_key"].asString(), o["key"].asObject().at("id").asString()};
  }
  // Declared before `service` because members are destroyed in reverse order: the ServiceProcess
  // goes first, then the database it was pointed at. Stays null in the memory run.
  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<ServiceProcess> service;
};

// postgres() compares against these exact strings; any other value would run without a
// DATABASE_URL.
INSTANTIATE_TEST_SUITE_P(Stores, AdminKeys, ::testing::Values("memory", "postgres"));

TEST_P(AdminKeys, IssueGivesTheKeyOnceAndTheRecord) {
  // The padded label, the repeated user and the padded user are deliberate: the checks below
  // expect them back unchanged, neither trimmed nor deduplicated.
  auto r = call("POST", "/admin/api-keys", R"({"label":"  team a  ","permissions_users":["u1","u1"," u2 "]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = parse(r.body);
  const std::string key = o["api_key"].asString();
  // The 4 characters of "kvn_" plus 43 more.
  EXPECT_EQ(key.size(), 47u);
  EXPECT_TRUE(key.starts_with("kvn_"));
  // The search starts at index 4, just after the prefix; npos means that no later character falls
  // outside the set.
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4), std::string::npos);
  const auto& rec = o["key"].asObject();
  EXPECT_EQ(rec.at("label").asString(), "  team a  ");
  EXPECT_EQ(rec.at("status").asString(), "active");
  EXPECT_EQ(json::Value(rec.at("permissions_users")), json::Value(json::Array{"u1", "u1", " u2 "}));
  EXPECT_TRUE(rec.contains("created_at"));
  // A key that has not been used lacks the field altogether. AuthenticationRevocationAndLastUse
  // sees it appear after use.
  EXPECT_FALSE(rec.contains("last_used_at"));
  // Member order of the record.
  EXPECT_LT(r.body.find("\"id\""), r.body.find("\"label\""));
  EXPECT_LT(r.body.find("\"status\""), r.body.find("\"created_at\""));
}

// Some rows hold two problems to pin which check answers first. An empty label with null users
// reports the label, and a PATCH with the broken body "[" to an unknown id gives 400, not 404, so
// the body is read before the key is looked up. All rows are refused, so none leaves a key for the
// next.
TEST_P(AdminKeys, RefusalsInOrder) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/admin/api-keys", R"({"label":"x","permissions_users":[]})", 400,
       R"({"error":"permissions_users is required","code":"invalid_request"})"},
      {"POST", "/admin/api-keys", R"({"label":"   ","permissions_users":["u"]})", 400,
       R"({"error":"label is required","code":"invalid_request"})"},
      {"POST", "/admin/api-keys", R"({"label":"","permissions_users":null})", 400,
       R"({"error":"label is required","code":"invalid_request"})"},
      // Users that would collapse into another key's ("" and null read alike) and text the
      // database cannot store are the caller's mistake, with either store.
      {"POST", "/admin/api-keys", R"({"label":"x","permissions_users":[null]})", 400,
       R"({"error":"permissions_users must not contain blank users","code":"invalid_request"})"},
      {"POST", "/admin/api-keys", R"({"label":"x","permissions_users":["u",""]})", 400,
       R"({"error":"permissions_users must not contain blank users","code":"invalid_request"})"},
      {"POST", "/admin/api-keys", R"({"label":"x","permissions_users":["\t\u3000 "]})", 400,
       R"({"error":"permissions_users must not contain blank users","code":"invalid_request"})"},
      {"POST", "/admin/api-keys", R"({"label":"x","permissions_users":["u\u0000"]})", 400,
       R"({"error":"permissions_users must not contain NUL characters","code":"invalid_request"})"},
      {"POST", "/admin/api-keys", R"({"label":"x\u0000","permissions_users":["u"]})", 400,
       R"({"error":"label must not contain NUL characters","code":"invalid_request"})"},
      {"PATCH", "/admin/api-keys/%00", R"({"label":"x"})", 404, R"({"error":"api key not found","code":"not_found"})"},
      {"POST", "/admin/api-keys", R"({"label":"x","permissions_users":["u"],"status":"revoked"})", 400,
       R"({"error":"json: unknown field \"status\"","code":"invalid_request"})"},
      {"POST", "/admin/api-keys", R"({"label":"x","permissions_users":"u"})", 400,
       R"({"error":"json: cannot unmarshal string into Go struct field AdminApiKeyCreateRequest.permissions_users of type []string","code":"invalid_request"})"},
      {"DELETE", "/admin/api-keys", "", 405, ""},
      {"GET", "/admin/api-keys/some-id", "", 404, ""},
      {"PUT", "/admin/api-keys/some-id", "", 404, ""},
      {"GET", "/admin/api-keys/some-id/revoke", "", 405, ""},
      {"POST", "/admin/api-keys/some-id/revoke", "", 404, R"({"error":"api key not found","code":"not_found"})"},
      {"PATCH", "/admin/api-keys/some-id", R"({"label":"x"})", 404, R"({"error":"api key not found","code":"not_found"})"},
      {"PATCH", "/admin/api-keys/some-id", "[", 400, R"({"error":"unexpected EOF","code":"invalid_request"})"},
      {"POST", "/admin/api-keys/some-id/other", "", 404, ""},
      {"POST", "/admin/api-keys/some-id/", "", 404, ""},
  };
  for (const auto& c : cases) {
    // Names the row in any failure; the EXPECT checks let the remaining rows run.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // An empty answer in the table stands for a response with neither a body nor a Content-Type,
    // unlike the JSON errors.
    if (c.answer.empty()) {
      EXPECT_FALSE(r.header("Content-Type"));
    }
  }
}

TEST_P(AdminKeys, ListIsAlwaysAnArrayOldestFirst) {
  EXPECT_EQ(call("GET", "/admin/api-keys").body, R"({"items":[]})");
  // The trailing slash reaches the same list.
  EXPECT_EQ(call("GET", "/admin/api-keys/").body, R"({"items":[]})");
  const auto first = issue();
  const auto second = issue();
  auto items = parse(call("GET", "/admin/api-keys").body)["items"].asArray();
  // Fatal, because the next lines index both items. The two keys share label and users, so only
  // their ids tell them apart.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].asObject().at("id").asString(), first.second);
  EXPECT_EQ(items[1].asObject().at("id").asString(), second.second);
}

TEST_P(AdminKeys, AuthenticationRevocationAndLastUse) {
  const auto [key, id] = issue();
  // 501 shows that the key was accepted, since a bad one gets 401 below. The lowercase header name
  // must work just like X-API-KEY.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = call(method, "/db/query", "", {{"x-api-key", key}});
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, R"({"error":"endpoint not implemented yet","code":"not_implemented"})");
  }
  // Two near misses. The first changes only the last character, index 46 of 47, to "A", or to "B"
  // if it already is "A", so it always differs from the real key. The second is the right key
  // without its 4-character prefix.
  for (const std::string& wrong : std::vector<std::string>{key.substr(0, 46) + (key[46] == 'A' ? "B" : "A"), key.substr(4)}) {
    EXPECT_EQ(call("GET", "/db/query", "", {{"X-API-KEY", wrong}}).status, 401);
  }
  auto listed = parse(call("GET", "/admin/api-keys").body)["items"].asArray();
  // Kept to compare with the value after the refused request at the end.
  const std::string lastUsed = listed[0].asObject().at("last_used_at").asString();
  EXPECT_FALSE(lastUsed.empty());

  // An escaped slash is part of the id's segment: it names no revoke.
  EXPECT_EQ(call("POST", "/admin/api-keys/" + id + "%2Frevoke").status, 404);
  // Here a real revoke segment follows, but the id before it contains the escaped slash and
  // matches no key.
  EXPECT_EQ(call("POST", "/admin/api-keys/" + id + "%2Frevoke/revoke").status, 404);
  EXPECT_EQ(parse(call("GET", "/admin/api-keys").body)["items"].asArray()[0].asObject().at("status").asString(), "active");

  // Segments after "revoke" are ignored, so this does revoke the key.
  auto revoked = call("POST", "/admin/api-keys/" + id + "/revoke/more");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(parse(revoked.body)["status"].asString(), "revoked");
  // Revoking a key that is already revoked succeeds again.
  EXPECT_EQ(call("POST", "/admin/api-keys/" + id + "/revoke").status, 200);
  auto refused = call("GET", "/db/query", "", {{"X-API-KEY", key}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"invalid api key","code":"unauthorized"})");
  listed = parse(call("GET", "/admin/api-keys").body)["items"].asArray();
  EXPECT_EQ(listed[0].asObject().at("status").asString(), "revoked");
  // A refused request must not count as a use, so the time stays exactly as it was.
  EXPECT_EQ(listed[0].asObject().at("last_used_at").asString(), lastUsed);
}

// The limits are stored with the key: given at issue, changed or removed (null) by PATCH, listed
// only where set, in the form they were given; a key without them lists as it always did.
TEST_P(AdminKeys, LimitsAreStoredWithTheKeyAndShownOnlyWhenSet) {
  // `fields` is raw JSON appended after the users, so it is either empty or starts with a comma.
  auto limited = [&](const std::string& fields) {
    auto r = call("POST", "/admin/api-keys", R"({"label":"k","permissions_users":["u"])" + fields + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body)["key"].asObject();
  };
  // Gives the limits in a fixed order, each followed by a space, and skips absent ones; an empty
  // string therefore means that the record lists neither.
  auto shown = [](const json::Object& key) {
    std::string out;
    for (const char* field : {"rate_limit", "max_concurrency"}) {
      if (auto it = key.find(field); it != key.end()) out += std::string(field) + "=" + json::encode(it->second).value() + " ";
    }
    return out;
  };
  EXPECT_EQ(shown(limited("")), "");
  EXPECT_EQ(shown(limited(R"(,"rate_limit":5,"max_concurrency":2)")), "rate_limit=5 max_concurrency=2 ");
  // An object with only per_second is shown as the plain number; one that also has a burst stays
  // an object, as the next case shows.
  EXPECT_EQ(shown(limited(R"(,"rate_limit":{"per_second":5})")), "rate_limit=5 ");
  // A null limit at issue counts as not given.
  const auto both = limited(R"(,"rate_limit":{"per_second":5,"burst":20},"max_concurrency":null)");
  EXPECT_EQ(shown(both), R"(rate_limit={"burst":20,"per_second":5} )");
  const std::string id = both.at("id").asString();

  auto patched = [&](const std::string& body) {
    auto r = call("PATCH", "/admin/api-keys/" + id, body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    return shown(parse(r.body));
  };
  // These patches accumulate on one key: a field left out keeps its value, null removes it, and a
  // number replaces it. After the four, rate_limit is 7 and max_concurrency is gone.
  EXPECT_EQ(patched(R"({"max_concurrency":3})"), R"(rate_limit={"burst":20,"per_second":5} max_concurrency=3 )");
  EXPECT_EQ(patched(R"({"label":"renamed"})"), R"(rate_limit={"burst":20,"per_second":5} max_concurrency=3 )");
  EXPECT_EQ(patched(R"({"rate_limit":null})"), "max_concurrency=3 ");
  EXPECT_EQ(patched(R"({"rate_limit":7,"max_concurrency":null})"), "rate_limit=7 ");
  auto listed = parse(call("GET", "/admin/api-keys").body)["items"].asArray();
  // One key for each of the four limited() calls; the patches added none. The patched key was
  // issued last, hence index 3.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(shown(listed[0].asObject()), "");
  EXPECT_EQ(shown(listed[3].asObject()), "rate_limit=7 ");

  struct Case {
    std::string method, target, body, error;
  } refusals[] = {
      {"POST", "/admin/api-keys", R"({"label":"k","permissions_users":["u"],"rate_limit":0})", "rate_limit.per_second must be between 1 and 1000000"},
      {"POST", "/admin/api-keys", R"({"label":"k","permissions_users":["u"],"rate_limit":{"per_second":1,"burst":0}})",
       "rate_limit.burst must be between 1 and 1000000"},
      {"POST", "/admin/api-keys", R"({"label":"k","permissions_users":["u"],"max_concurrency":1000001})",
       "max_concurrency must be between 1 and 1000000"},
      {"POST", "/admin/api-keys", R"({"label":"k","permissions_users":["u"],"rate_limit":{"per_second":1,"every":2}})",
       "json: unknown field \"every\""},
      {"PATCH", "/admin/api-keys/" + id, R"({"rate_limit":"fast"})",
       "json: cannot unmarshal string into Go struct field AdminApiKeyUpdateRequest.rate_limit of type RateLimit"},
      {"PATCH", "/admin/api-keys/" + id, R"({"max_concurrency":0})", "max_concurrency must be between 1 and 1000000"},
  };
  // The numeric rows sit just outside the range of 1 to 1000000, at 0 and 1000001.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r.body)["error"].asString(), c.error);
  }
  // The count is still 4, so the refused POSTs stored nothing.
  EXPECT_EQ(parse(call("GET", "/admin/api-keys").body)["items"].asArray().size(), 4u);
}

TEST_P(AdminKeys, ChangesApplyFieldByField) {
  const auto [key, id] = issue(R"(["a","b"])");
  // A null label reads as absent, which leaves a PATCH without changes: PostgreSQL refuses it,
  // while the memory store returns the record as it is.
  auto same = call("PATCH", "/admin/api-keys/" + id, R"({"label":null})");
  if (postgres()) {
    EXPECT_EQ(same.body, R"({"error":"no fields to update","code":"invalid_request"})");
  } else {
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(parse(same.body)["label"].asString(), "k");
  }
  // Field names match regardless of case, and the users not mentioned stay in place.
  auto labelled = call("PATCH", "/admin/api-keys/" + id, R"({"LABEL":"new"})");
  EXPECT_EQ(parse(labelled.body)["label"].asString(), "new");
  EXPECT_EQ(json::Value(parse(labelled.body)["permissions_users"]), json::Value(json::Array{"a", "b"}));
  auto refused = call("PATCH", "/admin/api-keys/" + id, R"({"label":"newer","permissions_users":[]})");
  EXPECT_EQ(refused.body, R"({"error":"permissions_users is required","code":"invalid_request"})");
  auto listed = parse(call("GET", "/admin/api-keys").body)["items"].asArray();
  // The memory store applies the label before refusing the users; PostgreSQL changes nothing.
  EXPECT_EQ(listed[0].asObject().at("label").asString(), postgres() ? "new" : "newer");
  // One blank entry refuses the whole list, even beside a valid user.
  auto blank = call("PATCH", "/admin/api-keys/" + id, R"({"permissions_users":["c",null]})");
  EXPECT_EQ(blank.body, R"({"error":"permissions_users must not contain blank users","code":"invalid_request"})");
  // The new list replaces the old one instead of being merged with it.
  auto users = call("PATCH", "/admin/api-keys/" + id, R"({"permissions_users":["c"]})");
  EXPECT_EQ(json::Value(parse(users.body)["permissions_users"]), json::Value(json::Array{"c"}));
  // A revoked key can still be changed and stays revoked.
  call("POST", "/admin/api-keys/" + id + "/revoke");
  auto after = call("PATCH", "/admin/api-keys/" + id, R"({"label":"x"})");
  EXPECT_EQ(parse(after.body)["status"].asString(), "revoked");
}

}  // namespace
}  // namespace kv::test
