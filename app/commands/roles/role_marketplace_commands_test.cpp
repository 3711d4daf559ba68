/*
 * Runs the marketplace commands through the command table against a local HTTP server that plays
 * both sources. Tests call serve first when a source has to be reached: it starts the server and
 * points the two source URLs at it through environment variables. A status of 200 exercises the
 * parsed files, and another one the built-in index. The role commands are registered beside the
 * marketplace ones, so that a test can check what an install left in the database.
 */
#include "app/commands/roles/role_marketplace_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/commands/roles/role_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarsk::app {
namespace {

using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::parsed;
using testing::ScopedEnv;

// The second row has an empty type and so yields a role without that tag: a search for "CODING"
// finds only the first.
constexpr std::string_view kCsv =
    "act,prompt,type\r\n"
    "Linux Terminal,Act as a Linux terminal.,Coding\r\n"
    "Poet,Write poems.,\r\n";
// Both element forms: a pair and an object.
constexpr std::string_view kJson =
    R"([["写作助手", "润色文章"], {"act": "Linux 终端", "prompt": "扮演 Linux 终端。"}])";

// Fixture with both command sets registered and, once serve has run, the two sources redirected to
// the local server.
class RoleMarketplaceCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base setup only returns from that function; the macro makes this one
    // stop as well, before it registers commands on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(role_commands());
    add_commands(role_marketplace_commands());
  }

  // Serves the two files at /velmora and /qandor, or `status` for both.
  void serve(int status = 200, std::string_view csv = kCsv) {
    // Copied into a member because the server's handler reads it after serve has returned, when
    // the argument may be gone.
    csv_ = csv;
    server_ = std::make_unique<FakeHttpServer>([this, status](FakeConnection& connection) {
      // One connection may carry several requests, so it is answered until no further request can
      // be read.
      while (auto request = connection.read_request()) {
        if (status != 200) {
          connection.respond(status, "");
        } else {
          connection.respond(200, request->target == "/velmora" ? csv_ : std::string(kJson));
        }
      }
    });
    // Held in optionals so that the variables are set here, once the server's address is known,
    // and stay set until the fixture is destroyed.
    velmora_url_.emplace("TARSK_ROLE_MARKETPLACE_VELMORA_URL", server_->url("/velmora"));
    qandor_url_.emplace("TARSK_ROLE_MARKETPLACE_QANDOR_URL", server_->url("/qandor"));
  }

  std::vector<std::string> ids(const Json& listings) {
    std::vector<std::string> out;
    for (const auto& listing : listings) out.push_back(listing["id"]);
    return out;
  }

  // The order matters: members are destroyed in reverse, so the environment is restored first,
  // then the server goes, and the text its handler reads goes last.
  std::string csv_;
  std::unique_ptr<FakeHttpServer> server_;
  std::optional<ScopedEnv> velmora_url_, qandor_url_;
};

// Pins the modes as well as the answer: listing the sources runs synchronously, searching as a
// task. The body is compared as text, so key order and spacing count too.
TEST_F(RoleMarketplaceCommandsTest, ListsTheSourcesInsideTheDispatchCall) {
  ASSERT_NE(table_.find("list_role_marketplace_sources"), nullptr);
  EXPECT_EQ(table_.find("list_role_marketplace_sources")->mode, CommandMode::Sync);
  EXPECT_EQ(table_.find("search_role_marketplace")->mode, CommandMode::Task);
  EXPECT_EQ(call("list_role_marketplace_sources", Json::object()).body,
            R"([{"id":"velmora","name":"Velmora","default":true},)"
            R"({"id":"qandor-zh","name":"Qandor 中文","default":false}])");
}

// Each row gives a source id, a query and the ids expected in order. Ids come from the act: "Linux
// 终端" becomes qandor-zh-linux, while "写作助手", with no ASCII letters, is percent-encoded from its
// UTF-8 bytes. Matching ignores case, as "LINUX" shows, and "terminal" finds nothing because the
// qandor file has only the Chinese word.
TEST_F(RoleMarketplaceCommandsTest, SearchPicksTheSourceByItsTrimmedId) {
  serve();
  const struct {
    std::string source_id;
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", "", {"velmora-linux-terminal", "velmora-poet"}},
      {" velmora\t", "CODING", {"velmora-linux-terminal"}},
      {" qandor-zh ", "", {"qandor-zh-%E5%86%99%E4%BD%9C%E5%8A%A9%E6%89%8B", "qandor-zh-linux"}},
      {"qandor-zh",
       "中文",
       {"qandor-zh-%E5%86%99%E4%BD%9C%E5%8A%A9%E6%89%8B", "qandor-zh-linux"}},  // the tag
      {"qandor-zh", "LINUX", {"qandor-zh-linux"}},
      {"qandor-zh", "terminal", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(ok("search_role_marketplace", {{"sourceId", c.source_id}, {"query", c.query}})),
              c.ids)
        << c.source_id;
  const std::size_t downloads = server_->requests().size();
  // Six searches make six requests, although several name the same source: nothing is kept between
  // calls.
  EXPECT_EQ(downloads, std::size(cases));
  // An unknown id (the display name too) answers [] without a download.
  EXPECT_EQ(ok("search_role_marketplace", {{"sourceId", "Velmora"}, {"query", ""}}), Json::array());
  EXPECT_EQ(server_->requests().size(), downloads);
  EXPECT_EQ(error("search_role_marketplace", {{"sourceId", "velmora"}}),
            "invalid args `query` for command `search_role_marketplace`: command "
            "search_role_marketplace missing required key query");
}

// A file with only its header row is a successful load of no entries. The reference tried here is
// one the built-in index has, so finding it would show that the fallback had run.
TEST_F(RoleMarketplaceCommandsTest, ASourceThatLoadsEmptyIsNotReplacedByTheBuiltinIndex) {
  serve(200, "act,prompt\r\n");
  EXPECT_EQ(ok("search_role_marketplace", {{"sourceId", "velmora"}, {"query", ""}}), Json::array());
  EXPECT_EQ(
      error("install_role", {{"sourceKind", "velmora"}, {"sourceRef", "velmora-job-interviewer"}}),
      "Role source not found: velmora-job-interviewer");
}

// The 404 sends both commands to the built-in index. An entry of it is installed first, so that
// there is a mark to lose, and then a row with a malformed JSON column makes reading the roles
// fail.
TEST_F(RoleMarketplaceCommandsTest, ARoleReadFailureCostsOnlyTheInstalledMarks) {
  serve(404);
  ok("install_role", {{"sourceKind", "velmora"}, {"sourceRef", "velmora://job-interviewer"}});
  db_.exec(
      "INSERT INTO roles (id, name, system_prompt, opening_questions_json, tags_json, "
      "enabled_mcp_server_ids_json, enabled_skill_names_json, enabled_knowledge_base_ids_json, "
      "enabled_memory_namespace_ids_json, created_at, updated_at) VALUES ('broken', 'N', 'P', "
      "'[]', '[]', '[]', '[]', 'not json', '[]', 1, 1)");
  // Capture starts after the install, so that only what the search logs is counted.
  testing::LogCapture log(base::log::Level::Warn);
  const Json listings = ok("search_role_marketplace", {{"sourceId", ""}, {"query", ""}});
  // Both built-in entries still come back, and even the one just installed is unmarked.
  ASSERT_EQ(listings.size(), 2u);
  for (const auto& listing : listings) EXPECT_EQ(listing["installed"], false);
  const auto lines = log.lines_starting_with("Failed to load installed role refs");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "tarsk_lib::commands::roles");
  EXPECT_TRUE(lines[0].message.starts_with(
      "Failed to load installed role refs for marketplace search error=\"Validation error: "
      "Invalid role enabled_knowledge_base_ids JSON: "))
      << lines[0].message;
}

// Follows one CSV row into the stored role: the prompt also serves as the description, and the
// type "Coding" becomes the tag "coding".
TEST_F(RoleMarketplaceCommandsTest, InstallStoresTheLoadedEntryAsARole) {
  serve();
  const Json role =
      ok("install_role", {{"sourceKind", "velmora"}, {"sourceRef", "velmora://linux-terminal"}});
  EXPECT_EQ(role["name"], "Linux Terminal");
  EXPECT_EQ(role["description"], "Act as a Linux terminal.");
  EXPECT_EQ(role["system_prompt"], "Act as a Linux terminal.");
  EXPECT_EQ(role["tags"], parsed(R"(["coding"])"));
  EXPECT_EQ(role["opening_questions"], Json::array());
  EXPECT_EQ(role["avatar"], "💬");
  EXPECT_EQ(role["avatar_type"], "emoji");
  EXPECT_EQ(role["source_kind"], "velmora");
  EXPECT_EQ(role["source_ref"], "velmora://linux-terminal");
  EXPECT_EQ(role["enabled_knowledge_base_ids"], Json::array());
  // By id as well; the qandor reference is the act itself.
  EXPECT_EQ(ok("install_role",
               {{"sourceKind", "qandor-zh"},
                {"sourceRef", "qandor-zh-%E5%86%99%E4%BD%9C%E5%8A%A9%E6%89%8B"}})["source_ref"],
            "qandor-zh://写作助手");

  // References and kinds are compared exactly, so a leading space or a capital letter is enough to
  // be refused. The doubled space in the expected texts is the caller's own, echoed back.
  const struct {
    std::string kind, ref, error;
  } refused[] = {
      {" qandor-zh", "qandor-zh://写作助手", "Unsupported role source kind:  qandor-zh"},
      {"Velmora", "velmora://poet", "Unsupported role source kind: Velmora"},
      {"velmora", " velmora://poet", "Role source not found:  velmora://poet"},
      // The loaded source is not topped up from the built-in index.
      {"velmora", "velmora://job-interviewer", "Role source not found: velmora://job-interviewer"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(error("install_role", {{"sourceKind", c.kind}, {"sourceRef", c.ref}}), c.error);
  // Only the two successful installs are stored; the refused calls added nothing.
  EXPECT_EQ(ok("list_roles").size(), 2u);
}

}  // namespace
}  // namespace tarsk::app
