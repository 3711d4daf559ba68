#pragma once

#include "base/sqlite/connection.hpp"

namespace tarsk::base::sqlite {

// A write transaction begun with BEGIN IMMEDIATE. Rolled back on destruction
// unless committed.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Connection& conn);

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
