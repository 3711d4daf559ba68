#pragma once

// Reading the text of an X selection (PRIMARY, CLIPBOARD) from its owner:
// the conversion asks for UTF8_STRING, then STRING (Latin-1, turned into
// UTF-8); a large text arrives in INCR chunks. The owner's silence for the
// time limit (between two answers) counts as no text. Runs on the calling
// thread over its own connection; events that are not the conversion's
// stay queued for the caller.

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tarsk::platform::x11 {

// Xlib's window ids, not the shell's window interface (platform/host.hpp).
using Window = ::Window;

struct ConvertOptions {
  // The longest wait for one answer of the owner.
  std::chrono::milliseconds timeout = std::chrono::seconds(1);
  // Readable: give up at once (no text). -1: none.
  int stop_fd = -1;
  // A text longer than this is abandoned (no text): one owner must not
  // make the program hold more.
  std::size_t max_bytes = std::size_t{64} << 20;
  // Set when the connection to the server broke.
  const bool* lost = nullptr;
};

// `requestor` is a window of this connection that selects
// PropertyChangeMask; `property` receives the text (and is deleted).
std::optional<std::string> convert_selection_text(Display* dpy, Atom selection, Window requestor,
                                                  Atom property, const ConvertOptions& options);

// The window's name: _NET_WM_NAME, else WM_NAME, when it holds a character
// that is not white space (kept untrimmed); empty otherwise.
std::string window_name(Display* dpy, Window window);

// A window property's bytes (32-bit items as `long`s, as Xlib hands them
// out); none when it is missing or cannot be read.
struct PropertyValue {
  Atom type = None;
  int format = 0;
  std::string bytes;
};
std::optional<PropertyValue> read_property(Display* dpy, Window window, Atom property, bool remove);

// Latin-1 bytes (the STRING target) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace tarsk::platform::x11
