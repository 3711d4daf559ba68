// `tarsk invoke` and second launches against the real program, as a
// terminal user runs them: arguments far larger than a command line takes,
// read from standard input or from a file; an error that quotes such an
// argument; a bridge.json that another program's port now answers; a link
// that names nothing, handed to the running instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "tests/e2e_support/invoke.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/text.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class InvokeE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  testing::Invoked tarsk(const std::string& words) {
    return testing::run_program(home_.path(), words, home_.path() / "stderr.txt");
  }
  std::filesystem::path write_arguments(const std::string& name, const Json& arguments) {
    const auto file = home_.path() / name;
    std::ofstream(file, std::ios::binary) << base::json::compact(arguments);
    return file;
  }
  std::string log_text() { return testing::read_file(run_->data_dir() / "logs" / "tarsk.log"); }
  // The log file once it holds `text`. A line reaches standard error before
  // the log's writer thread has put it in the file, so a line seen on the
  // output may not be in the file yet.
  std::string log_text_holding(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string log = log_text();
    while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = log_text();
    }
    return log;
  }
};

TEST_F(InvokeE2eTest, TenMegabytesOfArgumentsComeFromStandardInputOrAFile) {
  // 7.5 MB of bytes are 10 MB of base64: seventy times what one word of a
  // command line may hold.
  std::string bytes(7'500'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const auto upload = write_arguments("upload.json", {{"data", base::base64_encode(bytes)},
                                                      {"fileName", "big.bin"},
                                                      {"mimeType", "application/octet-stream"}});
  ASSERT_GE(std::filesystem::file_size(upload), 10'000'000u);
  const std::string quoted = testing::shell_quote(upload.string());
  for (const std::string& words :
       {"invoke upload_file - < " + quoted, "invoke upload_file @" + quoted}) {
    const auto stored = tarsk(words);
    ASSERT_EQ(stored.code, 0) << words << "\n" << stored.err;
    const auto record = base::json::parse(stored.out);
    ASSERT_TRUE(record) << stored.out;
    const std::string id = (*record)["id"];
    EXPECT_EQ(base::base64_decode_string(ok("download_file", {{"fileId", id}}).get<std::string>()),
              bytes)
        << words;
  }

  // An error that quotes the argument does not send it back whole.
  const auto role = write_arguments("role.json", {{"id", std::string(10'000'000, 'r')}});
  for (const std::string& words : {"invoke get_role - < " + testing::shell_quote(role.string()),
                                   "invoke get_role @" + testing::shell_quote(role.string())}) {
    const auto refused = tarsk(words);
    EXPECT_EQ(refused.code, 1) << words;
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, StartsWith("Not found: Role rrrr"));
    EXPECT_THAT(refused.err, EndsWith("… (cut: 10000016 bytes in all)\n"));
    EXPECT_LT(refused.err.size(), 17'000u);
  }
}

TEST_F(InvokeE2eTest, ABridgeFileThatAnotherProgramAnswersIsNotTrusted) {
  const auto file = run_->data_dir() / "bridge.json";
  const std::string real = testing::read_file(file);
  auto point_at = [&](const std::string& url, const std::string& token) {
    std::ofstream(file) << base::json::compact(Json{{"url", url}, {"token", token}});
  };

  // The port was taken by a program that answers anything.
  testing::FakeHttpServer other([](testing::FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      conn.respond(200, R"({"hijacked":true})", {{"Content-Type", "application/json"}});
    }
  });
  point_at(other.url(""), info_.token);
  auto answered = tarsk("invoke get_settings");
  EXPECT_EQ(answered.code, 2);
  EXPECT_EQ(answered.out, "");
  EXPECT_EQ(answered.err, "tarsk: no running instance answers at " + other.url("") +
                              ": what answers there is not Tarsk (it answered \"HTTP 200\"); " +
                              file.string() + " was left by an instance that has ended\n");
  // The token went nowhere but to that address; nothing else was sent.
  EXPECT_EQ(other.requests().size(), 1u);

  // Another instance (of another home) holds the address: it refuses this
  // file's token.
  point_at(info_.url, std::string(64, 'f'));
  answered = tarsk("invoke get_settings");
  EXPECT_EQ(answered.code, 2);
  EXPECT_THAT(answered.err, HasSubstr("the Tarsk there refused the token of " + file.string()));

  std::ofstream(file) << real;
  EXPECT_EQ(tarsk("invoke get_settings").code, 0);
}

TEST_F(InvokeE2eTest, ALinkThatNamesNothingIsRefusedWithoutTouchingTheRunningInstance) {
  ASSERT_THAT(log_text_holding("Tarsk is ready"), HasSubstr("Tarsk is ready"));
  // What a start-up writes first; the instance's own lines go on coming.
  const auto starts_logged = [&] {
    const std::string log = log_text();
    return std::pair{testing::count_of(log, "diagnostic logging enabled"),
                     testing::count_of(log, "Tarsk startup phase started")};
  };
  ASSERT_EQ(starts_logged(), (std::pair<std::size_t, std::size_t>{1, 1}));

  // Launched as the instance is, logging at the level that shows start-up.
  testing::TarskRun bogus(home_.path(), {}, {"tarsk://bogus"});
  EXPECT_EQ(bogus.wait_exit(), 2);
  EXPECT_EQ(bogus.output(),
            "tarsk: the link 'tarsk://bogus' names nothing to open (a Tarsk link carries its "
            "values after '?')\n");

  // A link that names something is handed over; the launch writes none of
  // its own start-up into the instance's log.
  testing::TarskRun handed(home_.path(), {}, {"tarsk://open?id=1"});
  EXPECT_EQ(handed.wait_exit(), 0) << handed.output();
  EXPECT_THAT(handed.output(), HasSubstr("Another Tarsk instance is running"));
  ASSERT_TRUE(run_->wait_for("Tarsk second launch received"));
  const std::string log = log_text_holding("Tarsk second launch received");
  EXPECT_THAT(log, HasSubstr("Tarsk second launch received"));
  EXPECT_THAT(log, Not(HasSubstr("Another Tarsk instance is running")));
  EXPECT_THAT(log, Not(HasSubstr("tarsk://bogus")));
  EXPECT_EQ(starts_logged(), (std::pair<std::size_t, std::size_t>{1, 1}));
}

}  // namespace
}  // namespace tarsk
