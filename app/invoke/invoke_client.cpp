#include "app/invoke/invoke_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/read_file.hpp"
#include "base/unicode.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"

namespace tarsk::app {

namespace {

using Json = base::json::Json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoInstance = 2;
constexpr std::string_view kUsage =
    "usage: tarsk invoke <command> [json-arguments | - | @file]\n       tarsk invoke --list\n";
constexpr std::string_view kHelp = R"(usage: tarsk invoke <command> [json-arguments | - | @file]
       tarsk invoke --list

Calls one command of the running Tarsk instance through its interface bridge
(address and token in $HOME/.tarsk/bridge.json) and prints the command's JSON
result on standard output. The arguments are one JSON object, {} when left
out; `-` reads it from standard input and `@file` from that file, for
arguments too long for a command line (a file's bytes in base64):

  tarsk invoke get_settings
  tarsk invoke present_startup_window '{"forceVisible": true}'
  tarsk invoke upload_file - < upload.json
  tarsk invoke upload_file @upload.json

`tarsk invoke --list` prints the name of every command, one a line (no
instance needs to run); docs/commands.md gives their arguments, results and
events. A name the program does not know is answered "Command <name> not
found", with the nearest names when some are close (with none, this points
at `tarsk invoke --list`).

Strings of the form "channel:<id>" anywhere in the arguments are channels:
each message the command sends on one is printed to standard error as one
line of JSON, before the result.

Exit status: 0 the result was printed; 1 the command failed (its error text
on standard error); 2 no instance is running (or what answers at the
address of bridge.json is not the instance that wrote it), the arguments
could not be read, or the usage was wrong.

Options:
  --list      print every command's name and exit
  -h, --help  print this text and exit
)";
constexpr std::string_view kChannelPrefix = "channel:";
// Where the bridge's "Command {name} not found" offers near names.
constexpr std::string_view kSuggestionsStart = "; did you mean ";

// The channel ids named by "channel:<id>" strings anywhere in the arguments.
// Every member counts, repeated keys included, since the program may read any
// of them.
void collect_channels(const Json& value, std::set<std::string>& ids) {
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    if (text.starts_with(kChannelPrefix) && text.size() > kChannelPrefix.size()) {
      ids.insert(std::string(text.substr(kChannelPrefix.size())));
    }
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) collect_channels(item, ids);
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.' || c == '~' || c == ':';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads /events on its own connection and prints the messages of the chosen
// channels until told to stop at an event id.
class ChannelListener {
 public:
  ChannelListener(std::set<std::string> ids, std::ostream& err) : ids_(std::move(ids)), err_(err) {}

  ~ChannelListener() { stop(); }

  // Opens the stream and reads its opening comment; on return every later
  // event reaches this listener. False when the stream cannot be opened.
  bool open(const platform::BridgeInfo& info, std::string& error) {
    auto stream = platform::SseClient::open(info.port, info.token, {}, {}, platform::kNoTimeout);
    if (!stream) {
      error = stream.error();
      return false;
    }
    platform::HttpReply head;
    head.status = (*stream)->status();
    head.headers = (*stream)->headers();
    if (head.status != 200 || head.header("Server") != "tarsk") {
      error = (*stream)->status_line();
      refused_ = std::move(head);
      return false;
    }
    // ": connected N", N being the newest event before this listener.
    auto frame = (*stream)->next(platform::kNoTimeout);
    if (!frame || !*frame) {
      error = frame ? "event stream closed" : frame.error();
      return false;
    }
    for (std::string_view comment : (*frame)->comments) {
      if (comment.starts_with("connected ")) {
        start_id_ = parse_u64(comment.substr(10)).value_or(0);
      }
    }
    stream_ = std::move(*stream);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // The head of a stream that was refused (or not the bridge's), when one
  // was.
  const std::optional<platform::HttpReply>& refused() const { return refused_; }

  // Waits until the event `id` has been read (or the stream ends), then
  // stops reading.
  void finish_at(std::uint64_t id) {
    {
      std::unique_lock lock(mutex_);
      if (id > start_id_) {
        seen_.wait(lock, [&] { return ended_ || seen_id_ >= id; });
      }
    }
    stop();
  }

 private:
  void run() {
    for (;;) {
      auto frame = stream_->next(platform::kNoTimeout);
      if (!frame) break;
      if (!*frame) continue;
      const platform::SseFrame& event = **frame;
      if (std::string_view(event.event).starts_with(kChannelPrefix) &&
          ids_.contains(event.event.substr(kChannelPrefix.size()))) {
        err_ << event.data << '\n';
        err_.flush();
      }
      if (event.id) {
        std::lock_guard lock(mutex_);
        seen_id_ = std::max(seen_id_, *event.id);
        seen_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    seen_.notify_all();
  }

  void stop() {
    if (!stream_) return;
    stream_->shutdown();
    if (thread_.joinable()) thread_.join();
    stream_.reset();
  }

  std::set<std::string> ids_;
  std::ostream& err_;
  std::optional<platform::HttpReply> refused_;
  std::unique_ptr<platform::SseClient> stream_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::uint64_t start_id_ = 0;
  std::uint64_t seen_id_ = 0;
  bool ended_ = false;
};

// "connect: Connection refused" -> "Connection refused".
std::string_view without_connect_prefix(std::string_view error) {
  constexpr std::string_view kPrefix = "connect: ";
  if (error.starts_with(kPrefix)) error.remove_prefix(kPrefix.size());
  return error;
}

// The most the bridge takes in one request; more is not read.
const std::size_t kMaxArgumentBytes = platform::BridgeOptions{}.body_limit;

// The argument text a word stands for: the word itself, standard input for
// "-", a file's bytes for "@file". Errors: why it could not be read.
std::expected<std::string, std::string> argument_text(const std::string& word, std::istream& in) {
  const auto too_large = [](std::string_view where) {
    return fmt::format("the arguments in {} are larger than the {} MiB a call may carry", where,
                       kMaxArgumentBytes >> 20);
  };
  if (word == "-") {
    std::string text;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (text.size() > kMaxArgumentBytes) return std::unexpected(too_large("standard input"));
    }
    if (in.bad()) return std::unexpected(std::string("standard input could not be read"));
    // An empty input is a mistake (a pipe that gave nothing), not "{}".
    if (base::unicode::trim_white_space(text).empty())
      return std::unexpected(std::string("nothing on standard input"));
    return text;
  }
  if (word.size() > 1 && word.front() == '@') {
    const std::filesystem::path file = word.substr(1);
    auto text = base::read_file(file, kMaxArgumentBytes);
    if (text && base::unicode::trim_white_space(*text).empty())
      return std::unexpected("nothing in " + file.string());
    if (text) return std::move(*text);
    if (text.error() == std::errc::file_too_large) return std::unexpected(too_large(file.string()));
    return std::unexpected(
        fmt::format("cannot read {}: {}", file.string(), text.error().message()));
  }
  return word;
}

// Why an answer did not come from the instance that wrote bridge.json, or
// none when it did. Every answer of the bridge names its server; a program
// that took the port over since does not answer so, and another instance
// (of another home) refuses this token.
std::optional<std::string> foreign_answer(const platform::HttpReply& reply,
                                          std::string_view status_line,
                                          const platform::BridgeInfo& info,
                                          const std::filesystem::path& home) {
  const std::string file = (home / "bridge.json").string();
  if (reply.header("Server") != "tarsk") {
    return fmt::format(
        "no running instance answers at {}: what answers there is not Tarsk (it answered "
        "\"{}\"); {} was left by an instance that has ended",
        info.url, status_line, file);
  }
  if (reply.status == 401) {
    return fmt::format(
        "no running instance answers at {}: the Tarsk there refused the token of {}, which was "
        "left by an instance that has ended",
        info.url, file);
  }
  return std::nullopt;
}

std::string status_line_of(const platform::HttpReply& reply) {
  return reply.status > 0 ? fmt::format("HTTP {}", reply.status) : std::string("no HTTP status");
}

}  // namespace

int run_invoke(std::span<const std::string> args, const std::filesystem::path& home,
               std::ostream& out, std::ostream& err, const CommandNames& list_commands,
               std::istream* in) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    out << kHelp;
    out.flush();
    return kExitOk;
  }
  if (!args.empty() && args[0] == "--list") {
    if (args.size() > 1) {
      err << kUsage;
      return kExitNoInstance;
    }
    if (list_commands) {
      for (const std::string& name : list_commands()) out << name << '\n';
    }
    out.flush();
    return kExitOk;
  }
  if (!args.empty() && args[0].size() > 1 && args[0].front() == '-') {
    err << "tarsk invoke: unknown option '" << args[0] << "'\n\n" << kHelp;
    return kExitNoInstance;
  }
  if (args.empty() || args[0].empty()) {
    err << kUsage;
    return kExitNoInstance;
  }
  if (args.size() > 2) {
    // Most often a JSON object the shell split at its spaces.
    err << "tarsk invoke: '" << args[2]
        << "' follows the arguments; they are one word (quote the JSON object)\n\n"
        << kUsage;
    return kExitNoInstance;
  }
  const std::string& command = args[0];
  std::string body = "{}";
  if (args.size() > 1) {
    auto text = argument_text(args[1], in != nullptr ? *in : std::cin);
    if (!text) {
      err << "tarsk invoke: " << text.error() << '\n';
      return kExitNoInstance;
    }
    body = std::move(*text);
  }
  if (home.empty()) {
    err << "tarsk: HOME is not set\n";
    return kExitNoInstance;
  }

  auto info = platform::read_bridge_info(home);
  if (!info) {
    err << "tarsk: " << info.error() << '\n';
    return kExitNoInstance;
  }

  std::set<std::string> channels;
  if (auto parsed = base::json::parse(body)) collect_channels(*parsed, channels);

  // The bridge listens on the loopback address only; a command may run as
  // long as it needs, so no answer is given up on.
  if (info->host != "127.0.0.1") {
    err << "tarsk: no running instance answers at " << info->url << " (not a loopback address)\n";
    return kExitNoInstance;
  }
  platform::LoopbackHttpClient client(info->port, platform::kNoTimeout);
  if (auto connected = client.connect(); !connected) {
    err << "tarsk: no running instance answers at " << info->url << " ("
        << without_connect_prefix(connected.error()) << ")\n";
    return kExitNoInstance;
  }

  std::optional<ChannelListener> listener;
  if (!channels.empty()) {
    listener.emplace(channels, err);
    std::string error;
    if (!listener->open(*info, error)) {
      if (const auto& refused = listener->refused()) {
        if (auto foreign = foreign_answer(*refused, status_line_of(*refused), *info, home)) {
          err << "tarsk: " << *foreign << '\n';
          return kExitNoInstance;
        }
      }
      listener.reset();
      err << "tarsk: could not subscribe to events: " << error << '\n';
      return kExitFailed;
    }
  }

  platform::HttpCall call;
  call.method = "POST";
  call.target = "/ipc/" + percent_encode(command);
  call.headers = {{"Authorization", "Bearer " + info->token}, {"Content-Type", "application/json"}};
  call.body = std::move(body);
  auto reply = client.send(call);
  if (!reply) {
    listener.reset();
    err << "tarsk: the call failed: " << reply.error() << '\n';
    return kExitFailed;
  }

  // What is not the bridge's answer is not printed.
  if (auto foreign = foreign_answer(*reply, status_line_of(*reply), *info, home)) {
    listener.reset();
    err << "tarsk: " << *foreign << '\n';
    return kExitNoInstance;
  }

  if (listener) {
    auto last = reply->header("X-Tarsk-Event-Id");
    listener->finish_at(last ? parse_u64(*last).value_or(0) : 0);
    listener.reset();
  }

  if (reply->status == 200) {
    out << reply->body;
    if (reply->header("Content-Type") != "application/octet-stream") out << '\n';
    out.flush();
    return kExitOk;
  }
  auto text = base::json::parse(reply->body);
  const std::string shown =
      text && text->is_string() ? text->get_ref<const std::string&>() : reply->body;
  err << shown;
  // An unknown name with no near one (`help`, `list_commands`): where the
  // names are.
  if (reply->status == 404 && shown.find(kSuggestionsStart) == std::string::npos) {
    err << "; `tarsk invoke --list` prints every command";
  }
  err << '\n';
  return kExitFailed;
}

int invoke_main(int argc, char** argv, const CommandNames& list_commands) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  const char* home = std::getenv("HOME");
  std::filesystem::path folder;
  if (home != nullptr && *home != '\0') folder = std::filesystem::path(home) / ".tarsk";
  return run_invoke(args, folder, std::cout, std::cerr, list_commands, &std::cin);
}

}  // namespace tarsk::app
