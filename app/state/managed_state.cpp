/*
 * Holds the process-wide registry in a function-local static, built on first use even when threads
 * race.
 */
#include "app/state/managed_state.hpp"

namespace tarsk::app {

ManagedState& managed_state() {
  static ManagedState states;
  return states;
}

}  // namespace tarsk::app
