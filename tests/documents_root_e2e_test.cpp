// Moving the documents root in the real program: a stored file moves with
// it, the program finds it there after a restart, and a reset brings the
// default folder back, also after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "tests/bridge_client.hpp"
#include "tests/startup_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class DocumentsRootE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".config");
    start();
  }
  void start() {
    run_.reset();
    run_.emplace(home_.path(), std::vector<std::pair<std::string, std::string>>{
                                   {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}});
    testing::connect_bridge(*run_, info_);
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    const platform::HttpReply reply =
        testing::post_command(info_, command, base::json::compact(args), 10s);
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return base::json::parse(reply.body).value_or(Json());
  }
  std::string documents_root() {
    return ok("get_storage_inventory")["documents_root"].get<std::string>();
  }

  testing::TempDir home_;
  testing::TempDir elsewhere_;
  std::optional<testing::TarskRun> run_;
  platform::BridgeInfo info_;
};

TEST_F(DocumentsRootE2eTest, AMovedRootOutlivesARestartAndResetReturnsToTheDefault) {
  const std::string default_root = (home_.path() / "Documents" / "tarsk").string();
  EXPECT_EQ(documents_root(), default_root);
  const Json file = ok("upload_file", {{"data", base::base64_encode(std::string("notes"))},
                                       {"fileName", "notes.txt"},
                                       {"mimeType", "text/plain"}});
  const fs::path target = elsewhere_ / "moved";

  EXPECT_EQ(ok("change_documents_root", {{"newPath", target.string()}, {"migrate", true}}),
            Json::parse(R"({"files_moved":1,"files_failed":0})"));
  EXPECT_TRUE(fs::exists(target / file["storage_path"].get<std::string>()));
  start();
  EXPECT_EQ(documents_root(), target.string());
  EXPECT_EQ(ok("download_file", {{"fileId", file["id"]}}),
            base::base64_encode(std::string("notes")));

  EXPECT_EQ(ok("reset_documents_root"), nullptr);
  EXPECT_EQ(documents_root(), default_root);
  start();
  EXPECT_EQ(documents_root(), default_root);
}

}  // namespace
}  // namespace tarsk
