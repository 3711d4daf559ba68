// The desktop commands: the proxy test against loopback only (a listener, a
// closed port, a listener whose backlog is full), the interface's log lines,
// the capabilities, and the fonts beside fc-list on a font folder of the
// test's own (FONTCONFIG_FILE) with fonts-dejavu-core.

#include "app/commands/desktop/desktop_commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "app/testing/command_fixture.hpp"
#include "platform/system_fonts.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

// A loopback listener on a free port; `backlog` 0 with nothing accepted
// leaves room for one waiting connection.
struct Listener {
  // The zeroed sin_port makes bind pick a free port, which getsockname then reads back. No accept
  // is needed for a client to connect: the kernel completes the handshake for connections waiting
  // in the backlog.
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Registers the desktop commands with the command fixture, so the tests call them by name with
// JSON arguments, as ok(...) for an answer and error(...) for a failure text.
class DesktopCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // Leaves SetUp when the base part fails, so no commands are added to a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(desktop_commands());
  }
  // The override belongs to the process, not to the fixture. Left in place, the 300 ms of one test
  // would carry over into the proxy tests after it.
  void TearDown() override { set_proxy_test_deadline_for_testing(std::nullopt); }
  Json proxy(const std::string& address, int port, const std::string& type = "http") {
    return ok("test_proxy", {{"proxyType", type}, {"proxyAddress", address}, {"proxyPort", port}});
  }
};

TEST_F(DesktopCommandsTest, TheProxyTestConnectsToTheAddressWhateverTheType) {
  Listener listener;
  for (const char* type : {"http", "socks5", "system", "anything"}) {
    const Json answer = proxy("127.0.0.1", listener.port, type);
    EXPECT_EQ(answer["ok"], true) << type << answer;
    ASSERT_TRUE(answer.contains("latency_ms")) << answer;
    // A wide bound for loopback that still lies well under the 5 s deadline, so a slow machine
    // does not fail the test.
    EXPECT_LT(answer["latency_ms"].get<std::uint64_t>(), 2000u);
    EXPECT_FALSE(answer.contains("error"));
    // The listener sees a connection that closes without data.
    const int accepted = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    char byte;
    // read waits for data or the end of the stream. 0 means the end came first; a single byte of a
    // proxy handshake would give 1.
    EXPECT_EQ(::read(accepted, &byte, 1), 0);
    ::close(accepted);
  }
  // A name instead of a literal address, so this call goes through the lookup as well.
  EXPECT_EQ(proxy("localhost", listener.port)["ok"], true);
  ::close(::accept(listener.fd, nullptr, nullptr));
}

TEST_F(DesktopCommandsTest, FailuresComeBackAsAnswersWithTheirTexts) {
  int closed_port = 0;
  {
    // The destructor closes the socket at the end of this block, before the request is made. A
    // port that was free a moment ago is unlikely to have another listener, so the connection is
    // refused.
    Listener gone;
    closed_port = gone.port;
  }
  EXPECT_EQ(proxy("127.0.0.1", closed_port),
            Json::parse(R"J({"ok":false,"error":"Connection refused (os error 111)"})J"));
  // The .invalid domain is reserved and has no hosts, so the lookup fails with or without a
  // network.
  const Json unknown = proxy("no-such-host.invalid", 80);
  EXPECT_EQ(unknown["ok"], false);
  // Only the start is compared, because the rest of the text comes from the system's resolver and
  // can differ between machines.
  EXPECT_TRUE(
      unknown["error"].get<std::string>().starts_with("failed to lookup address information: "))
      << unknown;
  // 70000 does not fit in 16 bits, so the call fails while its arguments are read and no
  // connection is tried.
  EXPECT_EQ(
      error("test_proxy", {{"proxyType", "http"}, {"proxyAddress", "x"}, {"proxyPort", 70000}}),
      "invalid args `proxyPort` for command `test_proxy`: invalid value: integer `70000`, "
      "expected u16");
}

TEST_F(DesktopCommandsTest, AListenerWhoseBacklogIsFullTimesOut) {
  Listener full(0);
  // Connections nobody accepts fill the queue; later ones wait.
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a blocking connect would hang the test itself as soon as the queue is
    // full. Linux leaves further connection requests unanswered in that state instead of refusing
    // them, and this is what makes the command wait until its deadline.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(full.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    waiting.push_back(fd);
  }
  // Keeps the test short. The expected text still says 5s, as it is a constant and not made from
  // the deadline.
  set_proxy_test_deadline_for_testing(std::chrono::milliseconds(300));
  EXPECT_EQ(proxy("127.0.0.1", full.port),
            Json::parse(R"J({"ok":false,"error":"Connection timed out (5s)"})J"));
  for (int fd : waiting) ::close(fd);
}

TEST_F(DesktopCommandsTest, TheInterfacesLinesEnterTheLogUnderItsTarget) {
  // "Info" has no branch of its own in diagnostic_log_level: it reaches the same fallback as
  // "fatal" and the empty text.
  const struct {
    const char* level;
    base::log::Level as;
  } levels[] = {{"  WARNING ", base::log::Level::Warn}, {"warn", base::log::Level::Warn},
                {"error", base::log::Level::Error},     {"Debug", base::log::Level::Debug},
                {"trace", base::log::Level::Trace},     {"Info", base::log::Level::Info},
                {"fatal", base::log::Level::Info},      {"", base::log::Level::Info}};
  for (const auto& c : levels) EXPECT_EQ(diagnostic_log_level(c.level), c.as) << c.level;

  const std::string exact(8192, 'a');
  // Exactly 8192 bytes stay untouched; with one more, the added "b" is what gets cut.
  EXPECT_EQ(shorten_diagnostic_message(exact), exact);
  EXPECT_EQ(shorten_diagnostic_message(exact + "b"), exact + "...<truncated>");
  // "é" (two bytes) across the limit: the text ends before it.
  const std::string straddle = std::string(8191, 'a') + "é";
  // The text has 8193 bytes, and the byte at index 8192 is the second one of "é". The cut
  // therefore moves back to 8191 and drops the whole character.
  EXPECT_EQ(shorten_diagnostic_message(straddle), std::string(8191, 'a') + "...<truncated>");

  tarsk::testing::LogCapture log(base::log::Level::Trace);
  EXPECT_EQ(ok("write_diagnostic_log", {{"level", " WARNING "}, {"message", "from the page"}}),
            Json(nullptr));
  const auto lines = log.lines();
  // Exactly one line: the command adds none of its own. The assertion also guards the lines[0]
  // accesses below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "tarsk_frontend");
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].message, "from the page");
}

TEST_F(DesktopCommandsTest, CapabilitiesAndTheDevtoolsSwitch) {
  // The devtools entry is the last of the six. Each call runs the command again, so the loops
  // below also show that the variable is not cached: an answer kept from the first round would
  // fail the "off" values.
  const auto last = [&] { return ok("get_desktop_capabilities").back()["supported"]; };
  for (const char* on : {" Yes ", "1", "TRUE", "on"}) {
    tarsk::testing::ScopedEnv env("TARSK_ENABLE_DEVTOOLS", on);
    EXPECT_EQ(last(), true) << on;
  }
  // "enabled" is here because only the four listed words switch it on; any other text, the empty
  // one included, means off.
  for (const char* off : {"0", "false", "enabled", ""}) {
    tarsk::testing::ScopedEnv env("TARSK_ENABLE_DEVTOOLS", off);
    EXPECT_EQ(last(), false) << off;
  }
  // Outside the loops the surrounding environment counts, so the false in the last entry needs
  // TARSK_ENABLE_DEVTOOLS to be unset or off where the tests run.
  EXPECT_EQ(ok("get_desktop_capabilities"), Json::parse(R"([{"key":"tray","supported":true},
                {"key":"global_shortcut","supported":true},
                {"key":"protocol_handler","supported":true},
                {"key":"mini_window","supported":true},
                {"key":"notification","supported":true},
                {"key":"devtools_context_menu","supported":false}])"));
  EXPECT_EQ(ok("send_desktop_notification", {{"title", ""}, {"body", ""}}), Json(nullptr));

  tarsk::testing::LogCapture log(base::log::Level::Info);
  // The label reaches the log line through ctx.window_label(). In the expected text the string
  // field is quoted and the boolean is not.
  window_label_ = "conversation-popout:c1";
  EXPECT_EQ(ok("open_devtools"), Json(nullptr));
  EXPECT_EQ(
      log.starting_with("Opening Tarsk WebView devtools"),
      (std::vector<std::string>{"Opening Tarsk WebView devtools window=\"conversation-popout:c1\" "
                                "devtools_context_menu_enabled=false"}));
}

// A fontconfig configuration holding only the fonts the test copies in.
class FontFolder {
 public:
  FontFolder() {
    const fs::path fonts = dir_.path() / "fonts";
    fs::create_directories(fonts / "copy");
    // The files have to be installed at this path; copy_file throws when one is missing, and the
    // test then fails while the folder is being built.
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf"}) {
      fs::copy_file(fs::path("/usr/share/fonts/truetype/dejavu") / file, fonts / file);
    }
    // The same face twice: merged into one.
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts / "copy/Again.ttf");
    // The cache directory lies in the temporary folder too, so fontconfig needs no cache outside
    // it and finds none from other fonts.
    tarsk::testing::write_file(dir_.path() / "fonts.conf",
                               "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + fonts.string() +
                                   "</dir><cachedir>" + (dir_.path() / "cache").string() +
                                   "</cachedir></fontconfig>\n");
    // Set last, when the configuration is complete. Child processes inherit the variable, so
    // fc-list sees the same fonts as the code under test.
    env_ = std::make_unique<tarsk::testing::ScopedEnv>("FONTCONFIG_FILE",
                                                       (dir_.path() / "fonts.conf").string());
  }

 private:
  tarsk::testing::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the variable stops pointing at the folder
  // before the folder goes.
  std::unique_ptr<tarsk::testing::ScopedEnv> env_;
};

// A command that exits with an error marks the test as failed, with its output in the message, but
// the lines are still returned. Blank lines are dropped.
std::vector<std::string> output_lines(const std::string& command) {
  auto out = tarsk::testing::run_command(command);
  EXPECT_EQ(out.exit_code, 0) << out.output;
  std::vector<std::string> lines;
  std::istringstream in(out.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST_F(DesktopCommandsTest, FontsAreListedAsFcListSeesThem) {
  FontFolder folder;
  // fc-list gives one line per distinct family value list.
  std::set<std::string> theirs;
  // Names of one family are separated by commas and the first is kept. Without a comma find gives
  // npos, and substr then returns the whole line.
  for (const auto& line : output_lines("fc-list : family"))
    theirs.insert(line.substr(0, line.find(',')));
  const Json families = ok("list_system_fonts");
  EXPECT_EQ(families, Json::parse(R"(["DejaVu Sans", "DejaVu Serif"])"));
  // Compared as sets, because the order in which fc-list prints is not part of the check; the line
  // above already fixes the order of the answer.
  EXPECT_EQ(std::set<std::string>(families.begin(), families.end()), theirs);

  // The padding and the odd capitals check that the family is matched trimmed and without regard
  // to case. Three files of this family lie in the folder, but Again.ttf repeats the regular face,
  // so two faces are expected.
  const Json faces = ok("list_system_font_faces", {{"family", "  dejavu SANS "}});
  EXPECT_EQ(faces, Json::parse(R"([
      {"name":"Regular","weight":400,"style":"normal","local_names":["DejaVu Sans","DejaVuSans"]},
      {"name":"Bold","weight":700,"style":"normal",
       "local_names":["DejaVu Sans Bold","DejaVuSans-Bold"]}])"));
  // The full and PostScript names beside fc-query's.
  const auto bold = output_lines(
      "fc-query -f '%{fullname}|%{postscriptname}\\n' "
      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  ASSERT_EQ(bold.size(), 1u);
  EXPECT_EQ(bold[0], "DejaVu Sans Bold|DejaVuSans-Bold");
  // A blank family and an unknown one both give an empty array instead of an error.
  EXPECT_EQ(ok("list_system_font_faces", {{"family", "   "}}), Json::array());
  EXPECT_EQ(ok("list_system_font_faces", {{"family", "No Such Family"}}), Json::array());
}

// These rules work on plain values, so the test needs neither the fixture nor any installed font.
TEST(SystemFontRulesTest, FaceNamesWeightsMergingAndLanguages) {
  using platform::face_name;
  // The family is expected to go from the front of the full name, in any case and even when it
  // stands there twice. If nothing is left, weight and style make the name: 300 with italic gives
  // "Light Italic", 400 with italic just "Italic". A full name that does not start with the family
  // is passed over, so "Other Face" at 100 becomes "Thin".
  const struct {
    const char* full;
    std::uint16_t weight;
    const char* style;
    const char* name;
  } names[] = {
      {"Example Sans Semibold Italic", 600, "italic", "Semibold Italic"},
      {"example sans Bold", 700, "normal", "Bold"},
      {"Example Sans", 400, "normal", "Regular"},
      {"Example Sans", 400, "italic", "Italic"},
      {"Example Sans", 300, "italic", "Light Italic"},
      {"Example Sans", 900, "oblique", "Black Oblique"},
      {"Example Sans - Condensed", 400, "normal", "Condensed"},
      {"Example Sans Example Sans", 400, "normal", "Regular"},
      {"Other Face", 100, "normal", "Thin"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(face_name("Example Sans", c.full, c.weight, c.style), c.name) << c.full;
  }
  // The values sit on the borders between classes: 149 is still Thin and 150 already Extra Light,
  // and each later class begins at its own 50, such as Regular at 350.
  const std::uint16_t classes[] = {149, 150, 250, 350, 450, 550, 650, 750, 850};
  const char* class_names[] = {"Thin",     "Extra Light", "Light",      "Regular", "Medium",
                               "SemiBold", "Bold",        "Extra Bold", "Black"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(platform::weight_class_name(classes[i]), class_names[i]);

  using Face = platform::SystemFontFace;
  // Faces of equal weight and style become one, and the result is ordered by weight. Local names
  // are joined without repeats, so "A-Bold" appears once. At 800 the "y" of "Bold" comes before
  // the "x" of "Heavy Bold", although it was given later.
  const auto merged = platform::sort_and_merge_faces({
      {"Bold", 700, "normal", {"A Bold", "A-Bold"}},
      {"Light", 300, "normal", {"A Light"}},
      {"Bold 2", 700, "normal", {"A Bold 2", "A-Bold"}},
      {"Heavy Bold", 800, "normal", {"x"}},
      {"Bold", 800, "normal", {"y"}},
  });
  EXPECT_EQ(merged, (std::vector<Face>{{"Light", 300, "normal", {"A Light"}},
                                       {"Bold 2", 700, "normal", {"A Bold", "A-Bold", "A Bold 2"}},
                                       {"Heavy Bold", 800, "normal", {"y", "x"}}}));

  // The locale is matched in steps: "zh_CN.UTF-8" finds "zh-cn" despite underscore, capitals and
  // encoding, and "fr-CA" falls back to "fr". "de" has no entry here and takes the English name;
  // where English is missing as well, the first entry is used.
  const std::vector<platform::LocalizedName> localized = {
      {"Famille", "fr"}, {"Family", "en"}, {"家族", "zh-cn"}};
  EXPECT_EQ(platform::choose_localized_name(localized, "zh_CN.UTF-8"), "家族");
  EXPECT_EQ(platform::choose_localized_name(localized, "fr-CA"), "Famille");
  EXPECT_EQ(platform::choose_localized_name(localized, "de"), "Family");
  EXPECT_EQ(platform::choose_localized_name({{"Erste", "de"}, {"Zweite", "it"}}, "ja"), "Erste");
}

}  // namespace
}  // namespace tarsk::app
