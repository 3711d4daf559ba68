/*
 * Runs the clipboard against a private Xvfb server, with xclip as the other client in both
 * directions. Ownership changes reach the counter through the serving thread some time after a
 * write returns, so the tests poll for them with a bound instead of checking once.
 */
#include "platform/x11/x11_clipboard.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/command.hpp"
#include "tests/support/xvfb.hpp"

namespace tarsk::platform::x11 {
namespace {

using tarsk::testing::run_command;

std::string xclip_out() {
  auto result = run_command("xclip -o -selection clipboard 2>/dev/null");
  return result.exit_code == 0 ? result.output : "<none>";
}

// Waits (bounded) until the counter moved past `from`.
bool counted_past(X11Clipboard& clipboard, std::uint64_t from) {
  // 500 rounds of 10 ms: gives up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (clipboard.change_count() > from) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(X11Clipboard, ServesWhatItWritesToOtherClients) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  X11Clipboard clipboard;
  // This first call also starts the serving thread, so the write below falls within the counting.
  const auto before = clipboard.change_count();
  ASSERT_TRUE(clipboard.write_text("h\u00e9llo \u4f60\u597d"));
  EXPECT_EQ(xclip_out(), "h\u00e9llo \u4f60\u597d");
  EXPECT_EQ(clipboard.read_text(), "h\u00e9llo \u4f60\u597d");
  EXPECT_TRUE(counted_past(clipboard, before));
  // Latin-1 for the STRING target, "?" for what it cannot hold.
  EXPECT_EQ(
      run_command("xclip -o -selection clipboard -t STRING | od -An -tx1 | tr -d ' \\n'").output,
      "68e96c6c6f203f3f");
  // Larger than one request: INCR chunks.
  const std::string large(700'000, 'z');
  ASSERT_TRUE(clipboard.write_text(large));
  // 700000 bytes are above the 64 KiB limit, so this arrives whole only if every chunk follows the
  // last.
  EXPECT_EQ(xclip_out(), large);
  // Emptied: nobody owns it.
  ASSERT_TRUE(clipboard.write_text(std::nullopt));
  EXPECT_EQ(xclip_out(), "<none>");
  EXPECT_FALSE(clipboard.read_text());
}

TEST(X11Clipboard, ReadsAnotherOwnersTextAndCountsItsChanges) {
  tarsk::testing::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  X11Clipboard clipboard;
  ASSERT_TRUE(clipboard.write_text("ours"));
  // Our own change is counted too, once the server has told of it.
  ASSERT_TRUE(counted_past(clipboard, 0));
  // Taken only after the program's own change was counted; otherwise that late event could pass
  // for the other client's.
  const auto before = clipboard.change_count();
  ASSERT_EQ(run_command("(printf 'theirs' | xclip -quiet -selection clipboard >/dev/null 2>&1 &)")
                .exit_code,
            0);
  ASSERT_TRUE(counted_past(clipboard, before));
  std::optional<std::string> text;
  for (int i = 0; i < 500 && text != "theirs"; ++i) {
    text = clipboard.read_text();
    if (text != "theirs") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, "theirs");
}

}  // namespace
}  // namespace tarsk::platform::x11
