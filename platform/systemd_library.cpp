// libsystemd is not linked: only the tray on a session bus uses it (sd-bus,
// platform/status_notifier_tray.cpp), and a start without a session bus, or
// one that never reaches the tray, does not load the seven shared objects it
// brings (libgcrypt, libgpg-error, libcap, liblz4, liblzma, libzstd with it),
// which cost every start about 2 ms of CPU in the dynamic loader and their
// constructors. Each function the tray calls is defined here with the
// declaration of its header and forwards to the library's own, which is
// loaded the first time any of them is called; the variadic ones forward to
// their va_list forms. Where the library is missing, each answers -ENOSYS
// (or no object), as sd-bus answers a call it cannot make, and the tray
// falls back to the headless one.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>
#include <vector>

#include "platform/loaded_library.hpp"

namespace {

const tarsk::platform::LoadedLibrary& systemd_library() {
  static const tarsk::platform::LoadedLibrary library("libsystemd.so.0");
  return library;
}

constexpr int kSystemdUnavailable = -ENOSYS;

}  // namespace

#define TARSK_SD_FORWARD(result, name, fallback, params, args) \
  TARSK_FORWARD_LOADED(systemd_library, result, name, fallback, params, args)
#define TARSK_SD_FORWARD_VARIADIC(name, vname, params, vparams, last, args)                     \
  TARSK_FORWARD_LOADED_VARIADIC(systemd_library, int, name, vname, kSystemdUnavailable, params, \
                                vparams, last, args)

extern "C" {

TARSK_SD_FORWARD(int, sd_bus_new, kSystemdUnavailable, (sd_bus * *ret), (ret))
TARSK_SD_FORWARD(int, sd_bus_set_address, kSystemdUnavailable, (sd_bus * bus, const char* address),
                 (bus, address))
TARSK_SD_FORWARD(int, sd_bus_set_bus_client, kSystemdUnavailable, (sd_bus * bus, int b), (bus, b))
TARSK_SD_FORWARD(int, sd_bus_start, kSystemdUnavailable, (sd_bus * bus), (bus))
TARSK_SD_FORWARD(sd_bus*, sd_bus_flush_close_unref, nullptr, (sd_bus * bus), (bus))
TARSK_SD_FORWARD(int, sd_bus_send, kSystemdUnavailable,
                 (sd_bus * bus, sd_bus_message* m, uint64_t* cookie), (bus, m, cookie))
TARSK_SD_FORWARD(int, sd_bus_get_fd, kSystemdUnavailable, (sd_bus * bus), (bus))
TARSK_SD_FORWARD(int, sd_bus_get_events, kSystemdUnavailable, (sd_bus * bus), (bus))
TARSK_SD_FORWARD(int, sd_bus_get_timeout, kSystemdUnavailable,
                 (sd_bus * bus, uint64_t* timeout_usec), (bus, timeout_usec))
TARSK_SD_FORWARD(int, sd_bus_process, kSystemdUnavailable, (sd_bus * bus, sd_bus_message** r),
                 (bus, r))
// What SD_BUS_VTABLE_START points a vtable at, so that the library knows
// the vtable's layout: the program's own copy here, which the library does
// not know; the vtables handed to it point at the library's instead.
const unsigned sd_bus_object_vtable_format = 242;

int sd_bus_add_object_vtable(sd_bus* bus, sd_bus_slot** slot, const char* path,
                             const char* interface, const sd_bus_vtable* vtable, void* userdata) {
  using Function =
      int (*)(sd_bus*, sd_bus_slot**, const char*, const char*, const sd_bus_vtable*, void*);
  static const auto real = systemd_library().find<Function>("sd_bus_add_object_vtable");
  static const auto* format =
      systemd_library().find<const unsigned*>("sd_bus_object_vtable_format");
  if (real == nullptr) return kSystemdUnavailable;
  if (format == nullptr || vtable == nullptr ||
      vtable[0].x.start.vtable_format_reference != &sd_bus_object_vtable_format)
    return real(bus, slot, path, interface, vtable, userdata);
  // A copy that names the library's format, kept for as long as the
  // process lives (the library keeps the pointer; the program has a few).
  static std::mutex mutex;
  static std::map<const sd_bus_vtable*, std::vector<sd_bus_vtable>> copies;
  std::lock_guard lock(mutex);
  auto& copy = copies[vtable];
  if (copy.empty()) {
    std::size_t count = 1;
    while (vtable[count - 1].type != _SD_BUS_VTABLE_END) ++count;
    copy.assign(vtable, vtable + count);
    copy[0].x.start.vtable_format_reference = format;
  }
  return real(bus, slot, path, interface, copy.data(), userdata);
}
TARSK_SD_FORWARD(sd_bus_slot*, sd_bus_slot_unref, nullptr, (sd_bus_slot * slot), (slot))
TARSK_SD_FORWARD(int, sd_bus_message_new_method_return, kSystemdUnavailable,
                 (sd_bus_message * call, sd_bus_message** m), (call, m))
TARSK_SD_FORWARD(sd_bus_message*, sd_bus_message_unref, nullptr, (sd_bus_message * m), (m))
TARSK_SD_FORWARD(const sd_bus_error*, sd_bus_message_get_error, nullptr, (sd_bus_message * m), (m))
TARSK_SD_FORWARD(int, sd_bus_message_append_array, kSystemdUnavailable,
                 (sd_bus_message * m, char type, const void* ptr, size_t size),
                 (m, type, ptr, size))
TARSK_SD_FORWARD(int, sd_bus_message_open_container, kSystemdUnavailable,
                 (sd_bus_message * m, char type, const char* contents), (m, type, contents))
TARSK_SD_FORWARD(int, sd_bus_message_close_container, kSystemdUnavailable, (sd_bus_message * m),
                 (m))
TARSK_SD_FORWARD(int, sd_bus_message_read_array, kSystemdUnavailable,
                 (sd_bus_message * m, char type, const void** ptr, size_t* size),
                 (m, type, ptr, size))
TARSK_SD_FORWARD(int, sd_bus_message_read_strv, kSystemdUnavailable,
                 (sd_bus_message * m, char*** l), (m, l))
TARSK_SD_FORWARD(int, sd_bus_message_skip, kSystemdUnavailable,
                 (sd_bus_message * m, const char* types), (m, types))
TARSK_SD_FORWARD(int, sd_bus_message_enter_container, kSystemdUnavailable,
                 (sd_bus_message * m, char type, const char* contents), (m, type, contents))
TARSK_SD_FORWARD(int, sd_bus_message_exit_container, kSystemdUnavailable, (sd_bus_message * m), (m))
TARSK_SD_FORWARD(int, sd_bus_request_name, kSystemdUnavailable,
                 (sd_bus * bus, const char* name, uint64_t flags), (bus, name, flags))
TARSK_SD_FORWARD(int, sd_bus_release_name, kSystemdUnavailable, (sd_bus * bus, const char* name),
                 (bus, name))
TARSK_SD_FORWARD(int, sd_bus_match_signal, kSystemdUnavailable,
                 (sd_bus * bus, sd_bus_slot** ret, const char* sender, const char* path,
                  const char* interface, const char* member, sd_bus_message_handler_t callback,
                  void* userdata),
                 (bus, ret, sender, path, interface, member, callback, userdata))

void sd_bus_error_free(sd_bus_error* e) {
  static const auto real = systemd_library().find<void (*)(sd_bus_error*)>("sd_bus_error_free");
  if (real != nullptr) real(e);
}

TARSK_SD_FORWARD_VARIADIC(sd_bus_message_append, sd_bus_message_appendv,
                          (sd_bus_message * m, const char* types, ...),
                          (sd_bus_message*, const char*, va_list), types, (m, types, ap))
TARSK_SD_FORWARD_VARIADIC(sd_bus_message_read, sd_bus_message_readv,
                          (sd_bus_message * m, const char* types, ...),
                          (sd_bus_message*, const char*, va_list), types, (m, types, ap))
TARSK_SD_FORWARD_VARIADIC(sd_bus_reply_method_return, sd_bus_reply_method_returnv,
                          (sd_bus_message * call, const char* types, ...),
                          (sd_bus_message*, const char*, va_list), types, (call, types, ap))
TARSK_SD_FORWARD_VARIADIC(sd_bus_emit_signal, sd_bus_emit_signalv,
                          (sd_bus * bus, const char* path, const char* interface,
                           const char* member, const char* types, ...),
                          (sd_bus*, const char*, const char*, const char*, const char*, va_list),
                          types, (bus, path, interface, member, types, ap))
TARSK_SD_FORWARD_VARIADIC(sd_bus_call_method, sd_bus_call_methodv,
                          (sd_bus * bus, const char* destination, const char* path,
                           const char* interface, const char* member, sd_bus_error* ret_error,
                           sd_bus_message** reply, const char* types, ...),
                          (sd_bus*, const char*, const char*, const char*, const char*,
                           sd_bus_error*, sd_bus_message**, const char*, va_list),
                          types,
                          (bus, destination, path, interface, member, ret_error, reply, types, ap))
TARSK_SD_FORWARD_VARIADIC(
    sd_bus_call_method_async, sd_bus_call_method_asyncv,
    (sd_bus * bus, sd_bus_slot** slot, const char* destination, const char* path,
     const char* interface, const char* member, sd_bus_message_handler_t callback, void* userdata,
     const char* types, ...),
    (sd_bus*, sd_bus_slot**, const char*, const char*, const char*, const char*,
     sd_bus_message_handler_t, void*, const char*, va_list),
    types, (bus, slot, destination, path, interface, member, callback, userdata, types, ap))
TARSK_SD_FORWARD_VARIADIC(sd_bus_error_setf, sd_bus_error_setfv,
                          (sd_bus_error * e, const char* name, const char* format, ...),
                          (sd_bus_error*, const char*, const char*, va_list), format,
                          (e, name, format, ap))

}  // extern "C"

#undef TARSK_SD_FORWARD
#undef TARSK_SD_FORWARD_VARIADIC
