#include "app/invoke/invoke_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/bridge.hpp"

namespace tarsk::app {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoInstance = 2;
constexpr std::string_view kUsage = "usage: tarsk invoke <command> [json-arguments]\n";

// The channel ids named by "channel:<id>" strings anywhere in the arguments.
void collect_channels(const Json& value, std::set<std::string>& ids) {
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    if (text.starts_with("channel:") && text.size() > 8) ids.insert(std::string(text.substr(8)));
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

  // Connects and reads the head of the stream; on return every later event
  // reaches this listener. False when the stream cannot be opened.
  bool open(const platform::BridgeInfo& info, std::string& error) {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(info.host, ec), info.port);
    if (ec) {
      error = ec.message();
      return false;
    }
    socket_.connect(endpoint, ec);
    if (ec) {
      error = ec.message();
      return false;
    }
    std::string request = "GET /events HTTP/1.1\r\nHost: " + info.host + ":" +
                          std::to_string(info.port) + "\r\nAuthorization: Bearer " + info.token +
                          "\r\nAccept: text/event-stream\r\n\r\n";
    asio::write(socket_, asio::buffer(request), ec);
    if (ec) {
      error = ec.message();
      return false;
    }
    // The head, then the ": connected N" comment.
    asio::read_until(socket_, buffer_, "\r\n\r\n", ec);
    if (ec) {
      error = ec.message();
      return false;
    }
    std::string received(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
    std::string head = take(received.find("\r\n\r\n") + 4);
    if (!head.starts_with("HTTP/1.1 200")) {
      error = head.substr(0, head.find("\r\n"));
      return false;
    }
    auto frame = read_frame(ec);
    if (!frame) {
      error = ec ? ec.message() : "event stream closed";
      return false;
    }
    for (const auto& line : *frame) {
      if (line.starts_with(": connected ")) {
        start_id_ = parse_u64(std::string_view(line).substr(12)).value_or(0);
      }
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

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
  std::string take(std::size_t n) {
    std::string out(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
    buffer_.consume(n);
    return out;
  }

  // One frame (lines up to a blank line), without the line ends.
  std::optional<std::vector<std::string>> read_frame(beast::error_code& ec) {
    std::vector<std::string> lines;
    for (;;) {
      asio::read_until(socket_, buffer_, '\n', ec);
      if (ec) return std::nullopt;
      std::string data(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
      std::size_t end = data.find('\n');
      std::string line = take(end + 1);
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        if (lines.empty()) continue;
        return lines;
      }
      lines.push_back(std::move(line));
    }
  }

  void run() {
    for (;;) {
      beast::error_code ec;
      auto frame = read_frame(ec);
      if (!frame) break;
      std::optional<std::uint64_t> id;
      std::string name;
      std::string data;
      for (const auto& line : *frame) {
        std::string_view view(line);
        if (view.starts_with("id: ")) id = parse_u64(view.substr(4));
        else if (view.starts_with("event: ")) name = std::string(view.substr(7));
        else if (view.starts_with("data: ")) data += std::string(view.substr(6));
      }
      if (std::string_view(name).starts_with("channel:") && ids_.contains(name.substr(8))) {
        err_ << data << '\n';
        err_.flush();
      }
      if (id) {
        std::lock_guard lock(mutex_);
        seen_id_ = std::max(seen_id_, *id);
        seen_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    seen_.notify_all();
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    if (thread_.joinable()) thread_.join();
    socket_.close(ignored);
  }

  std::set<std::string> ids_;
  std::ostream& err_;
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  asio::streambuf buffer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::uint64_t start_id_ = 0;
  std::uint64_t seen_id_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace

int run_invoke(std::span<const std::string> args, const std::filesystem::path& home,
               std::ostream& out, std::ostream& err) {
  if (args.empty() || args.size() > 2 || args[0].empty()) {
    err << kUsage;
    return kExitNoInstance;
  }
  const std::string& command = args[0];
  std::string body = args.size() > 1 ? args[1] : "{}";

  auto info = platform::read_bridge_info(home);
  if (!info) {
    err << "tarsk: " << info.error() << '\n';
    return kExitNoInstance;
  }

  std::set<std::string> channels;
  auto parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) collect_channels(parsed, channels);

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(info->host, ec), info->port);
  if (!ec) stream.connect(endpoint, ec);
  if (ec) {
    err << "tarsk: no running instance answers at " << info->url << " (" << ec.message() << ")\n";
    return kExitNoInstance;
  }

  std::optional<ChannelListener> listener;
  if (!channels.empty()) {
    listener.emplace(channels, err);
    std::string error;
    if (!listener->open(*info, error)) {
      err << "tarsk: could not subscribe to events: " << error << '\n';
      return kExitFailed;
    }
  }

  http::request<http::string_body> request{http::verb::post, "/ipc/" + percent_encode(command), 11};
  request.set(http::field::host, info->host + ":" + std::to_string(info->port));
  request.set(http::field::authorization, "Bearer " + info->token);
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!ec) http::read(stream, buffer, parser, ec);
  if (ec) {
    err << "tarsk: the call failed: " << ec.message() << '\n';
    return kExitFailed;
  }
  auto response = parser.release();
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);

  if (listener) {
    auto last = response["X-Tarsk-Event-Id"];
    auto id = parse_u64(std::string_view(last.data(), last.size()));
    listener->finish_at(id.value_or(0));
    listener.reset();
  }

  if (response.result() == http::status::ok) {
    out << response.body();
    auto type = response[http::field::content_type];
    if (std::string_view(type.data(), type.size()) != "application/octet-stream") out << '\n';
    out.flush();
    return kExitOk;
  }
  auto text = Json::parse(response.body(), nullptr, false);
  if (!text.is_discarded() && text.is_string()) {
    err << text.get<std::string>() << '\n';
  } else {
    err << response.body() << '\n';
  }
  return kExitFailed;
}

int invoke_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    std::cerr << "tarsk: HOME is not set\n";
    return kExitNoInstance;
  }
  return run_invoke(args, std::filesystem::path(home) / ".tarsk", std::cout, std::cerr);
}

}  // namespace tarsk::app
