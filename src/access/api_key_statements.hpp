#pragma once
// The statements on the api_keys table, as they are sent. Records come back as the six columns
// id, label, permissions_users, status, created_at, last_used_at, in this order.
#include "pg/statement.hpp"

namespace kv::access::sql {

// Creates the table when it is missing; an existing one is left as it is.
inline constexpr pg::Statement kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (
  id text PRIMARY KEY,
  label text NOT NULL,
  api_key_hash text NOT NULL UNIQUE,
  permissions_users text[] NOT NULL,
  status text NOT NULL,
  created_at timestamptz NOT NULL,
  last_used_at timestamptz
);
)sql";

// $1 id, $2 label, $3 hash of the key text, $4 users, $5 creation time.
inline constexpr pg::Statement kInsert = R"sql(
INSERT INTO api_keys (id, label, api_key_hash, permissions_users, status, created_at)
VALUES ($1, $2, $3, $4, 'active', $5)
RETURNING id, label, permissions_users, status, created_at, last_used_at
)sql";

inline constexpr pg::Statement kList = R"sql(
SELECT id, label, permissions_users, status, created_at, last_used_at
FROM api_keys
ORDER BY created_at ASC
)sql";

// $1 id; $2 label and $3 users, each left unchanged when NULL.
inline constexpr pg::Statement kUpdate = R"sql(
UPDATE api_keys
SET label = COALESCE($2, label),
    permissions_users = COALESCE($3, permissions_users)
WHERE id = $1
RETURNING id, label, permissions_users, status, created_at, last_used_at
)sql";

// $1 id.
inline constexpr pg::Statement kRevoke = R"sql(
UPDATE api_keys
SET status = 'revoked'
WHERE id = $1
RETURNING id, label, permissions_users, status, created_at, last_used_at
)sql";

// The two statements of every authenticated request, prepared. $1 hash of the key text.
inline constexpr auto kLookup = pg::Statement::prepared(R"sql(
SELECT id, label, permissions_users, status, created_at, last_used_at
FROM api_keys
WHERE api_key_hash = $1
)sql");

// $1 id, $2 time of use.
inline constexpr auto kTouch = pg::Statement::prepared("UPDATE api_keys SET last_used_at = $2 WHERE id = $1");

}  // namespace kv::access::sql
