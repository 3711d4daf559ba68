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
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class DocumentsRootE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".config");
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // Starts the program, or starts it again after stopping the one running.
  void start() {
    run_.reset();
    ASSERT_NO_FATAL_FAILURE(
        ProgramTest::start({{"XDG_CONFIG_HOME", (home_.path() / ".config").string()}}));
  }
  std::string documents_root() {
    return ok("get_storage_inventory")["documents_root"].get<std::string>();
  }

  testing::TempDir elsewhere_;
};

TEST_F(DocumentsRootE2eTest, AMovedRootOutlivesARestartAndResetReturnsToTheDefault) {
  const std::string default_root = (home_.path() / "Documents" / "tarsk").string();
  EXPECT_EQ(documents_root(), default_root);
  const Json file = ok("upload_file", {{"data", base::base64_encode(std::string("notes"))},
                                       {"fileName", "notes.txt"},
                                       {"mimeType", "text/plain"}});
  const fs::path target = elsewhere_ / "moved";

  EXPECT_EQ(ok("change_documents_root", {{"newPath", target.string()}, {"migrate", true}}),
            base::json::parse(R"({"files_moved":1,"files_failed":0})").value());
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
