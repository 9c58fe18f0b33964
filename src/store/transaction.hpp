// A deferred transaction that rolls back unless it was committed, so a failed multi-statement
// write leaves the tables as they were.
#pragma once

#include <sqlite3.h>

#include <utility>

#include "base/result.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "store/statement.hpp"

namespace vm {

class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db) {
    if (auto begun = execute(db, "BEGIN DEFERRED"); !begun) return std::move(begun).take_error();
    return Transaction(db);
  }

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // A failed COMMIT keeps the transaction open, so the destructor still rolls it back.
  Result<void> commit() {
    auto committed = execute(db_, "COMMIT");
    if (committed) db_ = nullptr;
    return committed;
  }

  ~Transaction() {
    // The write failed already; a failing ROLLBACK has nothing left to add to that error.
    if (db_ && !sqlite3_get_autocommit(db_)) (void)execute(db_, "ROLLBACK");
  }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Runs `write(connection)` in one transaction on a connection of its own; the writes stay only
// when all of them succeeded and the commit did too.
template <typename F>
Result<void> write_in_transaction(const DbState& db, F&& write) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  auto transaction = Transaction::begin(connection->get());
  if (!transaction) return std::move(transaction).take_error();
  if (auto written = std::forward<F>(write)(connection->get()); !written) return written;
  return transaction->commit();
}

}  // namespace vm
