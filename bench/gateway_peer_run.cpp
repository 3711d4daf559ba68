#include "bench/gateway_peer_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/trust_store.hpp"
#include "gateway/gateway_control.hpp"
#include "gateway/self_signed_cert.hpp"
#include "gateway/server.hpp"
#include "platform/loopback_http.hpp"

namespace tarsk::bench {

int env_positive(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

long resident_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::uint16_t free_port() {
  auto bound = gateway::BoundListener::bind(*gateway::parse_socket_address("127.0.0.1:0"), 1);
  return bound->local_address()->port();
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    if (platform::RawHttpConnection::open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<std::string> client_result(
    LinePeer& client, const std::function<void(const std::string& line)>& phase) {
  while (auto line = client.read_line()) {
    if (line->starts_with("result ")) return line->substr(7);
    if (!line->starts_with("phase ")) {
      std::fprintf(stderr, "client: %s\n", line->c_str());
    } else if (phase) {
      phase(*line);
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json peer_target(std::string name, std::string url,
                                   nlohmann::ordered_json headers) {
  nlohmann::ordered_json target;
  target["name"] = std::move(name);
  target["url"] = std::move(url);
  target["headers"] = std::move(headers);
  return target;
}

nlohmann::ordered_json gateway_chat_target(std::uint16_t port, const std::string& key) {
  return peer_target("tarsk", "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions",
                     {{"authorization", "Bearer " + key}});
}

nlohmann::ordered_json gateway_chat_config(std::uint16_t port, const std::string& key,
                                           const std::string& stream_model) {
  nlohmann::ordered_json config;
  config["targets"] = nlohmann::ordered_json::array({gateway_chat_target(port, key)});
  config["whole_body"] = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  config["stream_body"] = R"({"model":")" + stream_model +
                          R"(","messages":[{"role":"user","content":"hi"}],"stream":true})";
  return config;
}

TrustedCertificate::TrustedCertificate()
    : cert((dir / "cert.pem").string()), key((dir / "key.pem").string()) {
  auto made = gateway::make_self_signed_certificate({"localhost", "127.0.0.1"});
  if (!made) return;
  std::ofstream(cert) << made->cert_pem;
  std::ofstream(key) << made->key_pem;
  base::http::trust_certificates_for_testing(cert);
  ok = true;
}

TrustedCertificate::~TrustedCertificate() { base::http::trust_certificates_for_testing(""); }

}  // namespace tarsk::bench
