// The built-in tools' argument reading, cuts and sizes as tables; the file
// tools on small temporary trees (links, dot folders, bad UTF-8, a FIFO).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/http/local_network.hpp"
#include "base/json/parse.hpp"
#include "core/builtin_tools/builtin_server.hpp"
#include "core/builtin_tools/fetch_page.hpp"
#include "core/builtin_tools/file_tools.hpp"
#include "core/builtin_tools/tool_arguments.hpp"
#include "core/mcp_client/tool_call.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::builtin_tools {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json json_of(std::string_view text) { return *base::json::parse(text); }

// Folds the flag and the text into one string, so one comparison checks both: an error "x" becomes
// "E|x", a normal output "x" becomes "|x".
std::string shown(const McpToolOutput& output) {
  return (output.is_error ? "E|" : "|") + output.text;
}

// Binary mode keeps bytes such as a lone 0xE9 as they are. The stream is a temporary, so the file
// is flushed and closed before the next statement reads it.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The limits of the integer reader: 18446744073709551615 is the largest 64-bit value and counts,
// one more does not. 3.0 and 1e3 are whole numbers but written as floating point, so they are
// refused. Arguments that are an array, a string or null give no value instead of throwing.
TEST(ToolArguments, OnlyStringsAndPlainNonNegativeIntegersCount) {
  struct Case {
    std::string arguments;
    std::optional<std::uint64_t> integer;
  } cases[] = {
      {R"({"n":5})", 5},
      {R"({"n":0})", 0},
      {R"({"n":18446744073709551615})", 18446744073709551615u},
      {R"({"n":18446744073709551616})", std::nullopt},
      {R"({"n":2.5})", std::nullopt},
      {R"({"n":3.0})", std::nullopt},
      {R"({"n":1e3})", std::nullopt},
      {R"({"n":-5})", std::nullopt},
      {R"({"n":"300"})", std::nullopt},
      {R"({"n":true})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(integer_argument(json_of(c.arguments), "n"), c.integer) << c.arguments;
  EXPECT_EQ(text_argument(json_of(R"({"url":"u"})"), "url"), "u");
  EXPECT_EQ(text_argument(json_of(R"({"url":5})"), "url"), std::nullopt);
  EXPECT_EQ(text_argument(json_of(R"("u")"), "url"), std::nullopt);
}

// With limit 7, "ab\ncd\nef" is first cut to "ab\ncd\ne", then at its last line feed, at index 5,
// which leaves 5 of 8. The euro sign takes bytes 2 to 4, so limit 3 falls inside it and backs up
// to 2. The "characters" in the notice are therefore bytes. Text that fits, even empty text with
// limit 0, gets no notice.
TEST(TruncateFetchedText, CutsAtACharacterThenAtTheLastLineFeed) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string expected;
  } cases[] = {
      {"abcde", 5, "abcde"},
      {"", 0, ""},
      {"abcdef", 0, "\n\n... (truncated, showing first 0 of 6 characters)"},
      {"abcdef", 4, "abcd\n\n... (truncated, showing first 4 of 6 characters)"},
      {"ab\ncd\nef", 7, "ab\ncd\n\n... (truncated, showing first 5 of 8 characters)"},
      {"ab" + euro + "c", 3, "ab\n\n... (truncated, showing first 2 of 6 characters)"},
      {"\nabc", 2, "\n\n... (truncated, showing first 0 of 4 characters)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncate_fetched_text(c.text, c.limit), c.expected) << c.text << " " << c.limit;
}

// 1280 bytes are exactly 1.25 KB, and the tie goes to the even digit, 1.2. The unit is chosen
// before rounding, so 1048575 bytes show as 1024.0 KB and not 1.0 MB. TB is the largest unit,
// hence 2048.0 TB.
TEST(FormatFileSize, OneDecimalTiesToEven) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0.0 B"},           {1023, "1023.0 B"},
      {1024, "1.0 KB"},       {1280, "1.2 KB"},
      {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},    {1ull << 30, "1.0 GB"},
      {1ull << 40, "1.0 TB"}, {(1ull << 40) * 2048, "2048.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

// Covers the 50000-byte cut with and without line feeds, and then the refusals, whose texts must
// match exactly, including the path as the caller gave it.
TEST(ReadFile, TextsCutsAndEveryRefusal) {
  testing::TempDir dir;
  write_file(dir / "long.txt", std::string(60000, 'x'));
  std::string lines;
  // The numbers have one to four digits, so the text is 70 + 720 + 8100 + 50000 = 58890 bytes,
  // enough to pass the 50000 limit.
  for (int i = 0; i < 6000; ++i) lines += "line " + std::to_string(i) + "\n";
  write_file(dir / "lines.txt", lines);
  write_file(dir / "empty.txt", "");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence. Here the file ends right after it, so the
  // text is invalid.
  write_file(dir / "latin1.txt", "caf\xE9");
  fs::create_directory(dir / "folder");
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here. Reading
  // it like an ordinary file would hang the test instead of giving the expected refusal.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto read = [&](const std::string& name) {
    return shown(read_file(Json{{"path", (dir / name).string()}}));
  };
  EXPECT_EQ(read("long.txt"), "|" + std::string(50000, 'x') +
                                  "\n\n... (truncated, showing first 50000 of 60000 characters)");
  const std::size_t cut = lines.substr(0, 50000).rfind('\n');
  EXPECT_EQ(read("lines.txt"), "|" + lines.substr(0, cut) + "\n\n... (truncated, showing first " +
                                   std::to_string(cut) + " of " + std::to_string(lines.size()) +
                                   " characters)");
  EXPECT_EQ(read("empty.txt"), "|");

  const std::string prefix = "E|Error reading file '" + dir.path().string() + "/";
  EXPECT_EQ(read("latin1.txt"), prefix + "latin1.txt': stream did not contain valid UTF-8");
  EXPECT_EQ(read("folder"), prefix + "folder': Is a directory (os error 21)");
  EXPECT_EQ(read("fifo"), prefix + "fifo': not a regular file");
  EXPECT_EQ(read("missing"), prefix + "missing': No such file or directory (os error 2)");
  EXPECT_EQ(shown(read_file(Json())), "E|Error: path parameter is required");
  EXPECT_EQ(shown(read_file(json_of(R"({"path":7})"))), "E|Error: path parameter is required");
}

// The program's own data folder (master key, bridge token, database) is
// never read or listed, whichever way a path leads there.
TEST(FileServer, TheProgramsDataFolderIsRefused) {
  testing::TempDir home;
  testing::TempDir elsewhere;
  const fs::path data = home.path() / ".tarsk";
  fs::create_directories(data / "logs");
  write_file(data / "master.key", "secret");
  write_file(elsewhere / "notes.txt", "fine");
  fs::create_symlink(data / "master.key", elsewhere / "key_link");
  fs::create_directory_symlink(data, elsewhere / "data_link");
  // Points to a name that does not exist inside the data folder, so the refusal can't depend on
  // the target being there.
  fs::create_symlink(data / "new", elsewhere / "dangling_link");
  const std::string home_text = home.path().string();
  // Replaces the folder lookup for the whole process: HOME leads to the temporary home and other
  // variables read as unset. The lambda holds home_text by reference, so it must not be used after
  // this test's locals are gone.
  set_known_folders_for_testing(std::make_shared<EnvironmentKnownFolders>(
      [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home_text;
        return std::nullopt;
      }));
  // Restores the lookup on every way out of the test. Being declared after home_text, it is
  // destroyed first, while the string the lambda refers to still exists.
  struct Reset {
    ~Reset() { set_known_folders_for_testing(nullptr); }
  } reset;

  const std::string refused = "': Access to the application data folder is refused";
  const std::string e = elsewhere.path().string();
  // The ways in are the direct path, a link to the file, a link to a folder above it, the dangling
  // link, a ".." detour and the folder itself. The message repeats the path as asked for, not the
  // resolved one.
  for (const std::string& path :
       {(data / "master.key").string(), e + "/key_link", e + "/data_link/master.key",
        e + "/dangling_link", home_text + "/.tarsk/logs/../master.key", data.string()}) {
    EXPECT_EQ(shown(read_file(Json{{"path", path}})), "E|Error reading file '" + path + refused);
  }
  for (const std::string& path : {data.string(), e + "/data_link", (data / "logs").string()}) {
    EXPECT_EQ(shown(list_directory(Json{{"path", path}})),
              "E|Error listing directory '" + path + refused);
    EXPECT_EQ(shown(search_files(Json{{"path", path}})),
              "E|Error searching files in '" + path + refused);
  }
  // The neighbour of the links is still readable, which shows that the refusal follows the target
  // and not the folder holding the link.
  EXPECT_EQ(shown(read_file(Json{{"path", e + "/notes.txt"}})), "|fine");
  // Searching the home folder does not enter the data folder either.
  EXPECT_EQ(shown(search_files(Json{{"path", home_text}, {"pattern", "master"}})),
            "|No files matching 'master' found in '" + home_text + "'");
}

// Folders come before files, and each group is in byte order, so "A.txt" precedes "b.txt" and
// ".git" is listed too. A link to a folder stands among the files.
TEST(ListDirectory, FoldersFirstInByteOrderLinksAsFiles) {
  testing::TempDir dir;
  write_file(dir / "b.txt", std::string(1536, 'b'));
  write_file(dir / "A.txt", "a");
  // 0xFF can't occur in UTF-8. The listing shows it as U+FFFD, the three bytes EF BF BD expected
  // below.
  write_file(dir / std::string("n\xFF.txt"), "");
  fs::create_directory(dir / "z");
  fs::create_directory(dir / ".git");
  fs::create_directory_symlink(dir / "z", dir / "link");
  fs::create_directory(dir / "empty");

  const std::string root = dir.path().string();
  // The size shown for the link is its own and not the target's: for a symbolic link that is the
  // length of the stored target path, here that of dir / "z".
  EXPECT_EQ(shown(list_directory(Json{{"path", root}})),
            "|Contents of '" + root +
                "':\n"
                "📁 .git/\n📁 empty/\n📁 z/\n"
                "📄 A.txt (1.0 B)\n📄 b.txt (1.5 KB)\n📄 link (" +
                format_file_size((dir / "z").string().size()) +
                ")\n"
                "📄 n\xEF\xBF\xBD.txt (0.0 B)");
  EXPECT_EQ(shown(list_directory(Json{{"path", root + "/empty"}})),
            "|Directory '" + root + "/empty' is empty");
  EXPECT_EQ(
      shown(list_directory(Json{{"path", root + "/none"}})),
      "E|Error listing directory '" + root + "/none': No such file or directory (os error 2)");

  // Without a path: the working directory.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below before the
  // temporary folder is removed.
  fs::current_path(dir / "z");
  write_file(dir / "z" / "here", "");
  EXPECT_EQ(shown(list_directory(Json())), "|Contents of '.':\n📄 here (0.0 B)");
  fs::current_path(before);
}

// Names are matched without regard to case, and folders and links count as hits like files.
// Entries starting with a dot are neither reported nor entered.
TEST(SearchFiles, DepthFirstSkippingDotEntriesAndLinks) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  write_file(dir / "readme.md", "");
  write_file(dir / "ReadMe.txt", "");
  write_file(dir / "notes.txt", "");
  write_file(dir / "x.TXT", "");
  fs::create_directory(dir / "docs");
  write_file(dir / "docs" / "README", "");
  fs::create_directory(dir / ".git");
  write_file(dir / ".git" / "readme", "");
  write_file(dir / ".readme", "");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "docs", dir / "elsewhere" / "readme-link");
  fs::create_directory(dir / "Ünïcode");
  write_file(dir / "Ünïcode" / "ÄBC", "");

  // Fills in the test folder when the arguments name no path, so a case needs to give only what it
  // is about.
  auto search = [&](const std::string& args) {
    Json arguments = json_of(args);
    if (!arguments.contains("path")) arguments["path"] = root;
    return search_files(arguments);
  };
  // The found paths, sorted (the listing order is the file system's).
  auto paths = [&](const McpToolOutput& output) {
    std::vector<std::string> out;
    if (!output.text.starts_with("Found ")) return out;
    std::string text = output.text.substr(output.text.find('\n') + 1);
    for (std::size_t start = 0, end; start <= text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start).substr(root.size() + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  // Four hits: two files at the top, docs/README and the link. The names .readme and .git/readme
  // would match as well, but dot entries are skipped.
  auto readme = search(R"({"pattern":"README"})");
  EXPECT_TRUE(readme.text.starts_with("Found 4 file(s) matching 'README':\n")) << readme.text;
  EXPECT_EQ(paths(readme), (std::vector<std::string>{"ReadMe.txt", "docs/README",
                                                     "elsewhere/readme-link", "readme.md"}));
  // The link matched but was not entered: docs/README was found once.
  EXPECT_EQ(paths(search(R"({"pattern":".txt"})")),
            (std::vector<std::string>{"ReadMe.txt", "notes.txt", "x.TXT"}));
  // Case folding reaches beyond ASCII: "äb" finds "ÄBC".
  EXPECT_EQ(paths(search(R"({"pattern":"äb"})")), std::vector<std::string>{"Ünïcode/ÄBC"});
  // The pattern is a plain piece of the name, so the star has no special meaning and would have to
  // appear in the name itself.
  EXPECT_EQ(paths(search(R"({"pattern":"*.txt"})")), std::vector<std::string>{});

  // In byte order, as paths() sorts: capitals come before small letters, and "Ü", which starts
  // with a byte above 0x7F, comes last. A missing pattern and an empty one both match every entry
  // that isn't skipped.
  const std::vector<std::string> everything = {
      "ReadMe.txt", "docs",      "docs/README", "elsewhere", "elsewhere/readme-link",
      "notes.txt",  "readme.md", "x.TXT",       "Ünïcode",   "Ünïcode/ÄBC"};
  EXPECT_EQ(paths(search("{}")), everything);
  EXPECT_EQ(paths(search(R"({"pattern":""})")), everything);

  // Depth first: every entry of the start comes before what lies below it.
  auto all = search("{}");
  EXPECT_LT(all.text.find(root + "/x.TXT"), all.text.find(root + "/docs/README"));
  EXPECT_LT(all.text.find(root + "/readme.md"), all.text.find(root + "/Ünïcode/ÄBC"));

  // Which three are found depends on the file system's order, so only the heading is checked.
  auto three = search(R"({"max_results":3})");
  EXPECT_TRUE(three.text.starts_with("Found 3 file(s) matching '*':\n")) << three.text;
  // Zero means no results, not "no limit".
  EXPECT_EQ(shown(search(R"({"max_results":0})")),
            "|No files matching '*' found in '" + root + "'");
  // A start folder that does not exist is simply a search without hits, whereas list_directory
  // reports an error for it.
  EXPECT_EQ(shown(search_files(Json{{"path", root + "/none"}, {"pattern", "x"}})),
            "|No files matching 'x' found in '" + root + "/none'");
}

// ------------------------------------------------------------------ fetching

using namespace std::chrono_literals;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::Signal;

// The tests' pages are served on loopback, which the program never fetches.
constexpr FetchSettings kLoopbackFetch{.timeout = kFetchTimeout, .reach_local_network = true};

// Gives each outcome of fetch_page its own form: "page|" and the body, "E|" and the text for an
// HTTP error status, "!" and the error for a failure, and the bare message when the wait was
// abandoned. The 20 s limit keeps a stuck fetch from hanging the test.
std::string fetched(std::string_view url, FetchSettings settings = kLoopbackFetch,
                    mcp::WaitLimit limit = mcp::WaitLimit::within(20s)) {
  auto page = fetch_page(url, limit, settings);
  if (!page)
    return page.error().abandoned() ? page.error().message() : "!" + page.error().error().display();
  if (auto* output = std::get_if<McpToolOutput>(&*page)) return shown(*output);
  return "page|" + std::get<std::string>(*page);
}

// The server answers by path, and each path stands for one case of redirect, status or charset.
TEST(FetchPage, RedirectsStatusesAndCharsets) {
  std::vector<std::string> agents;
  std::mutex mutex;
  FakeHttpServer server([&](FakeConnection& connection) {
    // Loops so that a connection kept open can serve more than one request.
    while (auto request = connection.read_request()) {
      {
        // The handler and the test body both use the list, so both take the lock.
        std::lock_guard lock(mutex);
        agents.push_back(request->header("User-Agent").value_or(""));
      }
      const std::string& target = request->target;
      if (target.starts_with("/r/")) {
        // /r/n needs n redirects to arrive: /r/5 uses exactly the five allowed, while /r/6 is
        // stopped at /r/1, whose redirect would be the sixth.
        const int n = std::stoi(target.substr(3));
        if (n == 0)
          connection.respond(200, "arrived", {{"Content-Type", "text/plain"}});
        else
          connection.respond(302, "", {{"Location", "/r/" + std::to_string(n - 1)}});
      } else if (target == "/latin1") {
        // 0xE9 is "é" in ISO 8859-1, so the page must arrive as the UTF-8 bytes C3 A9.
        connection.respond(200, "caf\xE9", {{"Content-Type", "text/html; charset=iso-8859-1"}});
      } else if (target == "/unknown-charset") {
        // With a charset nobody knows, the same byte is not taken for Latin-1. It comes out as
        // U+FFFD.
        connection.respond(200, "caf\xE9", {{"Content-Type", "text/html; charset=x-none"}});
      } else if (target == "/utf8") {
        connection.respond(200, "caf\xC3\xA9", {{"Content-Type", "application/json"}});
      } else if (target == "/odd") {
        // 599 has no standard reason phrase, which brings out the "Unknown" text.
        connection.respond(599, "body");
      } else {
        connection.respond(404, "not here");
      }
    }
  });
  EXPECT_EQ(fetched(server.url("/r/5")), "page|arrived");
  EXPECT_EQ(fetched(server.url("/r/6")), "!Gateway error: Failed to fetch " + server.url("/r/6") +
                                             ": Maximum (5) redirects followed");
  EXPECT_EQ(fetched(server.url("/missing")), "E|HTTP error: 404 Not Found");
  EXPECT_EQ(fetched(server.url("/odd")), "E|HTTP error: 599 Unknown");
  EXPECT_EQ(fetched(server.url("/latin1")), "page|caf\xC3\xA9");
  EXPECT_EQ(fetched(server.url("/unknown-charset")), "page|caf\xEF\xBF\xBD");
  EXPECT_EQ(fetched(server.url("/utf8")), "page|caf\xC3\xA9");
  std::lock_guard lock(mutex);
  // The list includes the requests made after redirects, so the header has to survive each hop.
  for (const auto& agent : agents) EXPECT_EQ(agent, "Tarsk/1.0 (Web Fetch Tool)");
}

// The server reads the request and then stays silent, so only a timeout or the caller's stop can
// end a fetch.
TEST(FetchPage, StallsBadAddressesAndTheCallersStop) {
  Signal release;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    release.wait(20s);
  });
  // Here the fetch's own 300 ms run out long before the caller's 20 s. That is reported as a
  // failed fetch, not as an abandoned wait.
  std::string stalled =
      fetched(server.url("/"), FetchSettings{.timeout = 300ms, .reach_local_network = true});
  EXPECT_TRUE(stalled.starts_with("!Gateway error: Failed to fetch " + server.url("/") + ": "))
      << stalled;
  std::string bad = fetched("notaurl");
  EXPECT_TRUE(bad.starts_with("!Gateway error: Failed to fetch notaurl: ")) << bad;

  // The stop is requested before the fetch begins and must still count. The deadline is the
  // largest time point, so the result can't come from the caller's time limit.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(fetched(server.url("/"), kLoopbackFetch,
                    mcp::WaitLimit{mcp::Clock::time_point::max(), stop.get_token()}),
            "cancelled");
  // Lets a handler that is still waiting finish now and not after its 20 s.
  release.notify();
}

// The built-in servers' dispatch and the fetch tools, from arguments to the
// cut text.
TEST(BuiltinToolServer, DispatchAndFetchTools) {
  // The blank after the last word disappears in conversion, so the expected text has 230 bytes of
  // words and 39 blanks between them, 269 in all.
  std::string long_page = "<p>";
  for (int i = 0; i < 40; ++i) long_page += "word" + std::to_string(i) + " ";
  long_page += "</p>";
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      const std::string& target = request->target;
      if (target == "/page")
        connection.respond(200,
                           "<html><head><script>x()</script></head><body><h1>Title</h1>"
                           "<p>One &amp; <a href=\"/two\">two</a></p></body></html>",
                           {{"Content-Type", "text/html; charset=utf-8"}});
      else if (target == "/json")
        connection.respond(200, R"({"a": "<b>1</b>", "b": [1,   2]})",
                           {{"Content-Type", "application/json"}});
      else if (target == "/long")
        connection.respond(200, long_page, {{"Content-Type", "text/html"}});
      else if (target == "/empty")
        connection.respond(200, "<p> </p>", {{"Content-Type", "text/html"}});
      else
        connection.respond(404, "gone");
    }
  });
  const std::string fetch(kFetchServerName);
  const std::string files(kSearchFileServerName);
  // Builds the arguments as raw JSON text. extra goes in before the closing brace, so it has to
  // begin with its own comma.
  auto args = [&](std::string_view path, std::string_view extra = "") {
    return R"({"url":")" + server.url(path) + "\"" + std::string(extra) + "}";
  };
  std::string words;  // the long page as text
  for (int i = 0; i < 40; ++i) words += (i ? " word" : "word") + std::to_string(i);
  // The JSON page shows that conversion ignores the content type: its tags vanish and its run of
  // blanks shrinks to one. The empty page with max_length 0 gets no notice, because its converted
  // text is already empty. The unusable lengths -5 and "300" fall back to 5000, more than the 269
  // bytes, so the whole text comes back.
  struct Case {
    std::string server, tool, arguments, expected;
  } cases[] = {
      {fetch, "fetch_url", args("/page"), "|Title\nOne & two"},
      {fetch, "fetch_markdown", args("/page"), "|# Title\n\nOne & [two](/two)"},
      {fetch, "fetch_url", args("/json"), R"(|{"a": "1", "b": [1, 2]})"},
      {fetch, "fetch_url", args("/long", R"(,"max_length":0)"),
       "|\n\n... (truncated, showing first 0 of " + std::to_string(words.size()) + " characters)"},
      {fetch, "fetch_url", args("/empty", R"(,"max_length":0)"), "|"},
      {fetch, "fetch_markdown", args("/long", R"(,"max_length":100)"),
       "|" + words.substr(0, 100) + "\n\n... (truncated, showing first 100 of " +
           std::to_string(words.size()) + " characters)"},
      {fetch, "fetch_url", args("/long", R"(,"max_length":-5)"), "|" + words},
      {fetch, "fetch_url", args("/long", R"(,"max_length":"300")"), "|" + words},
      {fetch, "fetch_url", args("/missing"), "E|HTTP error: 404 Not Found"},
      {fetch, "fetch_url", "null", "E|Error: url parameter is required"},
      {fetch, "fetch_markdown", R"({"url":5})", "E|Error: url parameter is required"},
      {fetch, "read_file", "{}", "!Gateway error: Unknown fetch tool: read_file"},
      {files, "fetch_url", "{}", "!Gateway error: Unknown search-file tool: fetch_url"},
      {files, "read_file", "{}", "E|Error: path parameter is required"},
      {"@Tarsk/fetch", "fetch_url", "{}", "!Gateway error: Unknown builtin server: @Tarsk/fetch"},
  };
  for (const auto& c : cases) {
    auto out =
        builtin_tool_server(c.server, c.tool, json_of(c.arguments),
                            mcp::WaitLimit::within(std::chrono::seconds(20)), kLoopbackFetch);
    // Marks failures with "!" as fetched() does, so outputs with the error flag and real failures
    // can't be confused in the table.
    EXPECT_EQ(out ? shown(*out) : "!" + out.error().error().display(), c.expected)
        << c.server << " " << c.tool << " " << c.arguments;
  }
  // A network failure passes through as it came.
  auto failed = builtin_tool_server(fetch, "fetch_url", json_of(R"({"url":"notaurl"})"),
                                    mcp::WaitLimit::within(std::chrono::seconds(20)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().error().display().starts_with("Gateway error: Failed to fetch notaurl: "));

  // The MCP tool call takes the built-in servers to this dispatch, with the
  // program's settings: a loopback page is refused.
  mcp::StdioClientManager manager;
  // The transport and the name are the only fields set here, and they are enough to lead the call
  // to the built-in fetch server.
  McpServer record;
  record.transport = "builtin";
  record.name = fetch;
  auto called = mcp::call_mcp_tool(manager, record, "fetch_url", json_of(args("/page")),
                                   mcp::WaitLimit::within(std::chrono::seconds(20)));
  // call_mcp_tool is given no fetch settings, so the loopback permission used in the table above
  // can't apply.
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().error().display(), "Gateway error: Failed to fetch " +
                                                  server.url("/page") +
                                                  ": fetching this machine or a private network "
                                                  "is not allowed");
}

// The program's fetches never reach this machine or a private network: not
// by address, by name, nor by a name that resolves there; nothing is sent.
// (Only loopback is tried here: the address ranges are base/http's tests.)
TEST(FetchPage, ThisMachineAndPrivateNetworksAreRefused) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(200, "served");
  });
  const std::string port = server.url("/").substr(std::string("http://127.0.0.1:").size());
  // The array starts zeroed and gethostname gets one byte less than its size, so the name ends in
  // a zero even if it was cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Loopback as an address, as a name, as an IPv4 address mapped into IPv6, and without a scheme.
  // Each must give the same refusal.
  std::vector<std::string> urls = {server.url("/"), "http://localhost:" + port,
                                   "http://[::ffff:127.0.0.1]:" + port, "127.0.0.1:" + port};
  // Whether the machine's own name counts as local depends on its setup, so it is tried only when
  // it does.
  if (base::http::is_local_network_host(host))
    urls.push_back("http://" + std::string(host) + ":" + port);
  for (const auto& url : urls) {
    EXPECT_EQ(fetched(url, FetchSettings{}),
              "!Gateway error: Failed to fetch " + url +
                  ": fetching this machine or a private network is not allowed")
        << url;
  }
  // An error text alone could also follow a request that was sent. The empty list proves that the
  // server received none.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tarsk::core::builtin_tools
