/*
 * Passes a command's answer to its delivery callback at most once, with the destructor supplying
 * an error if none was given.
 */
#include "platform/invocation.hpp"

#include "base/log.hpp"

namespace tarsk::platform {

Responder::~Responder() {
  if (answered_.load()) return;
  base::log::error("tarsk_platform::invoke", "invocation dropped without an answer");
  answer(InvokeAnswer::error("the command ended without an answer"));
}

bool Responder::answer(InvokeAnswer answer) {
  // The exchange tests and sets in one step, so of two racing calls only one delivers.
  if (answered_.exchange(true)) return false;
  if (deliver_) {
    try {
      deliver_(std::move(answer));
    } catch (const std::exception& error) {
      base::log::error("tarsk_platform::invoke", "delivering an answer failed: {}", error.what());
    } catch (...) {
      base::log::error("tarsk_platform::invoke", "delivering an answer failed");
    }
  }
  return true;
}

}  // namespace tarsk::platform
