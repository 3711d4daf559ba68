/*
 * Builds a route whose handles are all newly allocated, so it shares no state with another route
 * until it is itself copied.
 */
#include "acp-client/runtime/session_route.hpp"

namespace tarsk::acp {

SessionRoute SessionRoute::fresh(std::string binding_id, bool auto_approve) {
  return SessionRoute{
      std::move(binding_id),
      std::make_shared<SessionStateCell>(),
      std::make_shared<EventSinkCell>(),
      std::make_shared<std::atomic<bool>>(auto_approve),
      std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(PromptState::Idle)),
      std::make_shared<std::mutex>()};
}

}  // namespace tarsk::acp
