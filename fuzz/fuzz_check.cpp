/*
 * Aborts on a broken check, keeps one folder per process for what targets write, cuts inputs
 * repeatably and runs one request over a loopback socket. Scratch folders lie inside the process
 * folder, whose path and owning pid sit in one shared state behind a mutex. The first use in a
 * process sweeps the folders of ended processes, makes its own and arranges its removal at exit.
 * The owning pid is what tells a forked child that the inherited path is not its own.
 */
#include "fuzz/fuzz_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace tarsk::fuzz {

void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

namespace {

constexpr std::string_view kProcessFolderPrefix = "tarsk-fuzz-";

std::filesystem::path temporary_folder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : folder;
}

// Whether the process of this id has ended: none has the id, or the one
// that has it is a zombie (killed, its parent not yet told), which writes
// nothing any more.
bool process_ended(pid_t pid) {
  // Signal 0 delivers nothing and only probes the id. Just ESRCH means that no process has it;
  // EPERM means one exists under another user, so its folder stays.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (name) S ...": the name may hold anything, the state follows the
  // last parenthesis.
  const std::size_t close = line.rfind(')');
  // For "12 (a) b) Z 1" the last parenthesis is the one after b, and two places on stands Z. A
  // stat line that can't be read or is too short counts as a running process, so doubt keeps the
  // folder.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

// Removes the process folders whose process has ended: a name that is the
// prefix and a process id whose process has ended; empty or not.
void sweep_process_folders(const std::filesystem::path& temporary, pid_t own) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(temporary, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kProcessFolderPrefix)) continue;
    const std::string_view digits = std::string_view(name).substr(kProcessFolderPrefix.size());
    pid_t pid = 0;
    const auto [end_of_number, failure] =
        std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole rest of the name must be a positive number: "tarsk-fuzz-12x" stops at the x and is
    // skipped. Zero and negative values must not reach kill(), where they address process groups.
    if (failure != std::errc() || end_of_number != digits.data() + digits.size() || pid <= 0 ||
        pid == own) {
      continue;
    }
    if (!process_ended(pid)) continue;
    // A separate error code, because the loop ends on `error`: one folder that can't be removed
    // must not stop the sweep.
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

struct ProcessFolder {
  std::mutex mutex;
  pid_t owner = 0;
  std::filesystem::path path;
};

ProcessFolder& process_folder_state() {
  static ProcessFolder* state = new ProcessFolder;  // used by exit handlers, never destroyed
  return *state;
}

void remove_process_folder() {
  ProcessFolder& state = process_folder_state();
  // A forked child inherits the exit handler and this state. Until it makes a folder of its own,
  // the owner is still its parent, whose folder must survive the child's exit.
  if (state.owner != ::getpid()) return;
  std::error_code ignored;
  std::filesystem::remove_all(state.path, ignored);
}

}  // namespace

void sweep_ended_process_folders() { sweep_process_folders(temporary_folder(), ::getpid()); }

const std::filesystem::path& process_folder() {
  ProcessFolder& state = process_folder_state();
  std::lock_guard lock(state.mutex);
  const pid_t own = ::getpid();
  if (state.owner == own) return state.path;
  // Zero only when neither this process nor one it was forked from has made a folder. Otherwise
  // the exit handler is already registered, since fork keeps it.
  const bool first = state.owner == 0;
  const std::filesystem::path temporary = temporary_folder();
  sweep_process_folders(temporary, own);
  state.path = temporary / (std::string(kProcessFolderPrefix) + std::to_string(own));
  std::error_code error;
  std::filesystem::remove_all(state.path, error);  // a process of the same id, gone
  std::filesystem::create_directory(state.path, error);
  FUZZ_CHECK(!error);
  // Set only once the folder exists, so a matching owner means that the path can be handed out as
  // it is.
  state.owner = own;
  if (first) std::atexit(remove_process_folder);
  return state.path;
}

std::filesystem::path scratch_folder(std::string_view name) {
  const std::filesystem::path folder = process_folder() / std::string(name);
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder, error);
  FUZZ_CHECK(!error);
  return folder;
}

std::vector<std::string_view> split_pieces(std::string_view data, bool keep_utf8) {
  // FNV-1a of the data seeds a xorshift generator.
  std::uint64_t state = 0xcbf29ce484222325ull;
  for (unsigned char c : data) state = (state ^ c) * 0x100000001b3ull;
  // Xorshift never leaves zero, so every piece would be one byte long.
  if (state == 0) state = 1;
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < data.size()) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The remainder is 0 to 63: at position 10 a remainder of 5 ends the piece at 16, six bytes
    // long. The last piece is clipped to the data.
    std::size_t end = std::min(data.size(), pos + 1 + static_cast<std::size_t>(state % 64));
    if (keep_utf8) {
      while (end < data.size() && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) ++end;
    }
    pieces.push_back(data.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

std::optional<std::string> exchange_over_loopback(std::uint16_t port, std::string_view request,
                                                  std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);

  std::string reply;
  std::size_t sent = 0;
  bool write_open = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    // Also true at once for an empty request, which only ends the sending side and then reads.
    if (write_open && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole exchange, so a server that keeps trickling bytes still runs
    // out of time; what was read by then is dropped.
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    // POLLOUT is asked for only while there is something to send. An idle socket is nearly always
    // writable, and poll would return at once, over and over.
    pollfd watch{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reading goes before writing, so a server that answers while the request is still being sent
    // doesn't stall on a full buffer.
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;  // closed (or reset) by the server
      reply.append(buffer, static_cast<std::size_t>(got));
    } else if (watch.revents & POLLOUT) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
      // process. MSG_DONTWAIT may send only a part, and the loop resumes at `sent`.
      const ssize_t put =
          ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && errno != EAGAIN && errno != EINTR) {
        // The server closed early (a refused request): read what it said.
        ::shutdown(fd, SHUT_WR);
        write_open = false;
        sent = request.size();
      } else if (put > 0) {
        sent += static_cast<std::size_t>(put);
      }
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace tarsk::fuzz
