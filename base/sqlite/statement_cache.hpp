#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/sqlite/statement.hpp"

namespace tarsk::base::sqlite {

class StatementCache;

// A prepared statement borrowed from a connection's cache. On destruction it
// is reset, its bindings cleared, and it goes back to the cache.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)),
        sql_(std::move(other.sql_)),
        stmt_(std::move(other.stmt_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return stmt_.get(); }

 private:
  friend class StatementCache;
  CachedStatement(StatementCache* cache, std::string sql, std::unique_ptr<Statement> stmt)
      : cache_(cache), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

  StatementCache* cache_;
  std::string sql_;
  std::unique_ptr<Statement> stmt_;
};

// Least-recently-used cache of prepared statements, keyed by SQL text. A
// statement that is lent out is not in the cache; asking for the same text
// meanwhile prepares a second one.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  // Takes the cached statement for `sql`, if any, with the cache's copy of
  // its text (left in `text`), so that a statement met again lends without
  // copying its text anew.
  std::unique_ptr<Statement> take(std::string_view sql, std::string& text);
  CachedStatement lend(std::string sql, std::unique_ptr<Statement> stmt) {
    return CachedStatement(this, std::move(sql), std::move(stmt));
  }
  void give_back(std::string sql, std::unique_ptr<Statement> stmt);
  void set_capacity(std::size_t capacity);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = std::pair<std::string, std::unique_ptr<Statement>>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace tarsk::base::sqlite
