// The role marketplace in the real program: its two sources served by a
// loopback server, searched with installed entries marked, entries
// installed by reference and by id (twice), and the built-in sample index
// standing in while the source fails.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk {
namespace {

using nlohmann::ordered_json;

// Both URLs get this body. The first prompt is quoted because it holds a comma. That row's TRUE
// and empty type come back as the one tag "developer", and the second row's Fun is the only text a
// search for "fun" can match.
constexpr std::string_view kCsv =
    "act,prompt,for_devs,type\r\n"
    "Linux Terminal,\"I want you to act as a linux terminal, replying only with output.\",TRUE,\r\n"
    "Storyteller,Tell stories.,FALSE,Fun\r\n";

class RoleMarketplaceE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    // The loop answers several requests on one connection and ends when no further request can be
    // read. The flag is read per request, so flipping it also affects a connection that is already
    // open.
    server_ =
        std::make_unique<testing::FakeHttpServer>([this](testing::FakeConnection& connection) {
          while (auto request = connection.read_request()) {
            if (failing_) {
              connection.respond(503, "down");
            } else {
              connection.respond(200, kCsv, {{"Content-Type", "text/csv"}});
            }
          }
        });
    // The server must be up first, because its URLs are part of what the program is started with.
    // The macro ends SetUp if a fatal assertion fails inside start.
    ASSERT_NO_FATAL_FAILURE(
        start({{"TARSK_ROLE_MARKETPLACE_VELMORA_URL", server_->url("/prompts.csv")},
               {"TARSK_ROLE_MARKETPLACE_QANDOR_URL", server_->url("/zh.json")}}));
  }

  // The ids and installed marks of a search.
  std::vector<std::string> search(const std::string& source, const std::string& query) {
    std::vector<std::string> out;
    // Server order is kept, so the comparisons in the test check the order of the listings as well
    // as their marks.
    for (const auto& listing :
         ok("search_role_marketplace", {{"sourceId", source}, {"query", query}}))
      out.push_back(listing["id"].get<std::string>() + (listing["installed"] ? " installed" : ""));
    return out;
  }

  std::unique_ptr<testing::FakeHttpServer> server_;
  // Written by the test body and read by the server's handler, hence atomic.
  std::atomic<bool> failing_ = false;
};

using Ids = std::vector<std::string>;

TEST_F(RoleMarketplaceE2eTest, SearchesAndInstallsFromTheSourceOrTheBuiltinIndex) {
  EXPECT_EQ(ok("list_role_marketplace_sources"),
            testing::parsed(R"([{"id":"velmora","name":"Velmora","default":true},)"
                            R"({"id":"qandor-zh","name":"Qandor 中文","default":false}])"));
  // An empty source id falls back to the default source, and an empty query matches every row, in
  // CSV order.
  EXPECT_EQ(search("", ""), (Ids{"velmora-linux-terminal", "velmora-storyteller"}));

  // Installed by reference, then by id: two roles with one reference.
  const ordered_json first =
      ok("install_role", {{"sourceKind", "velmora"}, {"sourceRef", "velmora://linux-terminal"}});
  const ordered_json second =
      ok("install_role", {{"sourceKind", "velmora"}, {"sourceRef", "velmora-linux-terminal"}});
  EXPECT_NE(first["id"], second["id"]);
  for (const auto& role : {first, second}) {
    EXPECT_EQ(role["name"], "Linux Terminal");
    EXPECT_EQ(role["tags"], testing::parsed(R"(["developer"])"));
    EXPECT_EQ(role["source_kind"], "velmora");
    EXPECT_EQ(role["source_ref"], "velmora://linux-terminal");
  }
  EXPECT_EQ(column("SELECT source_ref FROM roles"),
            (Ids{"velmora://linux-terminal", "velmora://linux-terminal"}));
  // The query is trimmed and matched without regard to case. Two roles share the reference, but
  // the entry is still listed once.
  EXPECT_EQ(search("velmora", " LINUX "), (Ids{"velmora-linux-terminal installed"}));
  EXPECT_EQ(search("velmora", "fun"), (Ids{"velmora-storyteller"}));

  // The source fails: the built-in entries of each source stand in, for
  // searches and installs alike.
  failing_ = true;
  // A blank source id counts as the default too. Neither CSV row appears, so the earlier
  // successful answer is not reused once the source fails.
  EXPECT_EQ(search(" ", ""), (Ids{"velmora-english-translator", "velmora-job-interviewer"}));
  const ordered_json interviewer =
      ok("install_role", {{"sourceKind", "velmora"}, {"sourceRef", "velmora://job-interviewer"}});
  EXPECT_EQ(interviewer["name"], "Job Interviewer");
  EXPECT_EQ(interviewer["opening_message"], "Tell me the role you want to practice for.");
  EXPECT_EQ(
      interviewer["opening_questions"],
      testing::parsed(R"([{"title":null,"content":"Practice a frontend interview"},)"
                      R"({"title":null,"content":"Interview me for a product manager role"}])"));
  EXPECT_EQ(interviewer["avatar"], "💼");
  EXPECT_EQ(search("velmora", ""),
            (Ids{"velmora-english-translator", "velmora-job-interviewer installed"}));
  // The id is in Latin letters and the reference in Chinese, so one can't be had by rewriting the
  // other; the entry has to be looked up.
  EXPECT_EQ(ok("install_role", {{"sourceKind", "qandor-zh"},
                                {"sourceRef", "qandor-zh-ielts-writing-examiner"}})["source_ref"],
            "qandor-zh://雅思写作考官");
  // The query does not occur in the reference, so the match comes from other text of the entry.
  EXPECT_EQ(search("qandor-zh", "考试"), (Ids{"qandor-zh-ielts-writing-examiner installed"}));
  // The entry exists only in the CSV. Roles already installed from it do not make it resolvable.
  EXPECT_EQ(
      error("install_role", {{"sourceKind", "velmora"}, {"sourceRef", "velmora://linux-terminal"}}),
      "Role source not found: velmora://linux-terminal");
  // Two terminals, the interviewer and the examiner; the refused install added nothing.
  EXPECT_EQ(ok("list_roles").size(), 4u);
}

}  // namespace
}  // namespace tarsk
