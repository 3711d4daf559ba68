/*
 * Runs the installer against a local fake hub and checks the files, requests, progress events and
 * error texts it leaves behind. The fixture supplies two small generated files with their real
 * digests, a temporary home and a script that serves them, so the size and hash checks run for
 * real without the large model. The tests cover a full install, a partial one, failures, a cancel
 * and two callers at once. The last test leaves the fixture aside and checks the reported status
 * against the built-in manifest.
 */
#include "core/embedding/artifact.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/file_store.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;

// Must agree with the repository and revision in the fixture's options, since the server script
// cuts off exactly this many characters to get the file name.
constexpr std::string_view kPrefix = "/Xenova/multilingual-e5-small/resolve/761b726/";

// Repeats every 97 bytes: the offsets from the seed run 0, 31, 62, 93, 27 (124 - 97) and so on.
// Another seed shifts every byte, so contents of equal length still have different digests.
std::string bytes_of(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 31) % 97);
  return out;
}

// Two small files standing in for the model and the tokenizer, with their
// real digests, and a hub that serves them (recording what was asked).
class ModelInstall : public ::testing::Test {
 protected:
  const std::string model = bytes_of(200'000, 'a');
  const std::string tokenizer = bytes_of(5'000, 'k');
  const std::string model_sha = sha256_hex(model);
  const std::string tokenizer_sha = sha256_hex(tokenizer);
  // Members are initialised in declaration order, so the contents and digests have to stay above
  // this array.
  std::array<BuiltinEmbeddingFile, 2> files{{{"onnx/model_int8.onnx", model_sha, model.size()},
                                             {"tokenizer.json", tokenizer_sha, tokenizer.size()}}};
  // Each test gets a new fixture object and with it an empty home, so no installed file carries
  // over.
  testing::TempDir home;

  ModelInstallOptions options(const FakeHttpServer& server) {
    std::string hub = server.url("");
    return {.home = home.path(),
            .hub_url = hub,
            .files = files,
            .source_repository = "Xenova/multilingual-e5-small",
            .revision = "761b726"};
  }
  std::filesystem::path file(std::string_view relative) {
    return embedding_artifact_file_path(home.path(), relative);
  }
  // Serves both files whole with their length.
  FakeHttpServer::Script serve_files(std::map<std::string, std::string> overrides = {}) {
    // The overrides are captured by value because the script runs after this function has
    // returned. The loop answers several requests on one connection.
    return [this, overrides](FakeConnection& conn) {
      while (auto request = conn.read_request()) {
        const std::string name = request->target.substr(kPrefix.size());
        // Any name other than the tokenizer's gets the model's bytes.
        std::string body = name == "tokenizer.json" ? tokenizer : model;
        if (auto o = overrides.find(name); o != overrides.end()) body = o->second;
        conn.respond(200, body);
      }
    };
  }
};

std::vector<std::string> targets(const FakeHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.target);
  return out;
}

TEST_F(ModelInstall, FetchesEachFileWithProgressThenSkipsWhatIsInstalled) {
  FakeHttpServer server(serve_files());
  std::vector<ArtifactProgress> events;
  const std::atomic<bool> cancel{false};
  auto done = install_embedding_model(
      options(server), [&](const ArtifactProgress& p) { events.push_back(p); }, cancel);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_file(file("onnx/model_int8.onnx")), model);
  EXPECT_EQ(testing::read_file(file("tokenizer.json")), tokenizer);
  EXPECT_FALSE(std::filesystem::exists(file("tokenizer.json.partial")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, std::string(kPrefix) + "onnx/model_int8.onnx");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tarsk/1.0");
  // Counts run per file and end at each file's size; every event is "downloading".
  ASSERT_FALSE(events.empty());
  // A count lower than the one before marks the start of the next file. The model ends at 200000
  // and the tokenizer's counts stay at or below 5000, so the drop is certain; the last file has no
  // drop after it and is added after the loop.
  std::uint64_t last = 0;
  std::vector<std::uint64_t> ends;
  for (const auto& e : events) {
    EXPECT_EQ(e.status, "downloading");
    if (e.downloaded_bytes < last) ends.push_back(last);
    last = e.downloaded_bytes;
  }
  ends.push_back(last);
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{model.size(), tokenizer.size()}));
  EXPECT_EQ(events.front().total_bytes, model.size());
  EXPECT_EQ(events.back().total_bytes, tokenizer.size());

  // The second run finds both sizes right and skips before opening a connection, so the request
  // count stays at 2 and no event arrives.
  events.clear();
  ASSERT_TRUE(install_embedding_model(
      options(server), [&](const ArtifactProgress& p) { events.push_back(p); }, cancel));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(events.empty());
}

TEST_F(ModelInstall, FetchesOnlyWhatIsMissingOrOfAnotherSize) {
  // The tokenizer is missing and the model is of another size; without a
  // length from the server the total is the manifest's size.
  testing::write_file(file("onnx/model_int8.onnx"), "short");
  // A chunked response carries no Content-Length, which forces the fallback to the size in the
  // file entry.
  FakeHttpServer server([this](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      const bool tok = request->target.ends_with("tokenizer.json");
      conn.write_chunked_head(200);
      conn.write_chunk(tok ? tokenizer : model);
      conn.end_chunks();
    }
  });
  // Each event overwrites this, so the check below sees the total of the last file, the tokenizer.
  std::uint64_t total = 0;
  const std::atomic<bool> cancel{false};
  ASSERT_TRUE(install_embedding_model(
      options(server), [&](const ArtifactProgress& p) { total = p.total_bytes; }, cancel));
  EXPECT_EQ(testing::read_file(file("onnx/model_int8.onnx")), model);
  EXPECT_EQ(total, tokenizer.size());

  // A file of the right size counts as installed, whatever it holds.
  std::filesystem::remove(file("tokenizer.json"));
  // Same length, wrong bytes: the model must not be fetched again. The third request is therefore
  // the tokenizer's, after the two of the first install.
  testing::write_file(file("onnx/model_int8.onnx"), std::string(model.size(), 'x'));
  ASSERT_TRUE(install_embedding_model(options(server), nullptr, cancel));
  EXPECT_EQ(targets(server).back(), std::string(kPrefix) + "tokenizer.json");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ModelInstall, FailuresLeaveTheRightFiles) {
  // The three blocks share one home, so their order matters: the model installed in the second
  // block is skipped in the third, which then reaches the tokenizer directly.
  const std::atomic<bool> cancel{false};
  {
    FakeHttpServer server([](FakeConnection& conn) {
      while (conn.read_request()) conn.respond(404, "nope");
    });
    auto done = install_embedding_model(options(server), nullptr, cancel);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "download failed: HTTP 404 Not Found");
    // The status is checked before the partial file is created, so there is nothing to clean up.
    EXPECT_FALSE(std::filesystem::exists(file("onnx/model_int8.onnx.partial")));
  }
  {
    // The model arrives intact, the tokenizer does not.
    FakeHttpServer server(serve_files({{"tokenizer.json", bytes_of(5'000, 'z')}}));
    // The replacement body has the tokenizer's length, so only the digest can tell them apart. The
    // model was renamed into place before the tokenizer was tried, which is why it survives the
    // failure.
    auto done = install_embedding_model(options(server), nullptr, cancel);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), R"({"code":"EMBEDDING_ARTIFACT_HASH_MISMATCH","args":{"expected":")" +
                                tokenizer_sha + R"(","actual":")" +
                                sha256_hex(bytes_of(5'000, 'z')) + R"("}})");
    EXPECT_EQ(embedding_artifact_status_label(file("onnx/model_int8.onnx"), model.size()),
              "installed");
    EXPECT_FALSE(std::filesystem::exists(file("tokenizer.json")));
    EXPECT_FALSE(std::filesystem::exists(file("tokenizer.json.partial")));
  }
  {
    // A digest that was never recorded refuses the file.
    files[1].sha256 = "";
    FakeHttpServer server(serve_files());
    auto done = install_embedding_model(options(server), nullptr, cancel);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().find(R"("expected":"","actual":")" + tokenizer_sha) !=
                std::string::npos)
        << done.error();
    EXPECT_FALSE(std::filesystem::exists(file("tokenizer.json")));
  }
}

TEST_F(ModelInstall, CancelMidBodyDeletesThePartialFile) {
  // Declared before the server, whose script refers to it, so that it is destroyed after the
  // server.
  testing::Signal stalled;
  FakeHttpServer server([&](FakeConnection& conn) {
    conn.read_request();
    // Promises 200000 bytes, sends 1000 and then goes silent, which leaves the installer waiting
    // in the middle of the body.
    conn.write_head(200, {{"Content-Length", std::to_string(model.size())}});
    conn.write(std::string_view(model).substr(0, 1000));
    stalled.notify();
    conn.wait_for_disconnect(10s);
  });
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Waits until part of the body is sent, so the cancel cannot come before the download has
    // begun. Whether the flag is seen on the chunk or in a timed-out wait, the result is the same.
    stalled.wait();
    cancel = true;
  });
  auto done = install_embedding_model(options(server), nullptr, cancel);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cancelled");
  EXPECT_FALSE(std::filesystem::exists(file("onnx/model_int8.onnx.partial")));
  EXPECT_EQ(inspect_embedding_artifact(home.path()).status, "missing");
}

TEST_F(ModelInstall, TwoCallersAtOnceGiveOneDownload) {
  FakeHttpServer server([this](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      // The delay keeps the first download running long enough for the second caller to meet the
      // lock.
      conn.sleep(100ms);
      conn.respond(200, request->target.ends_with("tokenizer.json") ? tokenizer : model);
    }
  });
  const std::atomic<bool> cancel{false};
  // Each thread writes only its own result, and both are read after the joins.
  std::expected<void, std::string> first, second;
  std::thread a([&] { first = install_embedding_model(options(server), nullptr, cancel); });
  std::thread b([&] { second = install_embedding_model(options(server), nullptr, cancel); });
  a.join();
  b.join();
  EXPECT_TRUE(first && second);
  // Two files, one request each; two independent downloads would have made four.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(EmbeddingArtifactStatus, FollowsTheModelFileOnly) {
  testing::TempDir home;
  const auto model = embedding_artifact_file_path(home.path(), "onnx/model_int8.onnx");
  auto status = inspect_embedding_artifact(home.path());
  EXPECT_EQ(status.status, "missing");
  EXPECT_EQ(status.downloaded_bytes, 0u);
  EXPECT_EQ(status.artifact_id, "multilingual-e5-small");
  EXPECT_EQ(status.path,
            (home.path() / "models/embeddings/multilingual-e5-small/761b726/onnx/model_int8.onnx")
                .string());
  EXPECT_EQ(status.size_bytes, 118054593u);
  EXPECT_EQ(status.license, "MIT");

  // Puts a directory where the model file belongs: the path exists but is no regular file, so it
  // counts as missing. It must be removed again before a file can take that name.
  std::filesystem::create_directories(model);
  EXPECT_EQ(inspect_embedding_artifact(home.path()).status, "missing");
  std::filesystem::remove(model);
  testing::write_file(model, std::string(100, 'x'));
  status = inspect_embedding_artifact(home.path());
  EXPECT_EQ(status.status, "corrupted");
  EXPECT_EQ(status.downloaded_bytes, 100u);
  // Growing the file fills it with zero bytes up to the manifest's size, enough to count as
  // installed because the content is not read.
  std::filesystem::resize_file(model, 118054593);
  status = inspect_embedding_artifact(home.path());
  EXPECT_EQ(status.status, "installed");
  EXPECT_EQ(status.downloaded_bytes, 118054593u);
}

}  // namespace
}  // namespace tarsk::core
