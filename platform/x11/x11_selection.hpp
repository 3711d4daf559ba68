#pragma once

// The primary selection under X11: every change of its owner (XFixes) is
// followed by a conversion of its text (platform/x11/x11_convert.hpp). Runs
// on the calling thread until `stop_fd` becomes readable. A one-shot reader
// of any selection serves the reads that follow a click and the clipboard.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::platform::x11 {

// Who owns a selection and what it holds.
struct OwnedSelection {
  std::string text;
  std::uint64_t owner = 0;   // the owning window
  std::optional<pid_t> pid;  // of the owning client
  std::string owner_name;    // _NET_WM_NAME, else WM_NAME; empty when blank
  double pointer_x = 0;      // the pointer when the text was read
  double pointer_y = 0;
};

struct SelectionCallbacks {
  // An owner change was noticed; its read begins (one of the three below
  // follows).
  std::function<void()> reading;
  // A new owner and its text; `changed_at` is the server time of the change.
  std::function<void(OwnedSelection, std::uint32_t changed_at)> selection;
  // No owner any more (`had_owner` false), or the owner gave no text.
  std::function<void(std::uint32_t changed_at, bool had_owner)> cleared;
  // The connection to the server was lost; the watch ends.
  std::function<void(std::string)> lost;
};

// Opens the display (`DISPLAY`), asks for owner-change notices and calls
// `report` once: success, or why not ("cannot open display …", "XFixes is
// not available").
void watch_primary_selection(int stop_fd, const SelectionCallbacks& callbacks,
                             const std::function<void(std::expected<void, std::string>)>& report);

// One connection that reads selections on the calling thread.
class SelectionReader {
 public:
  // Opens `DISPLAY`; the error reads "cannot open display \"…\"".
  static std::expected<std::unique_ptr<SelectionReader>, std::string> open();
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  // The owner of the selection named `selection` ("PRIMARY", "CLIPBOARD");
  // 0 for none.
  std::uint64_t owner(std::string_view selection);
  // Its text, as the owner converts it; none when it gives none in time.
  std::optional<std::string> text(std::string_view selection,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(1),
                                  int stop_fd = -1);
  // The owner's client and name, and the pointer, as `OwnedSelection` holds
  // them (without the text).
  OwnedSelection describe_owner(std::uint64_t owner);
  // True once the connection broke; nothing works after that.
  bool lost() const { return lost_; }
  void* display() const { return display_; }

 private:
  SelectionReader() = default;
  void* display_ = nullptr;
  unsigned long requestor_ = 0;
  bool lost_ = false;
};

// The pid of the client owning `window` (_NET_WM_PID, else the X resource
// client ids), or none.
std::optional<pid_t> window_pid(void* display, std::uint64_t window);

}  // namespace tarsk::platform::x11
