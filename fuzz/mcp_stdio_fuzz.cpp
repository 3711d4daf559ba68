// A stdio MCP server's output, read by the real client over a real child's
// pipes: the tool listing (the handshake, then tools/list pages) when the
// first byte is even, a tool call otherwise.
//
// The rest of the input is the server's output, in segments cut at NUL
// bytes: segment i is written after the client's i-th request has been
// read, in pieces, so that lines, messages and characters arrive cut
// anywhere. The child is `sh` running two `cat`s over named pipes that this
// target holds: one copies the target's writes to the child's output, the
// other the client's requests to the target. When a segment holds no answer
// to the request just read, the output is closed (the client then sees the
// server go away instead of waiting for its limit).
//
// Whatever the output: the listing and the call end with a value or an
// error within their limits; a listed tool's schema is an object; the text
// the model reads stays within its bound.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/write_all.hpp"
#include "core/mcp_client/discovery.hpp"
#include "core/mcp_client/tool_call.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::mcp_stdio_target {
namespace {

using namespace tarsk;
using namespace tarsk::core::mcp;
using namespace std::chrono_literals;

struct Pipes {
  std::filesystem::path out;  // the target writes, the child's output reads
  std::filesystem::path in;   // the child's input is copied here
};

const Pipes& pipes() {
  static const Pipes made = [] {
    std::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path dir = fuzz::scratch_folder("mcp");
    Pipes p{dir / "out", dir / "in"};
    FUZZ_CHECK(::mkfifo(p.out.c_str(), 0600) == 0 && ::mkfifo(p.in.c_str(), 0600) == 0);
    return p;
  }();
  return made;
}

// The id of a request line of the client (a method and an id), or none.
std::optional<std::int64_t> request_id(std::string_view line) {
  auto message = base::json::parse_lenient(line);
  if (!message || classify_message(*message) != MessageKind::ServerRequest) return std::nullopt;
  const Json& id = (*message)["id"];
  if (!id.is_number_integer()) return std::nullopt;
  return id.get<std::int64_t>();
}

// Whether a complete line of the server's output answers `id` as the client
// reads answers.
bool answers(std::string_view line, std::int64_t id) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  auto message = base::json::parse_lenient(line);
  if (!message || classify_message(*message) != MessageKind::Response) return false;
  const Json& got = (*message)["id"];
  return got.is_number_integer() && got.get<std::int64_t>() == id;
}

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

void serve(const std::vector<std::string_view>& segments) {
  const int out = ::open(pipes().out.c_str(), O_WRONLY | O_CLOEXEC);
  const int in = ::open(pipes().in.c_str(), O_RDONLY | O_CLOEXEC);
  LineReader requests(in);
  std::string written;          // the output so far
  std::size_t lines_start = 0;  // where the line not yet ended starts
  for (std::string_view segment : segments) {
    std::optional<std::int64_t> id;
    while (!id) {
      auto line = requests.next();
      if (!line) break;
      id = request_id(*line);
    }
    if (!id) break;
    for (std::string_view piece : fuzz::split_pieces(segment)) {
      // A reader that has gone takes nothing more.
      (void)base::write_all(out, piece);
    }
    written += segment;
    bool answered = false;
    for (std::size_t end; (end = written.find('\n', lines_start)) != std::string::npos;) {
      answered = answered ||
                 answers(std::string_view(written).substr(lines_start, end - lines_start), *id);
      lines_start = end + 1;
    }
    if (!answered) break;
  }
  if (out >= 0) ::close(out);
  while (requests.next()) {
  }
  if (in >= 0) ::close(in);
}

// Ends opens of the named pipes that wait for a child that never came,
// until the server side has finished.
void release_pipes(const std::atomic<bool>& served) {
  while (!served.load()) {
    const int reader = ::open(pipes().out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(pipes().in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::string_view> segments_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t cut = text.find('\0');
    out.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(mcp_stdio)(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    base::log::set_threshold(base::log::Level::Error);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::vector<std::string_view> segments = segments_of(fuzz::as_text(data + 1, size - 1));

  core::McpServer server;
  server.id = "fuzz";
  server.name = "fuzz";
  server.transport = "stdio";
  server.command = "/bin/sh";
  Json args = Json::array();
  for (const char* arg : {"-c", "cat \"$1\" & exec cat > \"$2\"", "sh"}) args.push_back(arg);
  args.push_back(pipes().out.string());
  args.push_back(pipes().in.string());
  server.args_json = base::json::compact(args);
  server.discover_timeout_secs = 5;

  std::atomic<bool> served{false};
  std::thread server_side([&] {
    serve(segments);
    served.store(true);
  });
  {
    StdioClientManager manager;
    if (data[0] % 2 == 0) {
      auto tools = list_server_offered_tools(manager, server);
      if (tools)
        for (const auto& tool : *tools)
          FUZZ_CHECK(tool.input_schema && (*tool.input_schema)->is_object());
    } else {
      auto output = call_mcp_tool(manager, server, "t", Json::object(), WaitLimit::within(5s));
      // The bound and its notice.
      if (output)
        FUZZ_CHECK(truncate_mcp_tool_output(output->text).size() <=
                   MAX_MCP_TOOL_OUTPUT_BYTES + 128);
    }
  }
  release_pipes(served);
  server_side.join();
  return 0;
}

}  // namespace tarsk::fuzz::mcp_stdio_target
