/*
 * Sends a session's statements to its Database and shapes the rows that come back into what each
 * call promises. Single statements are wrapped as a list of one step, so they share the path of
 * multi-step transactions. An explicit transaction bypasses that path and goes straight to the
 * primary, so it takes its key's share and records its write here.
 */
#include "db/session.hpp"

#include "db/database.hpp"
#include "pg/errors.hpp"
#include "pg/pool_metrics.hpp"

namespace kv::db {

namespace asio = boost::asio;

namespace {

std::vector<pg::Pool::Step> one(pg::Statement sql, std::vector<pg::Param> params) {
  std::vector<pg::Pool::Step> steps;
  steps.push_back(pg::Pool::Step{sql, std::move(params)});
  return steps;
}

}  // namespace

asio::awaitable<Result<pg::Rows>> Session::query(pg::Statement sql, std::vector<pg::Param> params) {
  co_return co_await database_.run(*this, one(sql, std::move(params)));
}

asio::awaitable<Result<pg::Row>> Session::queryRow(pg::Statement sql, std::vector<pg::Param> params) {
  auto rows = co_await database_.run(*this, one(sql, std::move(params)));
  if (!rows) co_return fail(rows.error());
  // No row is an error, but several are not: the first is returned and the rest are dropped.
  if (rows->empty()) co_return fail(pg::noRowsError());
  co_return (*rows)[0];
}

asio::awaitable<Result<void>> Session::exec(pg::Statement sql, std::vector<pg::Param> params) {
  auto rows = co_await database_.run(*this, one(sql, std::move(params)));
  if (!rows) co_return fail(rows.error());
  co_return Result<void>();
}

asio::awaitable<Result<pg::Rows>> Session::queryInTransaction(std::vector<pg::Pool::Step> steps) {
  co_return co_await database_.run(*this, std::move(steps));
}

asio::awaitable<Result<pg::Transaction>> Session::begin() {
  std::shared_ptr<pg::FairShare::Permit> permit;  // held by the transaction until it ends
  if (!key_.empty()) {
    // The share is entered before the pool is asked for a transaction, so a refused key never
    // reaches the pool. If begin then fails, returning releases the permit.
    auto entered = co_await database_.primaryShare_->enter(key_);
    if (!entered) {
      pg::PoolMetrics::countFailure(entered.error());
      co_return fail(entered.error());
    }
    permit = std::make_shared<pg::FairShare::Permit>(std::move(*entered));
  }
  auto transaction = co_await database_.primary()->begin();
  if (!transaction) co_return fail(transaction.error());
  transaction->holdUntilEnd(std::move(permit));
  // Only a commit marks the session as having written. The callback keeps a pointer to this
  // session, which must therefore outlive the transaction.
  transaction->onCommit([this] { wrote_ = true; });
  co_return transaction;
}

}  // namespace kv::db
