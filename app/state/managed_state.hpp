#pragma once

// The state records registered with the shell, one per type: `AppState`,
// `StartupPhase`, `MainWindowStartup`, `CrashDiagnosticsState` and the
// smaller records of single subsystems (the shared `providers::ProviderRegistry`,
// `SettingsFollowUps`, the gateway's `gateway::GatewayService`, ...).
// Registration is first-wins: a second record of a type already present is
// dropped and the first stays, so every handle already given out remains
// valid.
//
//   ManagedState& states = managed_state();
//   states.manage(std::make_shared<AppState>(...));   // true the first time
//   if (auto app = states.get<AppState>()) ...         // null before that

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tarsk::app {

class ManagedState {
 public:
  // Registers `value` unless a record of type T is registered already.
  // Returns true when `value` was stored.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return records_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered record of type T, or null when there is none yet.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(std::type_index(typeid(T)));
    if (found == records_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> records_;
};

// The process's registry.
ManagedState& managed_state();

}  // namespace tarsk::app
