#pragma once

// What the gateway keeps of the database between requests, so that a
// request whose key and upstreams were read before needs no database work
// and can be served on its connection's I/O thread: the gateway keys that
// passed the key check (by the SHA-256 of the presented key) and what the
// chat route reads before its provider call. Each part is good while the
// database's write generation (core::DbPool::write_generation) stays what it
// was when the part was read: any commit through the application's pool (a
// key revoked, disabled or deleted, a provider, its keys or the settings
// changed) drops everything kept, before the writing caller goes on.
//
// Readers read the generation first, then the database, and keep what they
// read under that generation; a lookup under another generation finds
// nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/types/gateway.hpp"

namespace tarsk::gateway {

struct ChatUpstreams;  // gateway/chat/chat_completions.hpp

class GatewayCache {
 public:
  // The most keys kept at once; beyond it the kept ones are dropped.
  static constexpr std::size_t kMaxKeys = 1024;

  std::optional<core::GatewayKey> key(const std::string& digest, std::uint64_t generation) const;
  void keep_key(std::string digest, core::GatewayKey key, std::uint64_t generation);

  std::shared_ptr<const ChatUpstreams> chat_upstreams(std::uint64_t generation) const;
  void keep_chat_upstreams(std::shared_ptr<const ChatUpstreams> upstreams,
                           std::uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::uint64_t keys_generation_ = 0;
  std::unordered_map<std::string, core::GatewayKey> keys_;
  std::uint64_t chat_generation_ = 0;
  std::shared_ptr<const ChatUpstreams> chat_;
};

}  // namespace tarsk::gateway
