// Starting, stopping and reporting the gateway through its record, over a
// migrated database whose settings each case writes.

#include "gateway/gateway_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

#include "core/repo/settings_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/self_signed_cert.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::gateway {
namespace {

using tarsk::testing::run_command;
using tarsk::testing::shell_quote;

class GatewayControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db_.open());
    service_.emplace(db_.pool(), testing::test_master_key());
  }
  void TearDown() override { service_.reset(); }

  void settings(const std::function<void(core::AppSettings&)>& change) {
    auto stored = core::load_settings(db_.pool());
    ASSERT_TRUE(stored) << stored.error().display();
    change(*stored);
    auto saved = core::store_settings(db_.pool(), *stored);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  // Writes a certificate for 127.0.0.1 and a key file holding `key_pem`.
  void certificate_files(const std::optional<std::string>& key_pem = std::nullopt) {
    auto made = make_self_signed_certificate(certificate_names("127.0.0.1"));
    ASSERT_TRUE(made) << made.error();
    tarsk::testing::write_file(cert_path(), made->cert_pem);
    tarsk::testing::write_file(key_path(), key_pem.value_or(made->key_pem));
  }
  std::string cert_path() const { return (dir_ / "cert.pem").string(); }
  std::string key_path() const { return (dir_ / "key.pem").string(); }
  void enable_ssl() {
    settings([this](core::AppSettings& s) {
      s.gateway_port = 0;
      s.gateway_ssl_port = free_port();
      s.gateway_ssl_enabled = true;
      s.gateway_ssl_cert_path = cert_path();
      s.gateway_ssl_key_path = key_path();
    });
  }
  // Starts the service. The HTTPS port enable_ssl() chose may be taken by
  // another program on the machine before the gateway binds it: then it
  // chooses again, a few times.
  auto start_with_ssl() {
    auto started = service_->start();
    for (int tries = 0; tries < 5 && !started &&
                        started.error().find("Failed to bind HTTPS port") != std::string::npos;
         ++tries) {
      enable_ssl();
      started = service_->start();
    }
    return started;
  }
  static std::uint16_t free_port() {
    auto bound = BoundListener::bind(*parse_socket_address("127.0.0.1:0"), 1);
    return bound->local_address()->port();
  }
  nlohmann::ordered_json status() {
    auto got = service_->status();
    EXPECT_TRUE(got) << got.error();
    return got ? got->to_json() : nlohmann::ordered_json();
  }
  std::string curl(const std::string& arguments) {
    return run_command("curl -s --max-time 30 " + arguments).output;
  }

  core::db_testing::TestDatabase db_;
  tarsk::testing::TempDir dir_;
  std::optional<GatewayService> service_;
};

TEST_F(GatewayControlTest, StoppedStatusComesFromTheSettings) {
  EXPECT_EQ(status().dump(),
            R"({"is_running":false,"listen_address":"127.0.0.1","port":8080,"ssl_enabled":false,)"
            R"("started_at":null,"https_port":null,"force_ssl":false})");
  settings([](core::AppSettings& s) {
    s.gateway_listen_address = " nowhere ";
    s.gateway_ssl_enabled = true;
    s.gateway_force_ssl = true;
  });
  EXPECT_EQ(status().dump(),
            R"({"is_running":false,"listen_address":" nowhere ","port":8080,"ssl_enabled":true,)"
            R"("started_at":null,"https_port":8443,"force_ssl":true})");
}

TEST_F(GatewayControlTest, StartServesStopEndsAndTheSamePortServesAgain) {
  settings([](core::AppSettings& s) {
    s.gateway_port = 0;
    s.gateway_force_ssl = true;  // no effect without SSL
  });
  ASSERT_TRUE(service_->start());
  const auto running = status();
  EXPECT_EQ(running["is_running"], true);
  EXPECT_EQ(running["listen_address"], "127.0.0.1");
  EXPECT_EQ(running["ssl_enabled"], false);
  EXPECT_EQ(running["https_port"], nullptr);
  EXPECT_EQ(running["force_ssl"], true);
  EXPECT_TRUE(running["started_at"].is_number_integer());
  const std::uint16_t port = running["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);
  EXPECT_EQ(service_->running()->port, port);
  EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port) + "/health"), R"({"status":"ok"})");
  EXPECT_EQ(service_->start().error(), "Gateway is already running");
  EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port) + "/health"), R"({"status":"ok"})");

  service_->stop();
  EXPECT_EQ(status()["is_running"], false);
  EXPECT_FALSE(service_->running());
  service_->stop();  // stopping a stopped gateway changes nothing

  settings([port](core::AppSettings& s) { s.gateway_port = port; });
  ASSERT_TRUE(service_->start());
  EXPECT_EQ(status()["port"], port);
}

// The rows go to the writer before each answer, and a stop waits until they
// are written: none of the requests answered just before it is missing.
TEST_F(GatewayControlTest, AStopRightAfterAnswersLosesNoRow) {
  tarsk::testing::FakeHttpServer upstream([](tarsk::testing::FakeConnection& c) {
    while (c.read_request(std::chrono::seconds(30))) {
      c.respond(200,
                R"({"id":"c","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
                R"("content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,)"
                R"("completion_tokens":2,"total_tokens":3}})",
                {{"Content-Type", "application/json"}});
    }
  });
  testing::add_test_provider(
      db_.pool(), {"Up", "http://127.0.0.1:" + std::to_string(upstream.port()), "sk-up", {{"m"}}});
  const std::string key = testing::create_test_key(db_.pool(), "cli");
  settings([](core::AppSettings& s) { s.gateway_port = 0; });
  ASSERT_TRUE(service_->start());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(status()["port"].get<int>()) + "/v1/chat/completions";
  std::string urls;
  for (int i = 0; i < 30; ++i) urls += " -o /dev/null " + url;
  const std::string codes =
      curl("-w '%{http_code} ' -H 'Authorization: Bearer " + key +
           "' -H 'Content-Type: application/json' -d " +
           shell_quote(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})") + urls);
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += "200 ";
  ASSERT_EQ(codes, expected);
  service_->stop();
  EXPECT_EQ(db_.value("SELECT count(*) FROM gateway_request_logs WHERE status_code = 200"), "30");
  EXPECT_EQ(db_.value("SELECT sum(response_tokens) FROM gateway_usage"), "60");
}

TEST_F(GatewayControlTest, TheListenAddressIsASocketAddressLiteral) {
  for (const std::string address :
       {"localhost", "::", "::1", " 127.0.0.1", "127.0.0.1 ", "1.2.3", "[::1"}) {
    SCOPED_TRACE(address);
    settings([&](core::AppSettings& s) {
      s.gateway_listen_address = address;
      s.gateway_port = 8181;
    });
    EXPECT_EQ(service_->start().error(),
              "Gateway error: Invalid HTTP bind address: " + address +
                  ":8181 (the gateway_listen_address setting): invalid socket address syntax");
  }
  settings([](core::AppSettings& s) {
    s.gateway_listen_address = "[::1]";
    s.gateway_port = 0;
  });
  auto started = service_->start();
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error();
  EXPECT_EQ(status()["listen_address"], "::1");
}

TEST_F(GatewayControlTest, SslChecksComeInOrderBeforeAnySocket) {
  struct Case {
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::uint16_t ssl_port;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 8080, "SSL is enabled but no certificate file is configured"},
      {" \t", "k", 8080, "SSL is enabled but no certificate file is configured"},
      {"c", "  ", 8080, "SSL is enabled but no private key file is configured"},
      {"c", "k", 8080, "HTTP port (8080) and HTTPS port (8080) must be different"},
      {"/nowhere/c", "k", 1,
       "Gateway error: Failed to load TLS certificate: /nowhere/c: No such "
       "file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    settings([&](core::AppSettings& s) {
      s.gateway_ssl_enabled = true;
      // 1 stands for two free ports: the files are read after binding.
      s.gateway_port = c.ssl_port == 1 ? 0 : 8080;
      s.gateway_ssl_port = c.ssl_port == 1 ? free_port() : c.ssl_port;
      s.gateway_ssl_cert_path = c.cert;
      s.gateway_ssl_key_path = c.key;
    });
    EXPECT_EQ(service_->start().error(), c.error);
    EXPECT_FALSE(service_->running());
  }
  // SSL off: none of the checks run.
  settings([](core::AppSettings& s) {
    s.gateway_ssl_enabled = false;
    s.gateway_port = 0;
    s.gateway_ssl_port = 0;
    s.gateway_ssl_cert_path.reset();
  });
  EXPECT_TRUE(service_->start());
}

// A taken port names where the gateway tried and the setting that holds
// the port, before the system's own text.
TEST_F(GatewayControlTest, ATakenHttpPortSaysWhereAndWhichSetting) {
  for (const std::string address : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(address);
    auto taken = BoundListener::bind(*parse_socket_address(address + ":0"), 1);
    if (!taken && address != "127.0.0.1") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(taken) << taken.error();
    const std::string port = std::to_string(taken->local_address()->port());
    settings([&](core::AppSettings& s) {
      s.gateway_listen_address = address;
      s.gateway_port = taken->local_address()->port();
    });
    EXPECT_EQ(service_->start().error(), "Gateway error: Failed to bind HTTP port: " + address +
                                             ":" + port +
                                             " (the gateway_port setting): Address already in use");
    EXPECT_FALSE(service_->running());
  }
}

TEST_F(GatewayControlTest, ATakenHttpsPortFailsTheStartAndFreesTheHttpPort) {
  ASSERT_NO_FATAL_FAILURE(certificate_files());
  auto taken = BoundListener::bind(*parse_socket_address("127.0.0.1:0"), 1);
  const std::uint16_t taken_port = taken->local_address()->port();
  const std::uint16_t http_port = free_port();
  settings([&](core::AppSettings& s) {
    s.gateway_port = http_port;
    s.gateway_ssl_port = taken_port;
    s.gateway_ssl_enabled = true;
    s.gateway_ssl_cert_path = cert_path();
    s.gateway_ssl_key_path = key_path();
  });
  EXPECT_EQ(service_->start().error(),
            "Gateway error: Failed to bind HTTPS port: 127.0.0.1:" + std::to_string(taken_port) +
                " (the gateway_ssl_port setting): Address already in use");
  EXPECT_TRUE(
      BoundListener::bind(*parse_socket_address("127.0.0.1:" + std::to_string(http_port)), 1));
}

TEST_F(GatewayControlTest, HttpsServesAndForceSslRedirects) {
  ASSERT_NO_FATAL_FAILURE(certificate_files());
  ASSERT_NO_FATAL_FAILURE(enable_ssl());
  settings([](core::AppSettings& s) { s.gateway_force_ssl = true; });
  ASSERT_TRUE(start_with_ssl());
  const auto running = status();
  EXPECT_EQ(running["ssl_enabled"], true);
  const std::string https_port = std::to_string(running["https_port"].get<int>());
  const std::string http_port = std::to_string(running["port"].get<int>());
  EXPECT_EQ(
      curl("--cacert " + shell_quote(cert_path()) + " https://127.0.0.1:" + https_port + "/health"),
      R"({"status":"ok"})");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: 127.0.0.1:9' "
                 "'http://127.0.0.1:" +
                 http_port + "/v1/models?limit=5'"),
            "307 https://127.0.0.1:" + https_port + "/v1/models?limit=5");
  // Following the redirect reaches the API over TLS.
  EXPECT_EQ(curl("-L --cacert " + shell_quote(cert_path()) + " http://127.0.0.1:" + http_port +
                 "/health"),
            R"({"status":"ok"})");
  service_->stop();
  EXPECT_FALSE(service_->running());
}

// Keys made by openssl in each form the key file may hold.
TEST_F(GatewayControlTest, KeyFileForms) {
  auto openssl = [this](const std::string& arguments) {
    auto result =
        run_command("cd " + shell_quote(dir_.path().string()) + " && openssl " + arguments);
    EXPECT_EQ(result.exit_code, 0) << result.output;
  };
  openssl(
      "req -x509 -newkey rsa:2048 -nodes -keyout rsa8.pem -out rsa.crt -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1");
  openssl("pkey -in rsa8.pem -out rsa1.pem -traditional");
  openssl("ecparam -name prime256v1 -genkey -noout -out ec1.pem");
  openssl(
      "req -x509 -key ec1.pem -out ec.crt -days 2 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1");
  auto file = [this](const char* name) { return tarsk::testing::read_file(dir_ / name); };
  ASSERT_THAT(file("rsa1.pem"), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  ASSERT_THAT(file("ec1.pem"), ::testing::StartsWith("-----BEGIN EC PRIVATE KEY-----"));

  struct Case {
    std::string cert;
    std::string key;
    std::string error;  // empty: starts and serves
  };
  const std::string not_supported =
      "Gateway error: Failed to load TLS certificate: private key format not supported";
  const Case cases[] = {
      {"rsa.crt", file("rsa1.pem"), ""},
      {"rsa.crt", file("rsa8.pem"), ""},
      {"ec.crt", "some text\n" + file("ec.crt") + file("ec1.pem"), ""},
      {"rsa.crt", file("rsa1.pem") + file("rsa8.pem"), not_supported},
      {"rsa.crt", file("rsa.crt"), not_supported},
      {"rsa.crt", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "Gateway error: Failed to load TLS certificate: unknown or invalid key format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " / " + c.key.substr(0, 40));
    tarsk::testing::write_file(cert_path(), file(c.cert.c_str()));
    tarsk::testing::write_file(key_path(), c.key);
    ASSERT_NO_FATAL_FAILURE(enable_ssl());
    auto started = start_with_ssl();
    if (!c.error.empty()) {
      EXPECT_EQ(started.error(), c.error);
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    const std::string port = std::to_string(status()["https_port"].get<int>());
    EXPECT_EQ(
        curl("--cacert " + shell_quote(cert_path()) + " https://127.0.0.1:" + port + "/health"),
        R"({"status":"ok"})");
    service_->stop();
  }
}

}  // namespace
}  // namespace tarsk::gateway
