#pragma once

// The read that follows each release of the left button: three probes,
// 80, 150 and 400 ms apart, each a native read at the pointer; for chat
// clients that expose no selection (WeChat, WeCom) the first probe also
// copies the selection through the clipboard (Ctrl+C) and puts the user's
// clipboard text back afterwards. At most one selection event is sent; the
// diagnostics records say what each step found.
//
// The desktop is reached through `SelectionReadPlatform`, so that the
// probes run the same over X11 and over a scripted desktop in tests.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/selection_toolbar/selection_events.hpp"

namespace tarsk::app {

// What a native read at the pointer reports when it fails: the stage
// ("uia_init", "element_at_pointer", "selection") and a code.
struct NativeReadFailure {
  std::string stage;
  std::int32_t code = 0;
};
using NativeRead = std::expected<std::optional<SelectionObservation>, NativeReadFailure>;

class SelectionReadPlatform {
 public:
  virtual ~SelectionReadPlatform() = default;
  // The selection under the pointer made by the click that went down at
  // `pressed_at` (server time), or nothing.
  virtual NativeRead read_at_pointer(double x, double y, std::uint32_t pressed_at) = 0;
  virtual std::optional<pid_t> foreground_process_id() = 0;
  // The lower-cased file name of the process's executable.
  virtual std::optional<std::string> process_executable_name(pid_t pid) = 0;
  virtual std::optional<std::string> read_clipboard_text() = 0;
  virtual void write_clipboard_text(std::optional<std::string> text) = 0;
  virtual std::uint64_t clipboard_sequence() = 0;
  // Ctrl down, C down, C up, Ctrl up; how many of the four went through.
  virtual int send_copy_keys() = 0;
  // False when the read must end now (the program stops).
  virtual bool sleep_for(std::chrono::milliseconds span) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

struct SelectionReadRequest {
  double x = 0;
  double y = 0;
  std::uint32_t pressed_at = 0;
};

// The whole read of one release.
void read_selected_text(SelectionReadPlatform& platform, const SelectionEventSender& events,
                        const SelectionReadRequest& request);

// Ctrl+C into the foreground window of process `pid`, the copied text read
// and the clipboard's previous text put back; an observation anchored at
// the release point when the copy gave actionable text.
std::optional<SelectionObservation> clipboard_copy_fallback(SelectionReadPlatform& platform,
                                                            pid_t pid, double x, double y);

// Whether an executable's (lower-cased) name is one of the chat clients the
// clipboard fallback is for: it holds "wechat", "weixin", "wxwork",
// "wework" or "wechatappex".
bool wants_clipboard_fallback(std::string_view executable_name);

// A clipboard text as a copied selection: up to its first NUL and at most
// 1,000,001 UTF-16 code units.
std::string cut_copied_text(std::string text);

// The diagnostics of a native read that found nothing usable, and of the
// text it received.
void log_native_read_skipped(std::string_view reason);
void log_native_text_received(std::string_view text);

// The read threads: one per release, each ending by itself within about two
// seconds. Starting reaps the finished ones; at most `limit` run at once
// (a release beyond that is not read). The destructor stops every read and
// joins it.
class SelectionReadThreads {
 public:
  explicit SelectionReadThreads(std::size_t limit = 32) : limit_(limit) {}
  ~SelectionReadThreads();
  SelectionReadThreads(const SelectionReadThreads&) = delete;
  SelectionReadThreads& operator=(const SelectionReadThreads&) = delete;

  // False when the read was not started.
  bool start(std::function<void(std::stop_token)> read);
  std::size_t running();
  // Stops every read and joins it; later starts are refused.
  void stop_all();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reap_locked();

  std::size_t limit_;
  bool closed_ = false;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tarsk::app
