/*
 * Keeps one optional text and a change counter under a shared mutex; each write replaces the text
 * and raises the counter in one step, even when the text is unchanged.
 */
#include "platform/clipboard.hpp"

namespace tarsk::platform {

std::optional<std::string> MemoryClipboard::read_text() {
  std::lock_guard lock(mutex_);
  return text_;
}

HostResult<void> MemoryClipboard::write_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  ++changes_;
  return {};
}

std::uint64_t MemoryClipboard::change_count() {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace tarsk::platform
