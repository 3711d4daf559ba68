#pragma once

// The state every route handler receives, a copy per request: the
// application database (copies share one pool), the application's master
// key, the short-work pool, the adapter registry and the limits of provider
// calls. Copying it does no database work and takes no lock.
//
// The master key cannot be copied by design; the state shares the one the
// application holds (a handle that keeps the application's state alive),
// read-only.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "gateway/call_registry.hpp"
#include "gateway/executor.hpp"
#include "gateway/gateway_cache.hpp"
#include "providers/client_limits.hpp"

namespace tarsk::providers {
class ProviderRegistry;
}

namespace tarsk::gateway {

struct GatewayState {
  core::DbPool db;
  std::shared_ptr<const core::MasterKey> master_key;
  // The short-work pool: the key check, the handlers' database work and
  // decryption, the rows of finished calls (without a traffic writer) and
  // the key's last-use stamp.
  // Nothing waits there for a client or a provider.
  std::shared_ptr<BlockingExecutor> executor;
  // The program's one adapter registry (none: the handlers use one of their
  // own, built once).
  std::shared_ptr<const providers::ProviderRegistry> registry;
  // The limits of every provider call: the connect time-out, an idle limit
  // (no byte for five minutes, waiting for the answer's head included; time
  // the gateway holds a stream back for a slow client does not count) and
  // an overall limit of 30 minutes, long enough for a long generation.
  providers::ClientLimits provider_limits = default_provider_limits();
  // Where provider calls in flight are recorded, so that the runtime's end
  // can give them up (none: not recorded).
  std::shared_ptr<CallRegistry> calls{};
  // The writer of the usage and log rows, off the answers' path (none: each
  // request writes its rows itself, on the thread that has them).
  std::shared_ptr<core::GatewayTrafficWriter> traffic{};
  // What is kept of the database between requests (none: everything is read
  // per request, on the pool).
  std::shared_ptr<GatewayCache> cache{};

  static providers::ClientLimits default_provider_limits() {
    providers::ClientLimits limits;
    limits.connect_timeout = std::chrono::seconds(30);
    limits.low_speed_limit = 1;
    limits.low_speed_window = std::chrono::minutes(5);
    limits.total_timeout = std::chrono::minutes(30);
    return limits;
  }
};

// Records a served request's rows: its usage row (when it has one) and its
// log row. Never waits for the database when the state has a writer.
inline void record_gateway_traffic(const GatewayState& state,
                                   std::optional<core::GatewayUsageInput> usage,
                                   core::GatewayRequestLogInput log) {
  if (state.traffic) return state.traffic->record(std::move(usage), std::move(log));
  if (usage) return core::record_gateway_usage_and_log(state.db, *usage, log);
  (void)core::record_gateway_request_log(state.db, log);
}

}  // namespace tarsk::gateway
