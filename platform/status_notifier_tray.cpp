/*
 * Shows a tray icon with a menu by exporting two D-Bus objects on the session bus, the item and
 * its menu, and announcing them to the desktop's tray watcher. One thread serves the bus: public
 * calls that change the icon are queued to it and wait for the result, while the panel's requests
 * arrive there as sd-bus callbacks that read the same item state without a lock. Clicks travel the
 * other way, from a callback to the main loop, where the handlers run. A mutex guards only what
 * other threads touch directly: the task queue, the handlers and the current icon id.
 */
#include "platform/status_notifier_tray.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/image/png_writer.hpp"
#include "base/log.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::platform {

namespace {

constexpr std::string_view kTrayTarget = "tarsk_lib::tray";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr std::string_view kTrayUnavailable = "system tray is unavailable";

// sd-bus reports failures as negative errno values, so the sign is turned before the lookup: -2
// gives the text for ENOENT.
std::string errno_text(int negative) { return std::strerror(-negative); }

// In a dbusmenu label a single underscore marks the access key and is not shown. Doubling it keeps
// it visible: "save_as" becomes "save__as".
std::string escape_mnemonics(std::string_view label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// One property of a dbusmenu item: its name and how to write its value.
struct MenuProperty {
  const char* name;
  // Appends the complete variant, type included, since both the property dictionary and
  // GetProperty need the value in that form. Returns a negative errno value on failure.
  std::function<int(sd_bus_message*)> write;
};

}  // namespace

// Owns the bus connection, its thread and the exported item. Its address is handed to sd-bus as
// callback data, so it must stay in place while any slot is registered; the host therefore keeps
// it behind a unique_ptr.
struct StatusNotifierTrayHost::Impl {
  sd_bus* bus = nullptr;
  MainLoop* loop = nullptr;
  // An eventfd that interrupts the bus thread's poll when a task is queued or a stop is asked for.
  int wake_fd = -1;
  std::string name;  // the item's bus name

  std::mutex mutex;  // tasks, handlers, the id below
  std::deque<std::function<void()>> tasks;
  IconEventHandler icon_handler;
  MenuHandler menu_handler;
  // A copy of the exported item's id, kept apart so that `has_icon` can answer from any thread
  // without a trip to the bus thread.
  std::optional<std::string> icon_id;

  // Bus thread only.
  struct Item {
    TrayIconConfig config;
    // Runs parallel to `config.menu`: the same length and order, empty where an entry has no
    // picture or could not be encoded.
    std::vector<std::optional<std::string>> icon_png;  // per menu item
    // The layout version told to the panel. It starts at 1 and goes up with each `set_menu`.
    std::uint32_t revision = 1;
    // Each slot keeps one object registered on the bus; releasing it withdraws the object.
    sd_bus_slot* item_slot = nullptr;
    sd_bus_slot* menu_slot = nullptr;
  };
  std::optional<Item> item;
  sd_bus_slot* watcher_match = nullptr;

  // Lets `on_bus` recognise a call that already comes from the bus thread.
  std::thread::id bus_thread;
  std::jthread thread;

  // The thread is stopped first, because the steps after it use the bus from the destroying
  // thread. The slots are then released before the connection they belong to, and the eventfd goes
  // last. Also runs for a half-built object when `connect` fails, hence the checks.
  ~Impl() {
    if (thread.joinable()) {
      thread.request_stop();
      // The stop request alone does not interrupt the poll; without this the join could wait for
      // the poll's timeout.
      wake();
      thread.join();
    }
    drop_item();
    if (watcher_match) sd_bus_slot_unref(watcher_match);
    if (bus) sd_bus_flush_close_unref(bus);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Adds to the eventfd's counter, so a wake sent before the thread starts polling is not lost.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Runs `work` on the bus thread and waits for its value.
  template <typename R>
  R on_bus(std::function<R()> work) {
    // Queueing from the bus thread itself would deadlock: it would wait for a task that only it
    // can run.
    if (std::this_thread::get_id() == bus_thread) return work();
    std::packaged_task<R()> task(std::move(work));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex);
      // std::function needs a copyable callable and a packaged_task can only be moved, so a shared
      // pointer carries it.
      tasks.emplace_back(
          [t = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*t)(); });
    }
    wake();
    // An exception thrown by the work is rethrown here, in the caller.
    return done.get();
  }

  // Each round runs the queued tasks, lets sd-bus handle what has arrived, then sleeps until the
  // bus or the eventfd has something or the timeout ends. All sd-bus callbacks run inside this
  // loop.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        // The tasks are taken out in one go and run without the lock, since some of them lock the
        // mutex themselves: `drop_item` does, to clear the id.
        now.swap(tasks);
      }
      for (auto& task : now) task();
      int r = 0;
      // A positive result means progress was made and more may be waiting. Sleeping before it
      // reaches 0 could leave messages that sd-bus has already read into its own buffer.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        base::log::warn(kTrayTarget, "Session bus connection failed: {}", errno_text(r));
      }
      pollfd fds[2] = {
          {sd_bus_get_fd(bus), static_cast<short>(std::max(sd_bus_get_events(bus), 0)), 0},
          {wake_fd, POLLIN, 0}};
      std::uint64_t usec = 0;
      int timeout = 1000;
      // The deadline is an absolute CLOCK_MONOTONIC time in microseconds; UINT64_MAX means there
      // is none, and the one-second default stays.
      if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
        timespec now_ts{};
        clock_gettime(CLOCK_MONOTONIC, &now_ts);
        const std::uint64_t now_usec = now_ts.tv_sec * 1'000'000ull + now_ts.tv_nsec / 1000;
        // Rounded up so that the poll does not end just short of the deadline: 2500 µs left gives
        // 2500 / 1000 + 1 = 3 ms. A deadline already past gives 0, and one far off is capped at
        // 1000 ms.
        timeout =
            usec <= now_usec
                ? 0
                : static_cast<int>(std::min<std::uint64_t>((usec - now_usec) / 1000 + 1, 1000));
      }
      // `poll` skips a negative descriptor. A broken one would be reported as ready at once and
      // turn the loop into a busy spin.
      if (r < 0) fds[0].fd = -1;  // a broken connection only waits for work
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        // Reading resets the counter to zero, so several wakes collapse into one round. That loses
        // nothing, as a round takes the whole queue.
        std::uint64_t value = 0;
        (void)!::read(wake_fd, &value, sizeof value);
      }
    }
  }

  // The handler is copied under the lock and called outside it, so it may replace the handlers
  // itself without a deadlock. With no handler set, the event is dropped.
  void post_icon_event(TrayIconEvent event) {
    IconEventHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = icon_handler;
    }
    if (!handler) return;
    if (loop && loop->post([handler, event] { handler(event); })) return;
    // Without a main loop the handler runs right here, on the bus thread. With a loop that has
    // stopped, the event is dropped.
    if (!loop) handler(event);
  }

  // Delivers the entry's own string id, by the same rules as `post_icon_event`.
  void post_menu_event(std::string id) {
    MenuHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = menu_handler;
    }
    if (!handler) return;
    if (loop && loop->post([handler, id] { handler(id); })) return;
    if (!loop) handler(id);
  }

  // Sent without waiting, so that the bus thread stays free to answer the watcher or panel when it
  // reads the item's properties. A refusal is therefore only logged, and `create_icon` has
  // returned success by then.
  void register_with_watcher() {
    const int r = sd_bus_call_method_async(
        bus, nullptr, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        [](sd_bus_message* reply, void*, sd_bus_error*) -> int {
          if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            base::log::warn(kTrayTarget, "The tray watcher refused the icon: {}",
                            error->message ? error->message : error->name);
          }
          return 0;
        },
        nullptr, "s", name.c_str());
    if (r < 0) base::log::warn(kTrayTarget, "Could not register the tray icon: {}", errno_text(r));
  }

  // Asks the bus daemon whether anyone owns the watcher's name. False with `error` left empty
  // means that no watcher is running; false with a text means that the question itself failed.
  bool watcher_present(std::string& error) {
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &failure, &reply, "s", kWatcher);
    int owned = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    // The daemon's message is preferred, and it must be copied before the error is freed below.
    if (r < 0) error = failure.message ? failure.message : errno_text(r);
    sd_bus_error_free(&failure);
    sd_bus_message_unref(reply);
    return r >= 0 && owned != 0;
  }

  // Withdraws both objects, gives the bus name back and forgets the item; does nothing when there
  // is none. It also undoes a `create_icon` that failed halfway, so either slot may still be null.
  void drop_item() {
    if (!item) return;
    if (item->item_slot) sd_bus_slot_unref(item->item_slot);
    if (item->menu_slot) sd_bus_slot_unref(item->menu_slot);
    // The result is ignored: after a failed export the name may never have been acquired.
    if (bus) (void)sd_bus_release_name(bus, name.c_str());
    item.reset();
    std::lock_guard lock(mutex);
    icon_id.reset();
  }

  // Needs an existing item. Pictures are encoded to PNG once here rather than at each request for
  // the menu, and the list and its encoded pictures are replaced together so that they stay in
  // step.
  void set_menu_items(std::vector<TrayMenuItem> menu) {
    item->icon_png.clear();
    for (const TrayMenuItem& entry : menu) {
      std::optional<std::string> png;
      if (entry.icon) {
        auto encoded =
            base::image::encode_png(entry.icon->pixels, entry.icon->width, entry.icon->height, 4,
                                    {base::image::PngCompression::Fast});
        if (encoded) png = std::string(encoded->begin(), encoded->end());
      }
      // Pushed even when empty, otherwise the pictures after it would move to the wrong entries.
      item->icon_png.push_back(std::move(png));
    }
    item->config.menu = std::move(menu);
  }

  // ---- the item's properties

  int write_pixmap(sd_bus_message* m, const RgbaImage& picture) {
    // The outer array is always written. A picture that is empty, or whose data does not match its
    // size, leaves it with no elements, which stands for "no picture".
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    if (r < 0) return r;
    // Four bytes a pixel: a 22 × 22 picture must hold exactly 1936 bytes.
    if (picture.width > 0 && picture.height > 0 &&
        picture.pixels.size() == std::size_t{picture.width} * picture.height * 4) {
      std::string argb(picture.pixels.size(), '\0');
      // Turns RGBA into the ARGB byte order that the tray protocol expects, by moving alpha to the
      // front: the bytes 10, 20, 30, 255 become 255, 10, 20, 30.
      for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
        argb[i] = static_cast<char>(picture.pixels[i + 3]);
        argb[i + 1] = static_cast<char>(picture.pixels[i]);
        argb[i + 2] = static_cast<char>(picture.pixels[i + 1]);
        argb[i + 3] = static_cast<char>(picture.pixels[i + 2]);
      }
      if ((r = sd_bus_message_open_container(m, 'r', "iiay")) < 0) return r;
      if ((r = sd_bus_message_append(m, "ii", static_cast<int>(picture.width),
                                     static_cast<int>(picture.height))) < 0) {
        return r;
      }
      if ((r = sd_bus_message_append_array(m, 'y', argb.data(), argb.size())) < 0) return r;
      if ((r = sd_bus_message_close_container(m)) < 0) return r;
    }
    return sd_bus_message_close_container(m);
  }

  // Appends one value whose type must match the property's signature in `kItemVtable`. A new
  // property that is not a string needs a branch here, because names without one get an empty
  // string. Reads the item, so the caller checks that it exists.
  int write_item_property(std::string_view property, sd_bus_message* m) {
    const TrayIconConfig& config = item->config;
    if (property == "Category") return sd_bus_message_append(m, "s", "ApplicationStatus");
    if (property == "Id") return sd_bus_message_append(m, "s", config.id.c_str());
    // The title and the tooltip share one text, which is why `set_tooltip` announces both as
    // changed.
    if (property == "Title") return sd_bus_message_append(m, "s", config.tooltip.c_str());
    if (property == "Status") return sd_bus_message_append(m, "s", "Active");
    if (property == "WindowId") return sd_bus_message_append(m, "i", 0);
    if (property == "IconPixmap") return write_pixmap(m, config.picture);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
      return write_pixmap(m, RgbaImage{});
    }
    if (property == "ToolTip") {
      // The four fields in order: icon name, icon pictures, title, body. Only the title is filled.
      int r = sd_bus_message_open_container(m, 'r', "sa(iiay)ss");
      if (r < 0) return r;
      if ((r = sd_bus_message_append(m, "s", "")) < 0) return r;
      if ((r = write_pixmap(m, RgbaImage{})) < 0) return r;
      if ((r = sd_bus_message_append(m, "ss", config.tooltip.c_str(), "")) < 0) return r;
      return sd_bus_message_close_container(m);
    }
    if (property == "ItemIsMenu") return sd_bus_message_append(m, "b", 0);
    if (property == "Menu") return sd_bus_message_append(m, "o", kMenuPath);
    // IconName, IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName.
    return sd_bus_message_append(m, "s", "");
  }

  // ---- the menu

  std::vector<MenuProperty> menu_properties(std::size_t index) {
    // Node 0 is the root and node n is the menu entry n - 1, so `index` must have passed
    // `valid_node`. Mostly values that differ from the protocol's defaults are listed: "enabled",
    // for one, appears only when it is false.
    std::vector<MenuProperty> out;
    if (index == 0) {
      out.push_back({"children-display", [](sd_bus_message* m) {
                       return sd_bus_message_append(m, "v", "s", "submenu");
                     }});
      return out;
    }
    const TrayMenuItem& entry = item->config.menu[index - 1];
    if (entry.kind == TrayMenuItemKind::Separator) {
      out.push_back({"type", [](sd_bus_message* m) {
                       return sd_bus_message_append(m, "v", "s", "separator");
                     }});
      return out;
    }
    // The texts and flags are captured by value, so the writers do not refer back to the menu
    // entry.
    out.push_back({"label", [label = escape_mnemonics(entry.text)](sd_bus_message* m) {
                     return sd_bus_message_append(m, "v", "s", label.c_str());
                   }});
    if (!entry.enabled) {
      out.push_back(
          {"enabled", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "b", 0); }});
    }
    if (entry.kind == TrayMenuItemKind::Check) {
      out.push_back({"toggle-type", [](sd_bus_message* m) {
                       return sd_bus_message_append(m, "v", "s", "checkmark");
                     }});
      out.push_back({"toggle-state", [checked = entry.checked](sd_bus_message* m) {
                       return sd_bus_message_append(m, "v", "i", checked ? 1 : 0);
                     }});
    }
    if (const auto& png = item->icon_png[index - 1]) {
      out.push_back({"icon-data", [data = *png](sd_bus_message* m) {
                       // Built by hand as a variant holding a byte array, since the PNG data may
                       // contain zero bytes and cannot go through a C string.
                       int r = sd_bus_message_open_container(m, 'v', "ay");
                       if (r < 0) return r;
                       if ((r = sd_bus_message_append_array(m, 'y', data.data(), data.size())) <
                           0) {
                         return r;
                       }
                       return sd_bus_message_close_container(m);
                     }});
    }
    return out;
  }

  int write_properties(sd_bus_message* m, std::size_t index,
                       const std::vector<std::string>& names) {
    // Writes the dictionary of one node's properties. An empty `names` asks for all of them;
    // otherwise those not named are skipped, and names the node does not have are passed over.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    for (const MenuProperty& property : menu_properties(index)) {
      if (!names.empty() && std::find(names.begin(), names.end(), property.name) == names.end()) {
        continue;
      }
      if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
      if ((r = sd_bus_message_append(m, "s", property.name)) < 0) return r;
      // The writer adds the variant, which completes the "sv" entry opened above.
      if ((r = property.write(m)) < 0) return r;
      if ((r = sd_bus_message_close_container(m)) < 0) return r;
    }
    return sd_bus_message_close_container(m);
  }

  // One node "(ia{sv}av)": the root holds every item as a child.
  int write_node(sd_bus_message* m, std::size_t index, const std::vector<std::string>& names,
                 bool children) {
    // The three fields are the node's id, its properties and its children. The child array is
    // opened and closed even for a leaf, because the signature requires it.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "i", static_cast<int>(index))) < 0) return r;
    if ((r = write_properties(m, index, names)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
    if (index == 0 && children) {
      // Each child is wrapped in a variant and written by this same function. The menu has one
      // level, so the recursion goes no deeper than these entries.
      for (std::size_t i = 1; i <= item->config.menu.size(); ++i) {
        if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
        if ((r = write_node(m, i, names, false)) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
      }
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
  }

  // Every id from the panel passes through here before it is used as an index. With three entries,
  // 0 to 3 are valid, 0 being the root. The sign is checked before the cast, which would turn -1
  // into a huge number; without an item no id is valid.
  bool valid_node(int id) const {
    return item && id >= 0 && static_cast<std::size_t>(id) <= item->config.menu.size();
  }

  void menu_clicked(int id) {
    // The root is a valid node but not an entry, and the subtraction below would wrap around for
    // it.
    if (!valid_node(id) || id == 0) return;
    const TrayMenuItem& entry = item->config.menu[static_cast<std::size_t>(id) - 1];
    // A separator or disabled entry does nothing even if the panel reports a click on it.
    if (entry.kind == TrayMenuItemKind::Separator || !entry.enabled) return;
    post_menu_event(entry.id);
  }
};

namespace {

using Impl = StatusNotifierTrayHost::Impl;

Impl& impl_of(void* userdata) { return *static_cast<Impl*>(userdata); }

// Reads an array of strings from the message's current position and puts the result code in `r`,
// which the caller must check: an empty list alone does not tell a failure from an empty array.
std::vector<std::string> read_strings(sd_bus_message* m, int& r) {
  char** strv = nullptr;
  r = sd_bus_message_read_strv(m, &strv);
  std::vector<std::string> out;
  if (strv) {
    for (char** s = strv; *s; ++s) {
      out.emplace_back(*s);
      // sd-bus hands over both the strings and the array that holds them, so each is freed once
      // copied.
      std::free(*s);
    }
    std::free(strv);
  }
  return out;
}

// Takes over the caller's reference to `reply` and releases it whether or not it was sent. A
// negative `r` from building the reply skips the sending and is passed on, so that sd-bus answers
// the call with an error.
int send_reply(sd_bus_message* reply, int r) {
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Getter for all of the item's properties; sd-bus passes the property's name and the reply to
// append to.
int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                  void* userdata, sd_bus_error*) {
  Impl& self = impl_of(userdata);
  if (!self.item) return -ENOENT;
  return self.write_item_property(property, reply);
}

// The panel reports a plain activation with no button or press state, so it is passed on as a left
// button released at the given position.
int item_activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int x = 0, y = 0;
  if (int r = sd_bus_message_read(m, "ii", &x, &y); r < 0) return r;
  Impl& self = impl_of(userdata);
  if (self.item) {
    TrayIconEvent event;
    event.kind = TrayEventKind::Click;
    event.button = MouseButton::Left;
    event.button_state = MouseButtonState::Up;
    event.icon_id = self.item->config.id;
    event.position = {x, y};
    self.post_icon_event(std::move(event));
  }
  // Answered right away; the handler runs later on the main loop when there is one.
  return sd_bus_reply_method_return(m, "");
}

// Answers with an empty reply, so the panel gets no error for a method that has no effect here.
int item_ignored(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

// These values never change and do not depend on an item. The last line writes an empty string
// array, 0 being its element count.
int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                  void*, sd_bus_error*) {
  const std::string_view name = property;
  if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

// Answers with the current revision and the tree below `parent`. The arguments must be read in
// their order on the wire: two integers, then the property names.
int menu_get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  Impl& self = impl_of(userdata);
  int parent = 0, depth = 0;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  const std::vector<std::string> names = read_strings(m, r);
  if (r < 0) return r;
  if (!self.valid_node(parent)) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_append(reply, "u", self.item->revision);
  // Any depth but 0, including -1 for "no limit", includes the children, as there is only one
  // level of them.
  if (r >= 0) r = self.write_node(reply, static_cast<std::size_t>(parent), names, depth != 0);
  return send_reply(reply, r);
}

// Answers for several nodes in one message. Ids that are not valid nodes are left out of the
// answer rather than failing the whole call.
int menu_get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Impl& self = impl_of(userdata);
  const void* ids = nullptr;
  std::size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &ids, &size);
  if (r < 0) return r;
  // `size` counts bytes, so 12 bytes are three ids. They are copied out because `ids` points into
  // the message's own memory.
  std::vector<std::int32_t> wanted(
      static_cast<const std::int32_t*>(ids),
      static_cast<const std::int32_t*>(ids) + size / sizeof(std::int32_t));
  const std::vector<std::string> names = read_strings(m, r);
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (std::int32_t id : wanted) {
    // Catches a failure to open the array; later failures leave the loop through their own breaks.
    // The negative `r` then reaches `send_reply`, which releases the reply unsent.
    if (r < 0) break;
    if (!self.valid_node(id)) continue;
    if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) break;
    if ((r = sd_bus_message_append(reply, "i", id)) < 0) break;
    if ((r = self.write_properties(reply, static_cast<std::size_t>(id), names)) < 0) break;
    r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return send_reply(reply, r);
}

// Looks through the same list as the other menu requests, so a value cannot differ between them.
// An unknown id and a property the node does not list both end in the error below.
int menu_get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  Impl& self = impl_of(userdata);
  int id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  if (self.valid_node(id)) {
    for (const MenuProperty& property : self.menu_properties(static_cast<std::size_t>(id))) {
      if (std::string_view(property.name) != name) continue;
      sd_bus_message* reply = nullptr;
      if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
      return send_reply(reply, property.write(reply));
    }
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no property %s of item %d", name, id);
}

// Only "clicked" has an effect; other kinds, such as hovering, are just acknowledged. The event's
// data and timestamp are not needed and stay unread.
int menu_event(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int id = 0;
  const char* kind = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &kind);
  if (r < 0) return r;
  if (std::string_view(kind) == "clicked") impl_of(userdata).menu_clicked(id);
  return sd_bus_reply_method_return(m, "");
}

// Handles a batch of events in order and answers with the ids that are no valid nodes. Those do
// not stop the remaining events.
int menu_event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Impl& self = impl_of(userdata);
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  std::vector<std::int32_t> unknown;
  // A result of 0 marks the end of the array, a negative one a malformed message.
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int id = 0;
    const char* kind = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &kind)) < 0) return r;
    // The data and timestamp must be skipped here, unlike in `menu_event`, since the struct can be
    // left only when it has been read to its end.
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if (!self.valid_node(id))
      unknown.push_back(id);
    else if (std::string_view(kind) == "clicked")
      self.menu_clicked(id);
  }
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  // The length is in bytes. With no unknown ids this writes an empty array.
  r = sd_bus_message_append_array(reply, 'i', unknown.data(),
                                  unknown.size() * sizeof(std::int32_t));
  return send_reply(reply, r);
}

// False tells the panel that the layout it has is still current; changes are announced through
// LayoutUpdated instead.
int menu_about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "b", 0);
}

// Two empty arrays: no menu needs an update and no id is reported as unknown.
int menu_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

// Called when a name on the bus changes hands. When the panel restarts, the new watcher knows
// nothing of the icon, so it is registered again.
int watcher_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  Impl& self = impl_of(userdata);
  // An empty new owner means that the watcher went away, and there is nobody to register with.
  if (std::string_view(name) == kWatcher && new_owner && *new_owner && self.item) {
    base::log::info(kTrayTarget, "A tray watcher appeared; registering the tray icon again");
    self.register_with_watcher();
  }
  return 0;
}

// The item's interface as the panel sees it. A signature here must agree with what
// `write_item_property` appends or the method handler reads, and a signal must be listed before it
// can be announced for this interface.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("Id", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("Title", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("Status", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", item_property, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", item_property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", item_property, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", item_property, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_property, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_property, 0, 0),
    SD_BUS_PROPERTY("Menu", "o", item_property, 0, 0),
    SD_BUS_METHOD("Activate", "ii", "", item_activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_ignored, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_ignored, 0),
    SD_BUS_METHOD("Scroll", "is", "", item_ignored, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// The menu's interface. Its properties are marked constant, which holds because `menu_property`
// returns fixed values.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_get_group_properties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, 0),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

std::unexpected<std::string> no_icon(std::string_view id) {
  return std::unexpected("no tray icon `" + std::string(id) + "`");
}

}  // namespace

// Sets up the connection on the calling thread and only then starts the bus thread, which alone
// uses the bus until the host is destroyed. On failure the result is null, `error` (if given) has
// the reason, and the partly built Impl cleans up after itself.
std::unique_ptr<StatusNotifierTrayHost> StatusNotifierTrayHost::connect(MainLoop* loop,
                                                                        std::string* error) {
  const auto fail = [&](std::string text) -> std::unique_ptr<StatusNotifierTrayHost> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return fail("DBUS_SESSION_BUS_ADDRESS is not set");
  auto impl = std::make_unique<Impl>();
  impl->loop = loop;
  // Process 4242 gets "org.kde.StatusNotifierItem-4242-1". The name is requested only when an icon
  // is created.
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  int r = sd_bus_new(&impl->bus);
  if (r >= 0) r = sd_bus_set_address(impl->bus, address);
  // Makes sd-bus greet the daemon on connecting, without which the daemon would not route messages
  // for this connection.
  if (r >= 0) r = sd_bus_set_bus_client(impl->bus, 1);
  if (r >= 0) r = sd_bus_start(impl->bus);
  if (r < 0) return fail("the session bus cannot be reached: " + errno_text(r));
  // Subscribed for the whole life of the connection; the callback itself checks whether there is
  // an icon to register.
  r = sd_bus_match_signal(impl->bus, &impl->watcher_match, "org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          watcher_owner_changed, impl.get());
  if (r < 0) return fail("the session bus refused a match: " + errno_text(r));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail(std::strerror(errno));
  Impl* raw = impl.get();
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  impl->thread = std::jthread([raw, &started](std::stop_token stop) {
    started.set_value(std::this_thread::get_id());
    raw->serve(stop);
  });
  // Waits until the thread has started, which also keeps the promise it refers to in scope until
  // the id has arrived.
  impl->bus_thread = id.get();
  return std::unique_ptr<StatusNotifierTrayHost>(new StatusNotifierTrayHost(std::move(impl)));
}

StatusNotifierTrayHost::StatusNotifierTrayHost(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs it to destroy the object.
StatusNotifierTrayHost::~StatusNotifierTrayHost() = default;

std::string StatusNotifierTrayHost::item_name() const { return impl_->name; }

// Holds at most one icon: a second is refused whatever its id. The objects are exported before the
// name is requested, and the watcher is told last, so whoever follows the registration finds a
// complete item.
HostResult<void> StatusNotifierTrayHost::create_icon(const TrayIconConfig& config) {
  return impl_->on_bus<HostResult<void>>([this, config]() -> HostResult<void> {
    Impl& self = *impl_;
    if (self.item) {
      return std::unexpected("a tray icon with id `" + self.item->config.id + "` already exists");
    }
    std::string why;
    // Without a watcher nothing would show the icon, so this fails before anything is exported.
    if (!self.watcher_present(why)) {
      if (!why.empty()) base::log::debug(kTrayTarget, "No tray watcher: {}", why);
      return std::unexpected(std::string(kTrayUnavailable));
    }
    self.item.emplace();
    self.item->config = config;
    self.set_menu_items(config.menu);
    // `&self` comes back as `userdata` in the callbacks, which is what `impl_of` casts.
    int r = sd_bus_add_object_vtable(self.bus, &self.item->item_slot, kItemPath, kItemInterface,
                                     kItemVtable, &self);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(self.bus, &self.item->menu_slot, kMenuPath, kMenuInterface,
                                   kMenuVtable, &self);
    }
    if (r >= 0) r = sd_bus_request_name(self.bus, self.name.c_str(), 0);
    if (r < 0) {
      // Leaves no half-exported icon behind, so a later `create_icon` can try again.
      self.drop_item();
      return std::unexpected("the tray icon could not be exported: " + errno_text(r));
    }
    {
      std::lock_guard lock(self.mutex);
      // Set only after the export has succeeded, so `has_icon` does not report an icon that
      // failed.
      self.icon_id = config.id;
    }
    self.register_with_watcher();
    return {};
  });
}

HostResult<void> StatusNotifierTrayHost::remove_icon(std::string_view id) {
  // The id is copied into a string of its own for the task to hold.
  return impl_->on_bus<HostResult<void>>([this, id = std::string(id)]() -> HostResult<void> {
    if (!impl_->item || impl_->item->config.id != id) return no_icon(id);
    impl_->drop_item();
    return {};
  });
}

bool StatusNotifierTrayHost::has_icon(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  // An empty optional equals no id, not even an empty one.
  return impl_->icon_id == id;
}

HostResult<void> StatusNotifierTrayHost::set_tooltip(std::string_view id,
                                                     std::string_view tooltip) {
  return impl_->on_bus<HostResult<void>>(
      [this, id = std::string(id), tooltip = std::string(tooltip)]() -> HostResult<void> {
        Impl& self = *impl_;
        if (!self.item || self.item->config.id != id) return no_icon(id);
        // The new value is stored before the signals go out, because the panel answers them by
        // reading the properties again.
        self.item->config.tooltip = tooltip;
        (void)sd_bus_emit_signal(self.bus, kItemPath, kItemInterface, "NewTitle", "");
        (void)sd_bus_emit_signal(self.bus, kItemPath, kItemInterface, "NewToolTip", "");
        return {};
      });
}

HostResult<void> StatusNotifierTrayHost::set_picture(std::string_view id,
                                                     const RgbaImage& picture) {
  return impl_->on_bus<HostResult<void>>(
      [this, id = std::string(id), picture]() -> HostResult<void> {
        Impl& self = *impl_;
        if (!self.item || self.item->config.id != id) return no_icon(id);
        // Converted to the protocol's byte order only when the panel asks for IconPixmap.
        self.item->config.picture = picture;
        (void)sd_bus_emit_signal(self.bus, kItemPath, kItemInterface, "NewIcon", "");
        return {};
      });
}

HostResult<void> StatusNotifierTrayHost::set_menu(std::string_view id,
                                                  std::vector<TrayMenuItem> menu) {
  return impl_->on_bus<HostResult<void>>(
      [this, id = std::string(id), menu = std::move(menu)]() mutable -> HostResult<void> {
        Impl& self = *impl_;
        if (!self.item || self.item->config.id != id) return no_icon(id);
        self.set_menu_items(std::move(menu));
        // Raised before the signal so that both carry the same number: the first change after
        // creation announces revision 2. The 0 beside it names the root, meaning that the whole
        // menu is to be fetched again.
        ++self.item->revision;
        (void)sd_bus_emit_signal(self.bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui",
                                 self.item->revision, 0);
        return {};
      });
}

// May be called from any thread, before or after an icon exists. An event already posted still
// reaches the handler it was posted with.
void StatusNotifierTrayHost::set_icon_event_handler(IconEventHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->icon_handler = std::move(handler);
}

void StatusNotifierTrayHost::set_menu_handler(MenuHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->menu_handler = std::move(handler);
}

}  // namespace tarsk::platform
