/*
 * Runs a blocking capture command on a second thread and keeps its future in `answer_`, which the
 * other methods poll. `start` launches the command and waits for the overlay, the test then plays
 * the page, and `finish` takes the answer. The session slot is shared with the capturing code, so
 * it is read and emptied only under its mutex.
 */
#include "app/testing/capture_driver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/selection_toolbar/capture_session.hpp"

namespace tarsk::app::command_testing {

using namespace std::chrono_literals;

CaptureDriver::~CaptureDriver() {
  if (!answer_.valid()) return;
  while (answer_.wait_for(10ms) != std::future_status::ready) {
    // Declared before the lock, so the session is destroyed after the mutex is released.
    std::optional<ScreenshotSession> ended;
    auto& slot = capture_session_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.session) {
      ended = std::move(slot.session);
      // Moving from an optional leaves it engaged; the reset is what empties the slot.
      slot.session.reset();
      (void)ended->completion.send(CaptureOutcome::cancelled());
    }
  }
}

std::string CaptureDriver::start(std::string_view from) {
  answer_ = std::async(std::launch::async, [this, from = std::string(from)] {
    return test_.call_as(from, "selection_toolbar_capture_screenshot");
  });
  return wait_for_overlay();
}

std::string CaptureDriver::wait_for_overlay() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      auto& slot = capture_session_slot();
      std::lock_guard lock(slot.mutex);
      auto overlay = windows_.get_window(kCaptureOverlayLabel);
      if (slot.session && overlay && overlay->is_visible().value_or(false)) {
        return slot.session->capture_id;
      }
    }
    // The wait doubles as the polling pause, outside the lock; an answer before any overlay ends
    // the search early.
    if (answer_.valid() && answer_.wait_for(10ms) == std::future_status::ready) break;
    if (!answer_.valid()) std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no capture overlay opened";
  return {};
}

platform::InvokeAnswer CaptureDriver::finish() {
  if (!answer_.valid() || answer_.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the capture did not end";
    return platform::InvokeAnswer::error("the capture did not end");
  }
  // `get` leaves the future invalid, so `running` turns false and the destructor has nothing to
  // cancel.
  return answer_.get();
}

}  // namespace tarsk::app::command_testing
