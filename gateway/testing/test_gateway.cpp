/*
 * Puts a real listener on a loopback port, and a throwaway database holding one key, at the
 * service of code that wants to talk to the gateway over a socket. The constructor binds first,
 * learns the port, then hands the bound socket to one of the spawn functions along with the handle
 * and running flag that it keeps sharing with the listener. Teardown goes shutdown, join, then
 * runtime.
 */
#include "gateway/testing/test_gateway.hpp"

#include <unistd.h>

#include <array>
#include <stdexcept>
#include <system_error>

#include "core/repo/gateway/gateway_key_repo.hpp"
#include "gateway/gateway_control.hpp"

namespace tarsk::gateway::testing {

// Each call builds a new object from the same bytes, so create_test_key and a gateway made later
// work with equal master keys.
std::shared_ptr<const core::MasterKey> test_master_key() {
  std::array<std::uint8_t, core::MasterKey::kSize> bytes{};
  bytes.fill(0x42);
  return std::make_shared<const core::MasterKey>(bytes);
}

std::string create_test_key(const core::DbPool& db, const std::string& name) {
  auto created = core::create_gateway_key(db, *test_master_key(), name);
  if (!created) throw std::runtime_error(created.error().display());
  return created->plain_key;
}

// state_ takes its executor from runtime_, which works because runtime_ is declared, and so
// initialised, first.
TestGateway::TestGateway(const core::DbPool& db, TestGatewayConfig config)
    : runtime_(std::make_unique<GatewayRuntime>(config.runtime)),
      state_{db,
             test_master_key(),
             runtime_->executor(),
             nullptr,
             config.provider_limits,
             runtime_->calls(),
             std::make_shared<core::GatewayTrafficWriter>(db),
             std::make_shared<GatewayCache>()} {
  auto address = parse_socket_address("127.0.0.1:0");
  auto bound = BoundListener::bind(*address, 128);
  if (!bound) throw std::runtime_error("bind: " + bound.error());
  auto local = bound->local_address();
  if (!local) throw std::runtime_error("local address: " + local.error());
  port_ = local->port();
  // TLS wins over redirect_to: with both set, the redirect is ignored.
  if (config.tls) {
    task_ = spawn_https_listener(*runtime_, *local, config.tls,
                                 build_gateway_router(state_, config.handlers), handle_,
                                 std::move(*bound), nullptr, running_, config.options);
    return;
  }
  std::shared_ptr<const Router> router = config.redirect_to
                                             ? build_https_redirect_router(*config.redirect_to)
                                             : build_gateway_router(state_, config.handlers);
  task_ = spawn_http_listener(*runtime_, *local, std::move(*bound), handle_, router, running_,
                              nullptr, config.options);
}

TestGateway::~TestGateway() {
  handle_->graceful_shutdown(std::chrono::milliseconds(0));
  task_.join();
  // Reset by hand, because members are destroyed in reverse order and state_ would otherwise go
  // before the runtime it was built on.
  runtime_.reset();
}

KeyedDatabase::KeyedDatabase() : KeyedDatabase(std::filesystem::temp_directory_path()) {}

KeyedDatabase::KeyedDatabase(const std::filesystem::path& parent) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
  std::string pattern = (parent / "tarsk-gateway-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  auto pool = core::open_database((dir_ / "app.db").string());
  if (!pool) throw std::runtime_error(pool.error().display());
  pool_.emplace(std::move(*pool));
  key_ = create_test_key(*pool_);
  auto found = core::find_enabled_gateway_key_by_hash(*pool_, key_);
  if (!found) throw std::runtime_error(found.error().display());
  key_id_ = found->id;
}

bool KeyedDatabase::presented_by(const GatewayRequest& request) const {
  // An authorization header settles the answer alone: a wrong one gives false even beside a
  // correct x-api-key.
  if (const auto authorization = request.header("authorization")) {
    return *authorization == "Bearer " + key_;
  }
  const std::string_view path = request.path;
  std::optional<std::string_view> own;
  if (path.starts_with("/v1beta/")) {
    own = request.header("x-goog-api-key");
  } else if (path == "/v1/messages" || path == "/v1/messages/count_tokens" ||
             path == "/v1/models") {
    own = request.header("x-api-key");
  }
  // On other routes own stays empty, and an empty optional never equals a string.
  return own == key_;
}

KeyedDatabase::~KeyedDatabase() {
  // The pool is let go before its folder is deleted; the error code keeps remove_all from throwing
  // out of the destructor.
  pool_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace tarsk::gateway::testing
