#pragma once

// What the chat-history import benchmarks share: a fresh database and the
// floor every import sits on, the same conversation and message rows
// written by prepared INSERT statements in one transaction (no reading, no
// conversion, no files).

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/sqlite/transaction.hpp"
#include "core/db.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::bench {

inline core::DbPool fresh_import_database(const testing::TempDir& dir) {
  auto pool = core::open_database((dir / "tarsk.db").string());
  if (!pool) std::abort();
  return std::move(*pool);
}

// `conversations` conversations of `messages_per` messages each.
inline void bulk_insert_conversations(const core::DbPool& pool, int conversations,
                                      int messages_per) {
  auto lease = pool.acquire();
  if (!lease) std::abort();
  auto& conn = **lease;
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  auto conversation = conn.prepare(
      "INSERT INTO conversations (id, title, model_id, provider_id, message_count, created_at, "
      "updated_at) VALUES (?1, ?2, 'm', 'p', ?3, ?4, ?4)");
  auto message = conn.prepare(
      "INSERT INTO messages (id, conversation_id, role, content, provider_id, model_id, "
      "attachments, created_at, parent_message_id, version_index, is_active, status) VALUES "
      "(?1, ?2, ?3, ?4, 'p', 'm', '[]', ?5, ?6, 0, 1, 'complete')");
  if (!tx || !conversation || !message) std::abort();
  for (int c = 0; c < conversations; ++c) {
    const std::string id = fmt::format("b{:05}", c);
    if (!conversation->bind_all(id, fmt::format("Chat {}", c), messages_per,
                                std::int64_t{1700000000} + c))
      std::abort();
    if (!conversation->run()) std::abort();
    conversation->reset();
    std::optional<std::string> parent;
    for (int m = 0; m < messages_per; ++m) {
      const std::string mid = id + "-" + std::to_string(m);
      if (!message->bind_all(mid, id, m == 0 ? "user" : "assistant",
                             fmt::format("text {} of conversation {}", m, c),
                             std::int64_t{1700000000} + m, parent) ||
          !message->run())
        std::abort();
      message->reset();
      parent = mid;
    }
  }
  if (!tx->commit()) std::abort();
}

}  // namespace tarsk::bench
