/*
 * Runs s3rver behind a signature-checking script and reads the script's tallies. S3rverPeer::start
 * brings up s3rver first, learns its port from its output, then starts the script with that port
 * as its upstream. The peer owns both processes, so an early return from start still stops what
 * was running. counts asks the script itself over a plain loopback request.
 */
#include "tests/support/s3rver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_paths.hpp"

namespace tarsk::testing {
namespace {

// Serves both as the sign that s3rver is up and as the marker in front of its port number.
constexpr std::string_view kListening = "S3rver listening on 127.0.0.1:";

// One GET with "Connection: close", the whole answer back; "" on failure.
std::string loopback_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n = 0;
      // The request asks for the connection to be closed, so the end of the stream marks the end
      // of the answer and no length is parsed.
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

std::string s3rver_program() {
  const std::string path = source_dir() + "/.cache/s3rver-node/node_modules/.bin/s3rver";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

nlohmann::ordered_json s3rver_target(const std::string& endpoint, const std::string& secret) {
  return {
      {"bucket", "tarsk-backups"}, {"region", "us-east-1"},     {"prefix", "tarsk/"},
      {"endpointUrl", endpoint},   {"forcePathStyle", true},    {"useDefaultCredentials", false},
      {"accessKeyId", "S3RVER"},   {"secretAccessKey", secret}, {"sessionToken", nullptr}};
}

std::unique_ptr<S3rverPeer> S3rverPeer::start(const S3rverOptions& options) {
  const std::string program = s3rver_program();
  if (program.empty()) return nullptr;
  std::unique_ptr<S3rverPeer> peer(new S3rverPeer());
  peer->options_ = options;

  ChildServerOptions server;
  // Port 0 lets the system pick a free port, which avoids a race for one chosen beforehand; the
  // real number is read from the output below.
  server.arguments = {
      program, "-d",       options.directory.string(), "-a",          "127.0.0.1", "-p",
      "0",     "--silent", "--configure-bucket",       options.bucket};
  // Its continuation tokens are DES-encrypted, which OpenSSL 3 keeps in the
  // legacy provider.
  server.environment = {{"NODE_OPTIONS", "--openssl-legacy-provider"}};
  server.ready_text = std::string(kListening);
  auto started = start_child_server(server);
  // Returning here destroys the peer, whose destructor passes both members to stop_child_server,
  // including any that was never started.
  if (!started) return nullptr;
  peer->server_ = *started;
  const std::size_t at = peer->server_.output.find(kListening);
  // stoi stops at the first character that is not a digit, so "4568" followed by a line break
  // gives 4568.
  peer->server_port_ =
      static_cast<std::uint16_t>(std::stoi(peer->server_.output.substr(at + kListening.size())));

  ChildServerOptions check;
  check.arguments = {"python3",      source_dir() + "/tests/support/s3_signature_check.py",
                     "--listen-fd",  "3",
                     "--upstream",   std::to_string(peer->server_port_),
                     "--access-key", options.access_key,
                     "--secret",     options.secret,
                     "--region",     options.region};
  // Belongs with "--listen-fd 3" above: the script is told to serve on a descriptor it is given,
  // not to open a port.
  check.hand_over_listener = true;
  auto checking = start_child_server(check);
  if (!checking) return nullptr;
  peer->check_ = *checking;
  return peer;
}

S3rverPeer::~S3rverPeer() {
  // The script goes first, so it never forwards to a server that has gone.
  stop_child_server(check_);
  stop_child_server(server_);
}

std::optional<SignatureCounts> S3rverPeer::counts() const {
  const std::string answer = loopback_get(check_.port, "/__checked");
  const std::size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  // Parsing without exceptions turns bad JSON into a value that is not an object, which the next
  // line answers with none. A missing key counts as 0.
  const auto parsed = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return SignatureCounts{parsed.value("passed", 0), parsed.value("refused", 0)};
}

}  // namespace tarsk::testing
