#pragma once

// The desktop clipboard's text. Under X11 the program serves CLIPBOARD
// itself while it holds it (platform/x11/x11_clipboard.hpp); without a
// display the clipboard lives in memory. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host.hpp"

namespace tarsk::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; none when it is empty, holds no text or its
  // owner does not answer.
  virtual std::optional<std::string> read_text() = 0;
  // Replaces the content with the text, or empties the clipboard.
  virtual HostResult<void> write_text(std::optional<std::string> text) = 0;
  // A number that changes whenever the clipboard's content changes (by
  // this program or another).
  virtual std::uint64_t change_count() = 0;
};

// The clipboard of a program without a display.
class MemoryClipboard final : public Clipboard {
 public:
  std::optional<std::string> read_text() override;
  HostResult<void> write_text(std::optional<std::string> text) override;
  std::uint64_t change_count() override;

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::uint64_t changes_ = 0;
};

}  // namespace tarsk::platform
