/*
 * Finds the text selected by a mouse release and sends it as one event. read_selected_text waits,
 * asks the platform for a native read, and on the first probe may turn to clipboard_copy_fallback,
 * which borrows the clipboard for a scripted Ctrl+C. Clock, sleeps, clipboard and keys all go
 * through the platform object, and a refused sleep ends the work early. SelectionReadThreads runs
 * the reads it is handed on their own threads, with the entry list and the closed flag guarded by
 * one mutex.
 */
#include "app/selection_toolbar/selection_read.hpp"

#include <pthread.h>

#include <array>

#include "app/selection_toolbar/selection_text.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {

namespace {

using base::log::log_line;
using std::chrono::milliseconds;

// Each delay counts from the end of the probe before it, so by the sleeps alone the probes begin
// at 80, 230 and 630 ms.
constexpr std::array<int, 3> kProbeDelaysMs = {80, 150, 400};
// 70 polls of 5 ms give a copy about 350 ms to arrive.
constexpr int kCopyPolls = 70;
constexpr auto kCopyPollInterval = milliseconds(5);
constexpr std::size_t kClipboardReadUnits = 1'000'001;
constexpr std::string_view kPlatformName = "linux";

// A negative span becomes 0, because the cast to unsigned would turn it into a huge number.
std::uint64_t elapsed_ms(SelectionReadPlatform& platform,
                         std::chrono::steady_clock::time_point since) {
  const auto span = std::chrono::duration_cast<milliseconds>(platform.now() - since).count();
  return span < 0 ? 0 : static_cast<std::uint64_t>(span);
}

// Polls the clipboard until its sequence differs from `sequence` and it
// holds actionable text; nothing after 70 polls.
std::optional<std::string> wait_for_copied_text(SelectionReadPlatform& platform,
                                                std::uint64_t sequence) {
  for (int poll = 0; poll < kCopyPolls; ++poll) {
    // The caller still puts the clipboard back after this early end.
    if (!platform.sleep_for(kCopyPollInterval)) return std::nullopt;
    // With the sequence unchanged the clipboard still holds the user's earlier text, which must
    // not be taken for the selection.
    if (platform.clipboard_sequence() == sequence) continue;
    auto text = platform.read_clipboard_text();
    if (!text) continue;
    // Cut first, so that the check judges exactly the text that would be returned.
    std::string copied = cut_copied_text(std::move(*text));
    if (is_actionable_text(copied)) return copied;
  }
  return std::nullopt;
}

}  // namespace

void log_native_read_skipped(std::string_view reason) {
  base::log::debug(toolbar_log::kPlatform, "{}",
                   log_line("[selection-toolbar-diagnostics] native_read_skipped",
                            {{"platform", kPlatformName}, {"reason", reason}}));
}

// Only the length goes into the record, not the text.
void log_native_text_received(std::string_view text) {
  base::log::debug(
      toolbar_log::kPlatform, "{}",
      log_line("[selection-toolbar-diagnostics] native_text_received",
               {{"platform", kPlatformName}, {"chars", toolbar_log::text_length(text)}}));
}

// Matches anywhere in the name and is case-sensitive, so the caller must pass a lower-cased name:
// "WeChat" would not match.
bool wants_clipboard_fallback(std::string_view name) {
  for (std::string_view word : {"wechat", "weixin", "wxwork", "wework", "wechatappex"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string cut_copied_text(std::string text) {
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = base::unicode::decode_utf8(text, at);
    // UTF-16 needs a surrogate pair, two units, for a code point above 0xFFFF.
    const std::size_t width = decoded.code_point > 0xFFFF ? 2 : 1;
    // Tested before the character is counted, so the cut falls between characters. At 1,000,000
    // units an "x" still fits, but an emoji would make 1,000,002 and is dropped whole.
    if (units + width > kClipboardReadUnits) {
      text.resize(at);
      break;
    }
    units += width;
    at += decoded.length;
  }
  return text;
}

std::optional<SelectionObservation> clipboard_copy_fallback(SelectionReadPlatform& platform,
                                                            pid_t pid, double x, double y) {
  // The whole text is kept for putting back, however long it is.
  std::optional<std::string> saved = platform.read_clipboard_text();
  std::optional<std::string> copied;
  // X has one way of sending the keys, so there is one attempt.
  for (int attempt = 0; attempt < 1 && !copied; ++attempt) {
    auto foreground = platform.foreground_process_id();
    if (!foreground || *foreground != pid) break;
    // Taken before the keys are sent; read afterwards, it could already include the copy, and the
    // polls would then wait for a change that had happened.
    const std::uint64_t sequence = platform.clipboard_sequence();
    // The keys go to whatever is in front, so the process is checked again just before sending.
    // With a single attempt, "continue" here ends the loop.
    foreground = platform.foreground_process_id();
    if (!foreground || *foreground != pid) continue;
    // Fewer than four accepted key events counts as no copy, and the polls are skipped.
    if (platform.send_copy_keys() < 4) continue;
    copied = wait_for_copied_text(platform, sequence);
  }
  // Reached from each exit of the loop, and after the polls are over, since putting the old text
  // back earlier would replace the copied text before it was read.
  platform.write_clipboard_text(std::move(saved));
  if (!copied || !is_actionable_text(*copied)) return std::nullopt;
  const std::string id = std::to_string(pid);
  SelectionObservation observation;
  // For pid 42 without a known executable name the source is "process:42".
  observation.source_app = platform.process_executable_name(pid).value_or("process:" + id);
  observation.source_label = "window:" + id;
  // The key is built from the text, so this has to come before the text is moved out.
  observation.element_key = clipboard_selection_key(*copied);
  observation.text = std::move(*copied);
  // The copy tells nothing of where the text stands, so a 1 by 1 rectangle at the release point
  // serves as anchor.
  observation.anchor = {x, y, 1, 1};
  observation.anchor_kind = AnchorKind::Pointer;
  return observation;
}

void read_selected_text(SelectionReadPlatform& platform, const SelectionEventSender& events,
                        const SelectionReadRequest& request) {
  const auto start = platform.now();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const int delay = kProbeDelaysMs[static_cast<std::size_t>(attempt - 1)];
    if (!platform.sleep_for(milliseconds(delay))) return;
    base::log::debug(toolbar_log::kPlatform, "{}",
                     log_line("[selection-toolbar-diagnostics] mouse_probe_attempt",
                              {{"platform", kPlatformName},
                               {"attempt", attempt},
                               {"delay_ms", delay},
                               {"elapsed_ms", elapsed_ms(platform, start)}}));
    const auto native_start = platform.now();
    NativeRead native = platform.read_at_pointer(request.x, request.y, request.pressed_at);
    // The outer value tells failure from success, the inner one text from no text. Both kinds of
    // miss go on to the fallback check below.
    if (!native) {
      base::log::debug(toolbar_log::kPlatform, "{}",
                       log_line("[selection-toolbar-diagnostics] native_read",
                                {{"platform", kPlatformName},
                                 {"trigger", "mouse"},
                                 {"outcome", "failed"},
                                 {"stage", native.error().stage},
                                 {"error_code", static_cast<std::int64_t>(native.error().code)},
                                 {"elapsed_ms", elapsed_ms(platform, native_start)}}));
    } else if (!*native) {
      base::log::debug(toolbar_log::kPlatform, "{}",
                       log_line("[selection-toolbar-diagnostics] native_read",
                                {{"platform", kPlatformName},
                                 {"trigger", "mouse"},
                                 {"outcome", "empty"},
                                 {"elapsed_ms", elapsed_ms(platform, native_start)}}));
    } else {
      base::log::debug(toolbar_log::kPlatform, "{}",
                       log_line("[selection-toolbar-diagnostics] native_read",
                                {{"platform", kPlatformName},
                                 {"trigger", "mouse"},
                                 {"outcome", "success"},
                                 {"chars", toolbar_log::text_length((*native)->text)},
                                 {"elapsed_ms", elapsed_ms(platform, native_start)}}));
      (void)events.send(SelectionEvent{std::move(**native)});
      return;
    }
    auto foreground = platform.foreground_process_id();
    if (!foreground) continue;
    auto name = platform.process_executable_name(*foreground);
    // Only the first probe may use the clipboard, so one release disturbs it at most once.
    if (!name || attempt != 1 || !wants_clipboard_fallback(*name)) continue;
    const auto fallback_start = platform.now();
    auto copied = clipboard_copy_fallback(platform, *foreground, request.x, request.y);
    if (copied) {
      base::log::debug(toolbar_log::kPlatform, "{}",
                       log_line("[selection-toolbar-diagnostics] clipboard_read",
                                {{"platform", kPlatformName},
                                 {"attempt", 1},
                                 {"outcome", "success"},
                                 {"chars", toolbar_log::text_length(copied->text)},
                                 {"elapsed_ms", elapsed_ms(platform, fallback_start)}}));
      (void)events.send(SelectionEvent{std::move(*copied)});
      return;
    }
    base::log::debug(toolbar_log::kPlatform, "{}",
                     log_line("[selection-toolbar-diagnostics] clipboard_read",
                              {{"platform", kPlatformName},
                               {"attempt", 1},
                               {"outcome", "empty"},
                               {"elapsed_ms", elapsed_ms(platform, fallback_start)}}));
  }
  // A refused sleep returns before this point, so the record means that all three probes ran
  // without sending an event.
  base::log::debug(toolbar_log::kPlatform, "{}",
                   log_line("[selection-toolbar-diagnostics] mouse_probe_exhausted",
                            {{"platform", kPlatformName},
                             {"attempts", 3},
                             {"elapsed_ms", elapsed_ms(platform, start)}}));
}

// ---------------------------------------------------------------- threads

SelectionReadThreads::~SelectionReadThreads() { stop_all(); }

void SelectionReadThreads::stop_all() {
  std::vector<Entry> entries;
  {
    // Closing and emptying the list under one lock means no start can add an entry in between. The
    // joins happen after the lock is released, so running() need not wait for them. A second call
    // finds an empty list.
    std::lock_guard lock(mutex_);
    closed_ = true;
    entries.swap(entries_);
  }
  // All reads are asked to stop before the first join, so they wind down side by side and not one
  // after another.
  for (auto& entry : entries) entry.thread.request_stop();
  entries.clear();  // joins
}

// The caller must hold mutex_. Erasing an entry joins its thread, which is brief because the flag
// is the last thing the thread sets.
void SelectionReadThreads::reap_locked() {
  std::erase_if(entries_, [](Entry& entry) { return entry.done->load(); });
}

bool SelectionReadThreads::start(std::function<void(std::stop_token)> read) {
  std::lock_guard lock(mutex_);
  reap_locked();
  if (closed_ || entries_.size() >= limit_) return false;
  // The flag lives on the heap, shared by entry and thread, so it stays put when the vector moves
  // its entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([read = std::move(read), done](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "selection-read");
      try {
        read(std::move(stop));
      } catch (...) {
        // A read that fails sends nothing.
      }
      // Set after a normal end and after a caught exception alike; otherwise a failed read would
      // hold its slot until stop_all.
      done->store(true);
    });
    entries_.push_back({std::move(done), std::move(thread)});
  } catch (const std::system_error&) {
    // std::jthread throws this when the system cannot create a thread; the caller sees the same
    // false as at the limit.
    return false;
  }
  return true;
}

std::size_t SelectionReadThreads::running() {
  std::lock_guard lock(mutex_);
  reap_locked();
  return entries_.size();
}

}  // namespace tarsk::app
