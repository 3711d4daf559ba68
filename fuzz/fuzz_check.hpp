#pragma once

// What every fuzz target shares: the name of its entry point, the check that
// turns a broken property into a crash (AFL++ and the replay driver both see
// an abort), and the ways a target cuts one input into pieces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::fuzz {

// Prints "fuzz check failed: <what> (<file>:<line>)" and aborts.
[[noreturn]] void check_failed(const char* what, const char* file, int line);

// Cuts `data` into pieces of 1 to 64 bytes whose lengths follow a generator
// seeded with a hash of the data itself, so that one input always gives the
// same cut and different inputs give different ones. With `keep_utf8`, no
// cut falls before a UTF-8 continuation byte (a well-formed character is
// never split). The pieces joined give `data` back.
std::vector<std::string_view> split_pieces(std::string_view data, bool keep_utf8 = false);

// Connects to 127.0.0.1:`port`, sends `request` while reading, ends its
// sending side once everything is sent, and reads until the server closes.
// What the server sent; no value when it neither closed nor answered within
// `limit` (an aborted check names the connect failure).
std::optional<std::string> exchange_over_loopback(
    std::uint16_t port, std::string_view request,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// A folder of this process's own for what a target writes:
// "tarsk-fuzz-<pid>" in the temporary folder, made on first use and removed
// with everything in it when the process exits. AFL++ ends a process that
// passes its time limit with SIGKILL, and a crash ends one too, so the
// first use in a later process also removes the folders of processes that
// are gone (a zombie, killed and not yet waited for, counts as gone). (A
// process forked from one that had made it makes its own.)
const std::filesystem::path& process_folder();

// Removes the folders of processes that are gone, as the first use of
// process_folder() does; the replay program calls it as it starts, whatever
// its target.
void sweep_ended_process_folders();

// An empty folder `name` inside `process_folder()`, made again (emptied) on
// each call.
std::filesystem::path scratch_folder(std::string_view name);

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarsk::fuzz

#define FUZZ_CHECK(condition)                                                      \
  do {                                                                             \
    if (!(condition)) ::tarsk::fuzz::check_failed(#condition, __FILE__, __LINE__); \
  } while (0)

// The entry point of the target <name>, defined in the target's own
// namespace as
//   extern "C" int TARSK_FUZZ_ENTRY(<name>)(const std::uint8_t* data, std::size_t size)
// It is libFuzzer's LLVMFuzzerTestOneInput in a program of one target; the
// replay driver, which holds every target in one program, compiles them with
// TARSK_FUZZ_REPLAY and finds each one as tarsk_fuzz_<name>_input.
#ifdef TARSK_FUZZ_REPLAY
#define TARSK_FUZZ_ENTRY(name) tarsk_fuzz_##name##_input
#else
#define TARSK_FUZZ_ENTRY(name) LLVMFuzzerTestOneInput
#endif
