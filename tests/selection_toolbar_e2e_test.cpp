// The selection toolbar in the real program under an X server the test
// starts: a selection made by another X client reaches the toolbar page
// (held until the page reports ready, and only to its window), and the
// page's commands answer as they should, with the clipboard read back by
// xclip and the search URL caught by a fake xdg-open.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_xdg_open.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class SelectionToolbarE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    ASSERT_NO_FATAL_FAILURE(start({{"DISPLAY", server_.display()}}));
  }

  // A command as the toolbar's page sends it.
  testing::BridgeAnswer from_toolbar(const std::string& command, const Json& args) {
    platform::LoopbackHttpClient client(info_.port, 30s);
    platform::HttpCall request;
    request.method = "POST";
    request.target = "/ipc/" + command;
    // The token admits the request and the window header says which page is calling;
    // selection_toolbar_get_input below is refused without the toolbar's name.
    request.headers = {{"Authorization", "Bearer " + info_.token},
                       {"Content-Type", "application/json"},
                       {"X-Tarsk-Window", "selection-toolbar"}};
    request.body = base::json::compact(args);
    auto reply = client.send(request);
    EXPECT_TRUE(reply) << reply.error();
    // EXPECT_TRUE does not end the function, so a failed send gives back a default answer instead
    // of reading an empty reply.
    return reply ? testing::BridgeAnswer{reply->status, reply->body} : testing::BridgeAnswer{};
  }

  std::unique_ptr<platform::SseClient> listen(const std::string& window) {
    platform::HttpHeaders headers;
    // An empty name leaves the header out, which is how the test listens as the main window.
    if (!window.empty()) headers.emplace_back("X-Tarsk-Window", window);
    auto events = platform::SseClient::open(info_.port, info_.token, {}, headers);
    EXPECT_TRUE(events) << events.error();
    // Null after a failed open, so callers check the pointer before using it.
    return events ? std::move(*events) : nullptr;
  }

  // Polls until `ready` holds (bounded).
  bool eventually(const std::function<bool()>& ready) {
    // 200 rounds of 50 ms give about 10 seconds, plus the time spent in `ready` itself. The first
    // check comes before any sleep.
    for (int i = 0; i < 200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::XvfbServer server_;
  testing::FakeXdgOpen opener_;  // on PATH before the program starts
};

TEST_F(SelectionToolbarE2eTest, ASelectionReachesTheToolbarPageAndItsCommandsAnswer) {
  // The whole record is read, changed in one place and sent back, because a save puts keys it is
  // not given back to their defaults.
  Json settings = ok("get_settings");
  settings["selection_toolbar"]["enabled"] = true;
  ASSERT_EQ(call("save_settings", Json{{"settings", settings}}).status, 200);
  // The save can answer before the toolbar is up, so the selection waits until the state reads
  // "running".
  ASSERT_TRUE(eventually([&] {
    return ok("selection_toolbar_get_runtime_status")["state"] == "running";
  })) << run_->output();
  // Both streams are open before anything is selected, so each can show what arrives at its window
  // from then on.
  auto toolbar_events = listen("selection-toolbar");
  auto main_events = listen("");
  ASSERT_TRUE(toolbar_events && main_events);

  // Another program selects text: the session waits for the page.
  ASSERT_EQ(testing::run_command(
                "(printf 'picked words' | xclip -quiet -selection primary >/dev/null 2>&1 &)")
                .exit_code,
            0);
  // The snapshot shows that the program has taken up the selection; without this wait, the silence
  // checked next could just mean that nothing had been noticed yet.
  ASSERT_TRUE(eventually([&] {
    return !ok("selection_toolbar_get_snapshot")["session"].is_null();
  })) << run_->output();
  // The result has two layers: the outer one fails if the stream broke, the inner one is empty if
  // no event came within 300 ms.
  auto early = toolbar_events->next_event(300ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "no session before the page is ready: " << (*early)->event;

  ASSERT_EQ(from_toolbar("selection_toolbar_frontend_ready", Json::object()).status, 200);
  auto session_frame = testing::next_named(*toolbar_events, "selection-toolbar://session");
  ASSERT_TRUE(session_frame);
  auto session = base::json::parse(session_frame->data).value();
  // This id names the selection in the input, pin, copy and search commands below.
  const std::string id = session["selection_id"];
  EXPECT_EQ(session["input_kind"], "text");
  EXPECT_EQ(session["tools"].size(), 6u);
  EXPECT_EQ(session["theme"], "light");
  // Reporting ready a second time is accepted but must not send the same session again.
  ASSERT_EQ(from_toolbar("selection_toolbar_frontend_ready", Json::object()).status, 200);
  auto again = toolbar_events->next_event(500ms);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "delivered once";

  // The page's commands.
  EXPECT_EQ(error("selection_toolbar_get_input", {{"selectionId", id}}),
            "Selection toolbar input is only available to its own window");
  // The same id is answered once the request names the toolbar window. The extra parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(from_toolbar("selection_toolbar_get_input", {{"selectionId", id}}).json(),
            (Json{{"kind", "text"}, {"text", "picked words"}}));
  EXPECT_EQ(
      from_toolbar("selection_toolbar_set_pinned", {{"selectionId", id}, {"pinned", true}}).json(),
      Json(true));
  EXPECT_EQ(from_toolbar("selection_toolbar_copy_selection", {{"selectionId", id}}).status, 200);
  // The words came from the primary selection, so finding them in the clipboard shows that the
  // command copied them across.
  EXPECT_EQ(testing::run_command("xclip -o -selection clipboard").output, "picked words");
  EXPECT_EQ(from_toolbar("selection_toolbar_search_selection", {{"selectionId", id}}).status, 200);
  std::vector<std::vector<std::string>> opened;
  // The browser call can come after the command's answer, so runs are gathered over several polls.
  ASSERT_TRUE(eventually([&] {
    for (auto& run : opener_.take_runs()) opened.push_back(std::move(run));
    return !opened.empty();
  }));
  // The whole argument list is compared: one URL, with the space in "picked words" written as %20.
  EXPECT_EQ(opened[0], std::vector<std::string>{"https://www.google.com/search?q=picked%20words"});
  EXPECT_EQ(from_toolbar("selection_toolbar_set_surface", {{"surface", "result"}}).json(),
            Json(nullptr));
  EXPECT_EQ(from_toolbar("selection_toolbar_copy_result", {{"requestId", "none"}}).json(),
            Json("The selection toolbar result is no longer available"));
  EXPECT_EQ(from_toolbar("selection_toolbar_close", {{"reason", "user_closed"}}).status, 200);
  auto hidden = testing::next_named(*toolbar_events, "selection-toolbar://hidden");
  ASSERT_TRUE(hidden);
  // Event data is JSON text, so the string keeps its quotes.
  EXPECT_EQ(hidden->data, "\"user_closed\"");

  // The main window's listener saw none of it.
  for (;;) {
    // Reads until 300 ms pass in silence. Other events may turn up here; only those with the
    // toolbar's prefix fail the test.
    auto frame = main_events->next_event(300ms);
    ASSERT_TRUE(frame);
    if (!*frame) break;
    EXPECT_FALSE((*frame)->event.starts_with("selection-toolbar://")) << (*frame)->event;
  }
}

}  // namespace
}  // namespace tarsk
