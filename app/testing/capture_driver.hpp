#pragma once

// Drives a screenshot capture from a test: `selection_toolbar_capture_
// screenshot` answers only once its capture has ended, so it runs on a
// second thread while the test plays the overlay page.
//
//   CaptureDriver capture(*this, world.windows);
//   const std::string id = capture.start();          // the overlay is open
//   call_as("capture-overlay", "capture_overlay_confirm", {...});
//   EXPECT_EQ(capture.finish().body, "null");

#include <future>
#include <string>
#include <string_view>

#include "app/testing/command_fixture.hpp"
#include "platform/headless_host.hpp"
#include "platform/invocation.hpp"

namespace tarsk::app::command_testing {

class CaptureDriver {
 public:
  CaptureDriver(const CommandTest& test, platform::HeadlessWindowHost& windows)
      : test_(test), windows_(windows) {}
  // A capture still waiting (a test that failed half-way) is cancelled
  // through its session and its answer waited for.
  ~CaptureDriver();

  // Starts the command from `from` and waits (bounded) until the overlay
  // window shows with its session; the capture id, or empty (and a test
  // failure) when none opened.
  std::string start(std::string_view from = "main");
  // Waits (bounded) until an overlay shows with its session, however the
  // capture was started; its id, or empty (and a test failure).
  std::string wait_for_overlay();
  // The command's answer, waited for (bounded).
  platform::InvokeAnswer finish();
  bool running() const { return answer_.valid(); }

 private:
  const CommandTest& test_;
  platform::HeadlessWindowHost& windows_;
  std::future<platform::InvokeAnswer> answer_;
};

}  // namespace tarsk::app::command_testing
