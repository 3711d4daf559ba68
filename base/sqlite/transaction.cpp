#include "base/sqlite/transaction.hpp"

#include <utility>

namespace tarsk::base::sqlite {

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return Transaction(conn);
}

Result<Transaction> Transaction::begin_read(Connection& conn) {
  if (auto begun = conn.execute("BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

Result<void> Transaction::commit() {
  auto committed = conn_->execute("COMMIT");
  // On failure the transaction stays open and the destructor rolls it back.
  if (committed) active_ = false;
  return committed;
}

Result<void> Transaction::rollback() {
  active_ = false;
  // A failed statement may already have ended the transaction.
  if (!conn_->in_transaction()) return {};
  return conn_->execute("ROLLBACK");
}

}  // namespace tarsk::base::sqlite
