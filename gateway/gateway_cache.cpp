/*
 * Keeps gateway keys and chat upstreams under a mutex, each part tagged with the write generation
 * it was read at; lookups need an exact match, and stores from an older generation are ignored.
 */
#include "gateway/gateway_cache.hpp"

#include <utility>

namespace tarsk::gateway {

std::optional<core::GatewayKey> GatewayCache::key(const std::string& digest,
                                                  std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation != keys_generation_) return std::nullopt;
  auto found = keys_.find(digest);
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

void GatewayCache::keep_key(std::string digest, core::GatewayKey key, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation < keys_generation_) return;  // read before a newer write
  // One generation tags the whole map, so a newer one empties it. A full map is emptied too: with
  // 1024 keys kept, the next store leaves just one.
  if (generation != keys_generation_ || keys_.size() >= kMaxKeys) {
    keys_.clear();
    keys_generation_ = generation;
  }
  keys_.insert_or_assign(std::move(digest), std::move(key));
}

std::shared_ptr<const ChatUpstreams> GatewayCache::chat_upstreams(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation != chat_generation_) return nullptr;
  return chat_;
}

void GatewayCache::keep_chat_upstreams(std::shared_ptr<const ChatUpstreams> upstreams,
                                       std::uint64_t generation) {
  // Outlives the lock, so a last reference is released after unlocking.
  std::shared_ptr<const ChatUpstreams> dropped;
  {
    std::lock_guard lock(mutex_);
    if (generation < chat_generation_) return;
    dropped = std::exchange(chat_, std::move(upstreams));
    chat_generation_ = generation;
  }
}

}  // namespace tarsk::gateway
