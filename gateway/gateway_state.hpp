#pragma once

// The state every route handler receives, a copy per request: the
// application database (copies share one pool), the application's master
// key, and the executor for blocking work. Copying it does no database work
// and takes no lock.
//
// The master key cannot be copied by design; the state shares the one the
// application holds (a handle that keeps the application's state alive),
// read-only.

#include <memory>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "gateway/executor.hpp"

namespace tarsk::providers {
class ProviderRegistry;
}

namespace tarsk::gateway {

struct GatewayState {
  core::DbPool db;
  std::shared_ptr<const core::MasterKey> master_key;
  // Where handlers start work that outlives them (relay tasks) and where the
  // key check stamps a key's last use.
  std::shared_ptr<BlockingExecutor> executor;
  // The program's one adapter registry (none: the handlers use one of their
  // own, built once).
  std::shared_ptr<const providers::ProviderRegistry> registry;
};

}  // namespace tarsk::gateway
