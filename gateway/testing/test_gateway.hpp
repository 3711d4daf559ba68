#pragma once

// A gateway listener for tests, benchmarks and the fuzz target: bound on
// 127.0.0.1 at a free port, over the given database, with its own runtime,
// serving the route table (with the given handlers), the redirect router, or
// TLS, with the traffic writer and the cache the program's gateway has.
// Dropping it cuts every connection, joins every thread and writes the
// traffic rows still held.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "gateway/routes.hpp"
#include "gateway/server.hpp"
#include "gateway/tls_config.hpp"

namespace tarsk::gateway::testing {

struct TestGatewayConfig {
  GatewayHandlers handlers = gateway_handlers();
  ListenerOptions options;
  // Serve the redirect to this HTTPS port instead of the routes.
  std::optional<std::uint16_t> redirect_to;
  // Serve TLS with this configuration.
  std::shared_ptr<TlsContext> tls;
  GatewayRuntime::Options runtime;
  // The limits of provider calls (tests shorten them).
  providers::ClientLimits provider_limits = GatewayState::default_provider_limits();
};

class TestGateway {
 public:
  TestGateway(const core::DbPool& db, TestGatewayConfig config = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  std::uint16_t port() const { return port_; }
  const GatewayState& state() const { return state_; }
  ListenerHandle& handle() { return *handle_; }
  const ListenerTask& task() const { return task_; }
  bool running() const { return running_->load(); }
  GatewayRuntime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<GatewayRuntime> runtime_;
  GatewayState state_;
  std::shared_ptr<ListenerHandle> handle_ = std::make_shared<ListenerHandle>();
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(true);
  ListenerTask task_;
  std::uint16_t port_ = 0;
};

// A master key of fixed bytes, shared.
std::shared_ptr<const core::MasterKey> test_master_key();

// Makes a gateway key in the database and returns its plain text.
std::string create_test_key(const core::DbPool& db, const std::string& name = "test");

// A migrated application database in a new temporary folder, holding one
// gateway key, for the fuzz targets (which have no test fixture). The folder
// is made in `parent` (the temporary folder by default) and removed with it.
// Throws when it cannot be made.
class KeyedDatabase {
 public:
  KeyedDatabase();
  explicit KeyedDatabase(const std::filesystem::path& parent);
  ~KeyedDatabase();
  KeyedDatabase(const KeyedDatabase&) = delete;
  KeyedDatabase& operator=(const KeyedDatabase&) = delete;

  const core::DbPool& pool() const { return *pool_; }
  const std::string& key() const { return key_; }  // plain text
  const std::string& key_id() const { return key_id_; }
  // Whether `request` presents the key as the key check takes it: its first
  // authorization header is "Bearer " and the key; or, with no
  // authorization header, the first x-goog-api-key on a Gemini route
  // (/v1beta/…) or the first x-api-key on an Anthropic one (/v1/messages,
  // /v1/messages/count_tokens, /v1/models) is the key.
  bool presented_by(const GatewayRequest& request) const;

 private:
  std::filesystem::path dir_;
  std::optional<core::DbPool> pool_;
  std::string key_;
  std::string key_id_;
};

}  // namespace tarsk::gateway::testing
