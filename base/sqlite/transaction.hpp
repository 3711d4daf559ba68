#pragma once

#include "base/sqlite/connection.hpp"

namespace tarsk::base::sqlite {

// A transaction, rolled back on destruction unless committed.
class Transaction {
 public:
  // A write transaction: BEGIN IMMEDIATE takes the write lock at once.
  static Result<Transaction> begin_immediate(Connection& conn);
  // A read snapshot: BEGIN (deferred). With the write-ahead log, the first
  // read fixes the snapshot, and every later read of the transaction sees the
  // database as it was then, whatever other connections commit meanwhile.
  // Ending it by commit or rollback makes no difference to the data.
  static Result<Transaction> begin_read(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool active_ = true;
};

}  // namespace tarsk::base::sqlite
