/*
 * Owns an X selection on behalf of the program and hands its text to other X clients. One serving
 * thread per Server does the X work on the watch display once it runs: callers queue a Write under
 * `mutex`, wake the thread through an eventfd and wait on `written`. The thread takes the
 * selection, keeps the text in `held`, and from then on answers requests out of it until another
 * owner is announced. Reading takes `held` when there is one and otherwise goes through a separate
 * SelectionReader. `mutex` guards `writes`, `held` and the outcome of each Write.
 */
#include "platform/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <utility>

#include "base/unicode.hpp"
#include "platform/x11/x11_display.hpp"
#include "platform/x11/x11_selection.hpp"

namespace tarsk::platform::x11 {

namespace {

// Texts above this go out in INCR chunks of this size, well within any
// server's request limit.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr auto kWriteWait = std::chrono::seconds(5);

// UTF-8 as Latin-1 for the STRING target; what Latin-1 cannot hold is "?".
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each decoded code point becomes one byte: the 13 bytes of "héllo 你好" become 8, the last two
  // "?". The loop moves on only by the decoded length, so that must be above zero at every
  // position.
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = base::unicode::decode_utf8(text, at);
    at += decoded.length;
    out.push_back(decoded.code_point < 0x100 ? static_cast<char>(decoded.code_point) : '?');
  }
  return out;
}

}  // namespace

struct X11Clipboard::Server {
  // One write waiting for the serving thread.
  struct Write {
    // No text asks for the clipboard to be emptied; an empty string still takes ownership and
    // serves zero bytes.
    std::optional<std::string> text;
    bool done = false;
    HostResult<void> result;
  };
  // An INCR transfer under way to one requestor's property.
  struct Transfer {
    std::string bytes;
    std::size_t sent = 0;
    Atom type = None;
  };

  // `stop` is set before the wake so that the woken thread sees it. The join comes before the
  // display and the descriptor are closed, as the thread uses both. A Server that failed during
  // set-up has no thread to join.
  ~Server() {
    stop.store(true);
    wake();
    if (thread.joinable()) thread.join();
    if (dpy && !lost) close_watch_display(dpy);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Wakes add up in the eventfd counter, so several before one read cost the thread a single pass;
  // `take_writes` empties the whole queue anyway.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  // Serving thread ------------------------------------------------------

  void run() {
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stop.load()) {
      take_writes();
      // Events must be drained before the poll: Xlib may already have read them from the socket
      // into its own queue, where poll does not see them. XPending also flushes requests still
      // buffered.
      while (!lost && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        handle(event);
      }
      if (lost) break;
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        // Reading resets the counter; left alone, the descriptor would stay readable and the poll
        // would return at once each time.
        [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
      }
    }
    // From here on `server()` no longer returns this Server but builds a new one.
    ended.store(true);
    // Writers still waiting learn that the server is gone.
    std::lock_guard lock(mutex);
    for (auto* write : writes) {
      write->done = true;
      write->result = std::unexpected(std::string("the connection to the X server was lost"));
    }
    writes.clear();
    written.notify_all();
  }

  void take_writes() {
    std::deque<Write*> batch;
    {
      std::lock_guard lock(mutex);
      // The queue is swapped out so that the X calls below, which may wait for the server, run
      // without the lock.
      batch.swap(writes);
    }
    for (auto* write : batch) {
      HostResult<void> result;
      if (write->text) {
        XSetSelectionOwner(dpy, clipboard, window, CurrentTime);
        // Asking for the owner is a round trip: it sends the request above and shows whether it
        // took effect.
        if (XGetSelectionOwner(dpy, clipboard) != window || lost) {
          result = std::unexpected(std::string("the clipboard could not be taken"));
        }
      } else {
        // Nobody owns the clipboard afterwards: it is empty.
        XSetSelectionOwner(dpy, clipboard, None, CurrentTime);
        // No round trip follows in this branch, so the request has to be pushed out here.
        XFlush(dpy);
      }
      std::lock_guard lock(mutex);
      if (result) {
        // Also clears `held` when the write carries no text. With several writes in one batch, the
        // last one decides.
        held = write->text;
      } else {
        held.reset();
      }
      // Set under the lock the writer waits with, because the Write is a local of `write_text` and
      // goes away once that sees `done` and returns.
      write->done = true;
      write->result = std::move(result);
      written.notify_all();
    }
  }

  void handle(XEvent& event) {
    // XFixes events are numbered from a base known only at run time, so this cannot be a case of
    // the switch below.
    if (event.type == fixes_event + XFixesSelectionNotify) {
      // Another owner: what the program held is no longer the clipboard,
      // whether or not the SelectionClear has come yet.
      if (reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).owner != window) {
        std::lock_guard lock(mutex);
        held.reset();
      }
      // Counts the program's own takeovers too. It comes after the reset, so a caller that sees
      // another owner's change counted no longer gets the old text from `held`.
      changes.fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard) {
          std::lock_guard lock(mutex);
          held.reset();
        }
        break;
      case PropertyNotify:
        // Only a deletion asks for the next chunk; storing a chunk raises a PropertyNotify as
        // well, with another state.
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Obsolete clients name no property: the target stands for it.
    const Atom property = request.property == None ? request.target : request.property;
    // None tells the requestor that it was refused. It is replaced only once the data is stored,
    // and the reply goes out either way, so no requestor is left waiting.
    reply.property = None;
    std::optional<std::string> text;
    {
      std::lock_guard lock(mutex);
      text = held;
    }
    if (text && request.selection == clipboard) {
      if (request.target == targets) {
        // Format 32 data is passed to Xlib as an array of longs, whatever their width, which is
        // what Atom is.
        const Atom offered[] = {targets, utf8, XA_STRING, text_atom};
        XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 4);
        reply.property = property;
      } else if (request.target == utf8 || request.target == text_atom ||
                 request.target == XA_STRING) {
        const Atom type = request.target == XA_STRING ? XA_STRING : utf8;
        // The move empties only the local copy; `held` stays for the next request.
        std::string bytes = type == XA_STRING ? utf8_to_latin1(*text) : std::move(*text);
        send(request.requestor, property, type, std::move(bytes));
        reply.property = property;
      }
    }
    XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void send(Window requestor, Atom property, Atom type, std::string bytes) {
    if (bytes.size() <= kChunkBytes) {
      XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
      return;
    }
    // The requestor deletes the property for each next chunk.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    const long size = static_cast<long>(bytes.size());
    XChangeProperty(dpy, requestor, property, incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    // Keyed by window and property, so one requestor can have several transfers; a new one for the
    // same pair replaces the old.
    transfers[{requestor, property}] = Transfer{std::move(bytes), 0, type};
  }

  void continue_transfer(const XPropertyEvent& deleted) {
    auto found = transfers.find({deleted.window, deleted.atom});
    if (found == transfers.end()) return;
    Transfer& transfer = found->second;
    // For 700000 bytes this gives ten chunks of 65536, one of 44640 and then 0, which ends the
    // transfer.
    const std::size_t left = transfer.bytes.size() - transfer.sent;
    const std::size_t chunk = std::min(left, kChunkBytes);
    XChangeProperty(dpy, deleted.window, deleted.atom, transfer.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer.bytes.data() + transfer.sent),
                    static_cast<int>(chunk));
    transfer.sent += chunk;
    // The empty chunk after the last one ends the transfer.
    if (chunk == 0) {
      transfers.erase(found);
      XSelectInput(dpy, deleted.window, NoEventMask);
    }
    XFlush(dpy);
  }

  // Set up once --------------------------------------------------------

  bool lost = false;
  Display* dpy = nullptr;
  Window window = None;
  Atom clipboard = None, targets = None, utf8 = None, text_atom = None, incr = None;
  int fixes_event = 0;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> changes{0};
  std::map<std::pair<Window, Atom>, Transfer> transfers;  // serving thread only

  std::mutex mutex;
  std::condition_variable written;
  std::deque<Write*> writes;
  std::optional<std::string> held;  // the text while the program owns the clipboard
  std::thread thread;
};

X11Clipboard::X11Clipboard(std::string selection) : selection_(std::move(selection)) {}
X11Clipboard::~X11Clipboard() = default;

HostResult<std::shared_ptr<X11Clipboard::Server>> X11Clipboard::server() {
  std::lock_guard lock(mutex_);
  if (server_ && !server_->ended.load()) return server_;
  auto server = std::make_shared<Server>();
  // The display keeps reporting to the address of `lost`, so the Server must not move.
  auto opened = open_watch_display(&server->lost);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The Server owns the display from here, and its destructor closes it on the early returns
  // below.
  Display* dpy = opened->release();
  server->dpy = dpy;
  int fixes_error = 0;
  if (!XFixesQueryExtension(dpy, &server->fixes_event, &fixes_error)) {
    return std::unexpected(std::string("XFixes is not available"));
  }
  server->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wake_fd < 0) return std::unexpected(std::string("no event descriptor"));
  // Never mapped: it serves only as the owner's identity.
  server->window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
  server->clipboard = XInternAtom(dpy, selection_.c_str(), False);
  server->targets = XInternAtom(dpy, "TARGETS", False);
  server->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  server->text_atom = XInternAtom(dpy, "TEXT", False);
  server->incr = XInternAtom(dpy, "INCR", False);
  XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), server->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(dpy, False);
  if (server->lost) return std::unexpected(std::string("the connection to the X server was lost"));
  // A shared_ptr in the thread would keep the Server alive, and its destructor, which stops the
  // thread, would not run.
  Server* raw = server.get();
  server->thread = std::thread([raw] { raw->run(); });
  server_ = server;
  return server;
}

std::optional<std::string> X11Clipboard::read_text() {
  if (auto running = server(); running) {
    std::lock_guard lock((*running)->mutex);
    // Without a held text, or without a server, the read goes on to ask the current owner.
    if ((*running)->held) return (*running)->held;
  }
  auto reader = SelectionReader::open();
  if (!reader) return std::nullopt;
  if ((*reader)->owner(selection_) == 0) return std::nullopt;
  return (*reader)->text(selection_);
}

HostResult<void> X11Clipboard::write_text(std::optional<std::string> text) {
  auto running = server();
  if (!running) return std::unexpected(std::move(running).error());
  Server& server = **running;
  Server::Write write{std::move(text), false, {}};
  std::unique_lock lock(server.mutex);
  server.writes.push_back(&write);
  server.wake();
  if (!server.written.wait_for(lock, kWriteWait, [&] { return write.done; })) {
    std::erase(server.writes, &write);
    return std::unexpected(std::string("the clipboard did not answer in time"));
  }
  return std::move(write.result);
}

std::uint64_t X11Clipboard::change_count() {
  auto running = server();
  // The count lives in the Server, so it starts at 0 again after a broken connection.
  return running ? (*running)->changes.load() : 0;
}

}  // namespace tarsk::platform::x11
