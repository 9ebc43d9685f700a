#pragma once
// The statements on the api_keys table, as they are sent. Records come back as the columns of
// kKeyColumns, in this order.
#include "pg/statement.hpp"

namespace kv::access::sql {

// Creates the table when it is missing; an existing one is left as it is (kAddLimitColumns
// brings one made before the limits up to date).
inline constexpr pg::Statement kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (
  id text PRIMARY KEY,
  label text NOT NULL,
  api_key_hash text NOT NULL UNIQUE,
  permissions_users text[] NOT NULL,
  status text NOT NULL,
  created_at timestamptz NOT NULL,
  last_used_at timestamptz,
  rate_per_second integer,
  rate_burst integer,
  max_concurrency integer
);
)sql";

// A no-op on a table that has them.
inline constexpr pg::Statement kAddLimitColumns = R"sql(
ALTER TABLE api_keys
  ADD COLUMN IF NOT EXISTS rate_per_second integer,
  ADD COLUMN IF NOT EXISTS rate_burst integer,
  ADD COLUMN IF NOT EXISTS max_concurrency integer
)sql";

// $1 id, $2 label, $3 hash of the key text, $4 users, $5 creation time, $6 requests per second,
// $7 burst, $8 most requests at once (each NULL for none).
inline constexpr pg::Statement kInsert = R"sql(
INSERT INTO api_keys (id, label, api_key_hash, permissions_users, status, created_at, rate_per_second, rate_burst,
                      max_concurrency)
VALUES ($1, $2, $3, $4, 'active', $5, $6::integer, $7::integer, $8::integer)
RETURNING id, label, permissions_users, status, created_at, last_used_at, rate_per_second, rate_burst, max_concurrency
)sql";

inline constexpr pg::Statement kList = R"sql(
SELECT id, label, permissions_users, status, created_at, last_used_at, rate_per_second, rate_burst, max_concurrency
FROM api_keys
ORDER BY created_at ASC
)sql";

// $1 id; $2 label and $3 users, each left unchanged when NULL; the rate ($5 per second, $6 burst)
// set when $4, the most requests at once ($8) when $7, NULL removing them.
inline constexpr pg::Statement kUpdate = R"sql(
UPDATE api_keys
SET label = COALESCE($2, label),
    permissions_users = COALESCE($3, permissions_users),
    rate_per_second = CASE WHEN $4::boolean THEN $5::integer ELSE rate_per_second END,
    rate_burst = CASE WHEN $4::boolean THEN $6::integer ELSE rate_burst END,
    max_concurrency = CASE WHEN $7::boolean THEN $8::integer ELSE max_concurrency END
WHERE id = $1
RETURNING id, label, permissions_users, status, created_at, last_used_at, rate_per_second, rate_burst, max_concurrency
)sql";

// $1 id.
inline constexpr pg::Statement kRevoke = R"sql(
UPDATE api_keys
SET status = 'revoked'
WHERE id = $1
RETURNING id, label, permissions_users, status, created_at, last_used_at, rate_per_second, rate_burst, max_concurrency
)sql";

// The two statements of every authenticated request, prepared. $1 hash of the key text.
inline constexpr auto kLookup = pg::Statement::prepared(R"sql(
SELECT id, label, permissions_users, status, created_at, last_used_at, rate_per_second, rate_burst, max_concurrency
FROM api_keys
WHERE api_key_hash = $1
)sql");

// $1 id, $2 time of use.
inline constexpr auto kTouch = pg::Statement::prepared("UPDATE api_keys SET last_used_at = $2 WHERE id = $1");

}  // namespace kv::access::sql
