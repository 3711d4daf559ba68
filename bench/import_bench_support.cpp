#include "bench/import_bench_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/stored_files.hpp"

namespace tarsk::bench {
namespace {

template <typename Row>
std::vector<Row> stored_rows(base::sqlite::Connection& conn) {
  auto rows = core::entity::find<Row>().order_by("rowid").all(conn);
  if (!rows) std::abort();
  return std::move(*rows);
}

template <typename Row>
void insert_rows(base::sqlite::Connection& conn, const std::vector<Row>& rows) {
  if (!core::entity::insert_many<Row>(conn, std::span<const Row>(rows))) std::abort();
}

// The rows of an import that the floor writes again.
struct ImportedRows {
  std::vector<core::ConversationRow> conversations;
  std::vector<core::StoredFileRow> files;
  std::vector<core::MessageRow> messages;
};

ImportedRows read_imported_rows(const core::DbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) std::abort();
  ImportedRows rows;
  rows.conversations = stored_rows<core::ConversationRow>(**lease);
  rows.files = stored_rows<core::StoredFileRow>(**lease);
  rows.messages = stored_rows<core::MessageRow>(**lease);
  return rows;
}

void insert_as_imported(const core::DbPool& pool, const ImportedRows& rows) {
  auto lease = pool.acquire();
  if (!lease) std::abort();
  auto tx = base::sqlite::Transaction::begin_immediate(**lease);
  if (!tx) std::abort();
  insert_rows(**lease, rows.conversations);
  insert_rows(**lease, rows.files);
  insert_rows(**lease, rows.messages);
  if (!tx->commit()) std::abort();
}

using Json = nlohmann::ordered_json;

std::string cherry_data_json(int topics) {
  std::string listed, blocks;
  for (int t = 0; t < topics; ++t) {
    std::string messages;
    for (int m = 0; m < 4; ++m) {
      const std::string id = fmt::format("c{:05}-{}", t, m);
      messages += fmt::format(
          R"({}{{"id":"{}","role":"{}","createdAt":"{}","blocks":["{}b"],"modelId":"gpt-4o","model":{{"id":"gpt-4o","provider":"p1"}},"usage":{{"prompt_tokens":12,"completion_tokens":40}}}})",
          m == 0 ? "" : ",", id, m % 2 == 0 ? "user" : "assistant", 1700000000 + m, id);
      blocks += fmt::format(
          R"({}{{"id":"{}b","messageId":"{}","type":"main_text","content":"text {} of topic {} about harbour lights","createdAt":"{}"}})",
          t == 0 && m == 0 ? "" : ",", id, id, m, t, 1700000000 + m);
    }
    listed += fmt::format(R"({}{{"id":"c{:05}","messages":[{}]}})", t == 0 ? "" : ",", t, messages);
  }
  Json assistants = {{"assistants", Json::array()}};
  for (int a = 0; a < 50; ++a) {
    assistants["assistants"].push_back(
        {{"id", fmt::format("a{}", a)},
         {"name", fmt::format("Assistant {}", a)},
         {"prompt", "Be helpful."},
         {"topics", {{{"id", fmt::format("c{:05}", a)}, {"name", "Topic"}}}}});
  }
  const Json llm = {{"providers",
                     {{{"id", "p1"},
                       {"name", "Bench"},
                       {"type", "openai"},
                       {"apiHost", "https://api.example.com/v1"},
                       {"apiKey", "sk-bench-0123456789"},
                       {"models", {{{"id", "gpt-4o"}}}}}}}};
  const Json state = {{"llm", llm.dump()}, {"assistants", assistants.dump()}};
  const Json storage = {{"persist:cherry-studio", state.dump()}};
  return R"({"localStorage":)" + storage.dump() + R"(,"indexedDB":{"topics":[)" + listed +
         R"(],"message_blocks":[)" + blocks + "]}}";
}

// The bytes of each file the rows name, by storage path.
std::map<std::string, std::string> stored_bytes(const ImportedRows& rows,
                                                const std::filesystem::path& documents) {
  std::map<std::string, std::string> files;
  for (const core::StoredFileRow& row : rows.files) {
    if (files.contains(row.storage_path)) continue;
    files[row.storage_path] = testing::read_file(documents / row.storage_path);
  }
  return files;
}

// Each file written whole with its write-back started, then each flushed,
// then each folder flushed: the least a durable write of these files takes
// (the import's own batch does as much, and a temporary name and a rename
// more).
void write_durably(const std::filesystem::path& root,
                   const std::map<std::string, std::string>& files) {
  std::vector<int> written;
  std::vector<std::filesystem::path> folders;
  for (const auto& [path, bytes] : files) {
    const std::filesystem::path file = root / path;
    if (std::find(folders.begin(), folders.end(), file.parent_path()) == folders.end()) {
      std::filesystem::create_directories(file.parent_path());
      folders.push_back(file.parent_path());
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    written.push_back(fd);
  }
  for (const int fd : written) {
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  for (const std::filesystem::path& folder : folders) {
    if (!tarsk::base::sync_folder(folder)) std::abort();
  }
}

}  // namespace

double time_import_floor(const core::DbPool& imported, const std::filesystem::path& documents,
                         Samples& floor) {
  const ImportedRows rows = read_imported_rows(imported);
  const std::map<std::string, std::string> files = stored_bytes(rows, documents);
  testing::TempDir dir;
  const core::DbPool pool = fresh_import_database(dir);
  Samples one;
  one.time_ms([&] {
    write_durably(dir / "documents", files);
    insert_as_imported(pool, rows);
    return 0;
  });
  floor.add(one.min());
  return one.min();
}

std::filesystem::path write_cherry_data_zip(const std::filesystem::path& folder, int topics) {
  testing::write_file(folder / "cherry" / "data.json", cherry_data_json(topics));
  const auto zipped =
      testing::run_command("cd " + testing::shell_quote((folder / "cherry").string()) +
                           " && zip -q ../cherry.zip data.json");
  if (zipped.exit_code != 0) std::abort();
  return folder / "cherry.zip";
}

}  // namespace tarsk::bench
