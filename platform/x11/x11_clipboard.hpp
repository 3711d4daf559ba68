#pragma once

// CLIPBOARD under X11. Writing makes the program its owner: a serving
// thread of its own holds the text and answers every request for it
// (TARGETS, UTF8_STRING, STRING, TEXT; texts larger than one request in
// INCR chunks) until another client takes the clipboard. Reading answers the
// text held when the program owns the clipboard, and otherwise asks the
// owner on a connection of the caller's own. The change counter counts the
// owner changes the serving thread is told of (XFixes).
//
// The serving thread starts with the first call and ends with the object.
// A broken connection ends it; the next call starts it again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clipboard.hpp"

namespace tarsk::platform::x11 {

class X11Clipboard final : public Clipboard {
 public:
  // `selection`: the selection served, CLIPBOARD unless another is named
  // (the benchmark serves PRIMARY the same way).
  explicit X11Clipboard(std::string selection = "CLIPBOARD");
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::optional<std::string> read_text() override;
  HostResult<void> write_text(std::optional<std::string> text) override;
  std::uint64_t change_count() override;

 private:
  struct Server;
  // The running server, started when there is none (or it ended).
  HostResult<std::shared_ptr<Server>> server();

  std::string selection_;
  std::mutex mutex_;
  std::shared_ptr<Server> server_;
};

}  // namespace tarsk::platform::x11
