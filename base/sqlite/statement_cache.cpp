/*
 * Keeps idle prepared statements in a list ordered by last return, with an index by SQL text; take
 * removes an entry, and CachedStatement's destructor puts it back at the front.
 */
#include "base/sqlite/statement_cache.hpp"

namespace tarsk::base::sqlite {

CachedStatement::~CachedStatement() {
  if (cache_ != nullptr && stmt_) {
    // A statement left mid-row would hold its read transaction open while idle.
    stmt_->reset();
    cache_->give_back(std::move(sql_), std::move(stmt_));
  }
}

std::unique_ptr<Statement> StatementCache::take(std::string_view sql, std::string& text) {
  auto found = index_.find(sql);
  if (found == index_.end()) return nullptr;
  auto entry = found->second;
  // The key is a view of the entry's text, so it goes before that text is moved out.
  index_.erase(found);
  auto stmt = std::move(entry->second);
  text = std::move(entry->first);
  entries_.erase(entry);
  return stmt;
}

void StatementCache::give_back(std::string sql, std::unique_ptr<Statement> stmt) {
  if (capacity_ == 0 || index_.contains(sql)) return;  // the extra copy is finalized
  entries_.emplace_front(std::move(sql), std::move(stmt));
  index_.emplace(entries_.front().first, entries_.begin());
  set_capacity(capacity_);
}

void StatementCache::set_capacity(std::size_t capacity) {
  capacity_ = capacity;
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

void StatementCache::clear() {
  index_.clear();
  entries_.clear();
}

}  // namespace tarsk::base::sqlite
