// Memory in the real program: the always-on note, notebooks and their items
// embedded in the background against a loopback OpenAI-style embedding
// service, their index cleared and rebuilt, and searched.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk {
namespace {

using nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;

// A text becomes [number of 'x' in it, 1]; while `fail` is set, a request
// with "FAIL" in one of its texts is answered 500.
struct Embedder {
  // Atomic because the test switches it while the server's handler may be reading it. It stands
  // before the server so that it is initialized before a handler can run and destroyed after the
  // server.
  std::atomic<bool> fail{false};
  FakeHttpServer server{[this](FakeConnection& conn) {
    // One connection can carry several requests, so the handler goes on until read_request has
    // nothing more to give.
    while (auto request = conn.read_request()) {
      const auto body = base::json::parse(request->body).value();
      ordered_json data = ordered_json::array();
      bool failing = false;
      std::size_t index = 0;
      for (const auto& input : body["input"]) {
        const std::string text = input.get<std::string>();
        // One matching text is enough to fail the whole request, even if its other texts are fine.
        // Texts with "FAIL" embed normally while the flag is off.
        failing = failing || (fail && text.find("FAIL") != std::string::npos);
        // The text "xx FAIL" becomes [2, 1] and the query "q" becomes [0, 1]. The distance between
        // them is 2, so an item's expected score is simply its number of 'x'.
        std::vector<float> v{static_cast<float>(std::count(text.begin(), text.end(), 'x')), 1};
        data.push_back({{"object", "embedding"}, {"index", index++}, {"embedding", v}});
      }
      if (failing) {
        conn.respond(500, R"({"error":{"message":"down"}})",
                     {{"Content-Type", "application/json"}});
        // Goes on to the next request on the same connection, so a 500 does not end it.
        continue;
      }
      conn.respond(200, base::json::compact(ordered_json{{"object", "list"}, {"data", data}}),
                   {{"Content-Type", "application/json"}});
    }
  }};
};

// Each test gets its own program, a provider pointing at the fake embedder and an open event
// stream. Commands that start indexing answer before it is done; a test then takes the matching
// event with next() before it relies on the index.
class MemoryE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    // The stream is opened before any notebook or item exists, so no indexing event can be sent
    // before the test listens.
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events) << events.error();
    events_ = std::move(*events);
    provider_ = ok("create_provider", {{"input",
                                        {{"name", "Embedder"},
                                         {"provider_type", "openai"},
                                         {"api_host", embedder_.server.url("/v1")},
                                         {"enabled", true}}}})["id"];
    ok("add_provider_key", {{"providerId", provider_}, {"rawKey", "sk-mem"}});
  }
  std::string notebook(const std::string& name, bool with_provider = true) {
    ordered_json input = {{"name", name}, {"scope", "global"}};
    // The notebook's reference to its embedding model is the provider's id, "::" and the model's
    // name. Without it, items are stored but not embedded.
    if (with_provider) input["embeddingProvider"] = provider_ + "::embed";
    return ok("create_memory_namespace", {{"input", input}})["id"];
  }
  // `extra` is merged last, so it can add fields or replace the defaults. When left out it is a
  // null value, over which the loop runs zero times. The result is the item as the command answers
  // it, usually before its embedding is done.
  ordered_json add(const std::string& ns, const std::string& content, ordered_json extra = {}) {
    ordered_json input = {{"namespaceId", ns}, {"title", "t"}, {"content", content}};
    for (auto& [k, v] : extra.items()) input[k] = v;
    return ok("add_memory_item", {{"input", input}});
  }
  // Events are taken from the stream in order, so each indexing job a test starts needs its own
  // call. One left unread would be returned by a later call in place of the expected event. A
  // missing event fails the test and gives an empty string, so the caller can go on.
  std::string next(const std::string& name) {
    auto frame = testing::next_named(*events_, name);
    EXPECT_TRUE(frame) << "no " << name;
    return frame ? frame->data : "";
  }
  // Flattens the hits into text such as "<id>@2.0 <id>@4.0 ", so that one comparison checks which
  // items were found, their scores and their order. Each hit leaves a trailing space, and no hits
  // give an empty string.
  std::string found(const std::string& ns, ordered_json extra = ordered_json::object()) {
    ordered_json args = {{"namespaceId", ns}, {"query", "q"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    std::string out;
    for (const auto& hit : ok("search_memory", args))
      out += hit["document_id"].get<std::string>() + "@" + base::json::compact(hit["score"]) + " ";
    return out;
  }
  // The index states in list order, each followed by a space, as in "pending pending ".
  std::string status(const std::string& ns) {
    std::string out;
    for (const auto& item : ok("list_memory_items", {{"namespaceId", ns}}))
      out += item["indexStatus"].get<std::string>() + " ";
    return out;
  }

  Embedder embedder_;
  std::unique_ptr<platform::SseClient> events_;
  std::string provider_;
};

TEST_F(MemoryE2eTest, TheAlwaysOnNoteWithItsLimitAndRevisions) {
  ordered_json note = ok("get_memory_l1");
  EXPECT_EQ(note["enabled"], true);
  EXPECT_EQ(note["revision"], 0);
  // Returns the raw reply instead of requiring success, because the race below needs the status of
  // a save that may be refused.
  auto save = [&](const std::string& markdown, std::int64_t revision, bool enabled = true) {
    return call(
        "save_memory_l1",
        {{"input", {{"enabled", enabled}, {"markdown", markdown}, {"revision", revision}}}});
  };
  // 5000 bytes is exactly the limit and still accepted; 5001 is refused below.
  auto saved = save(std::string(5000, 'a'), 0).json();
  EXPECT_EQ(saved["revision"], 1);
  EXPECT_TRUE(saved["updatedAt"].get<std::string>().ends_with("+00:00"));
  // The first 11 characters are the brace, the quoted key and the colon, so this pins "enabled" as
  // the first key of the answer.
  EXPECT_EQ(base::json::compact(saved).substr(0, 11), R"({"enabled":)");
  std::string cjk;
  // The character takes three bytes in UTF-8, so 2000 of them make 6000 bytes. The refusal below
  // shows that the limit counts bytes, not characters.
  for (int i = 0; i < 2000; ++i) cjk += "记";
  // The current revision is 1 for all three cases. The second is both too large and based on the
  // outdated revision 0, and the size error is expected, so size is judged first.
  const struct {
    std::string markdown;
    std::int64_t revision;
    std::string error;
  } refusals[] = {
      {std::string(5001, 'a'), 1,
       R"({"code":"MEMORY_L1_TOO_LARGE","args":{"limit":5000,"bytes":5001}})"},
      {cjk, 0, R"({"code":"MEMORY_L1_TOO_LARGE","args":{"limit":5000,"bytes":6000}})"},
      {"b", 0, R"({"code":"MEMORY_L1_REVISION_CONFLICT","args":{"expected":0,"actual":1}})"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(
        error("save_memory_l1",
              {{"input", {{"enabled", true}, {"markdown", r.markdown}, {"revision", r.revision}}}}),
        r.error);
  // Switching the note off does not drop its text, and it counts as a change like any other: the
  // revision goes from 1 to 2.
  const ordered_json off = save("kept", 1, false).json();
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["markdown"], "kept");
  EXPECT_EQ(off["revision"], 2);

  // Two saves of one revision at the same moment: exactly one wins.
  for (int round = 0; round < 5; ++round) {
    const std::int64_t revision = ok("get_memory_l1")["revision"];
    // Both saves name the revision read just before, so the one that comes second is out of date.
    // The round is repeated since a single one might not make them overlap.
    auto first = std::async(std::launch::async, [&] { return save("one", revision).status; });
    auto second = std::async(std::launch::async, [&] { return save("two", revision).status; });
    const int a = first.get();
    const int b = second.get();
    // True only when exactly one status is 200; two successes fail it just as two refusals do. The
    // revision must then have risen by one, not two.
    EXPECT_TRUE((a == 200) != (b == 200)) << a << " " << b;
    EXPECT_EQ(ok("get_memory_l1")["revision"], revision + 1);
  }

  {
    // The block closes this direct connection before the next command runs.
    auto conn = open_program_database();
    ASSERT_TRUE(conn.execute("DELETE FROM memory_l1"));
  }
  // With the row gone, a save is refused even though it names revision 0. The read that follows
  // answers revision 0, and after it the same kind of save goes through.
  EXPECT_EQ(
      error("save_memory_l1", {{"input", {{"enabled", true}, {"markdown", ""}, {"revision", 0}}}}),
      R"({"code":"MEMORY_L1_READ_FAILED","args":{"reason":"missing"}})");
  EXPECT_EQ(ok("get_memory_l1")["revision"], 0);
  EXPECT_EQ(save("again", 0).json()["revision"], 1);
}

TEST_F(MemoryE2eTest, NotebooksAndTheirOrderWithTheNote) {
  const ordered_json created =
      ok("create_memory_namespace",
         {{"input", {{"name", "A"}, {"scope", "global"}, {"retrievalThreshold", 1}}}});
  const std::string a = created["id"];
  // Comparing the whole text pins the order of the keys as well as the defaults. The threshold was
  // sent as the integer 1 and comes back as 1.0.
  EXPECT_EQ(base::json::compact(created),
            R"({"id":")" + a +
                R"(","name":"A","scope":"global","embeddingProvider":null,)"
                R"("embeddingDimensions":null,"retrievalThreshold":1.0,"retrievalTopK":null,)"
                R"("iconType":null,"iconValue":null,"sortOrder":0,"activationMode":"tool_only",)"
                R"("migrationReviewRequired":false})");
  // Modes are matched with their case: "auto" is accepted further down, "Auto" is not.
  EXPECT_EQ(error("create_memory_namespace",
                  {{"input", {{"name", "x"}, {"scope", "s"}, {"activationMode", "Auto"}}}}),
            R"({"code":"MEMORY_INVALID_ACTIVATION_MODE","args":{"mode":"Auto"}})");
  const std::string b = notebook("B");
  auto update = [&](const std::string& id, ordered_json input) {
    return ok("update_memory_namespace", {{"id", id}, {"input", input}});
  };
  // The cases run in order on the same notebook, each on top of the last. A nullable or resettable
  // field changes only with its update flag: "p::m" alone leaves the provider null. The flag
  // without a value resets the field, so the mode falls back to "tool_only" and the review mark to
  // false. The sort order needs no flag.
  const struct {
    ordered_json input;
    const char* key;
    ordered_json expected;
  } cases[] = {
      {{{"retrievalThreshold", 0.3}, {"updateRetrievalThreshold", true}},
       "retrievalThreshold",
       0.3},
      {{{"embeddingProvider", "p::m"}}, "embeddingProvider", nullptr},
      {{{"embeddingProvider", "p::m"}, {"updateEmbeddingProvider", true}},
       "embeddingProvider",
       "p::m"},
      {{{"updateIcon", true}, {"iconType", "emoji"}}, "iconValue", nullptr},
      {{{"activationMode", "auto"}, {"updateActivationMode", true}}, "activationMode", "auto"},
      {{{"updateActivationMode", true}}, "activationMode", "tool_only"},
      {{{"migrationReviewRequired", true}, {"updateMigrationReviewRequired", true}},
       "migrationReviewRequired",
       true},
      {{{"updateMigrationReviewRequired", true}}, "migrationReviewRequired", false},
      {{{"sortOrder", 7}}, "sortOrder", 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update(a, c.input)[c.key], c.expected) << base::json::compact(c.input);
  // Both the id and the mode are wrong here, and the missing notebook is what gets reported.
  EXPECT_EQ(error("update_memory_namespace",
                  {{"id", "ghost"},
                   {"input", {{"activationMode", "bad"}, {"updateActivationMode", true}}}}),
            "Not found: MemoryNamespace ghost");

  // Each id's position becomes its sort order, and the always-on note takes part under its own
  // fixed id. The unknown id is passed over but still uses up a position: b gets 0, the note 1 and
  // a gets 3.
  EXPECT_EQ(ok("reorder_memory_namespaces", {{"namespaceIds", {b, "tarsk-memory-l1", "ghost", a}}}),
            nullptr);
  const ordered_json listed = ok("list_memory_namespaces");
  // The note has a place in the order but is not listed among the notebooks.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], b);
  EXPECT_EQ(listed[1]["sortOrder"], 3);
  EXPECT_EQ(ok("get_memory_l1")["sortOrder"], 1);

  add(a, "kept?");
  EXPECT_EQ(ok("delete_memory_namespace", {{"id", a}}), nullptr);
  // Listing the items of a deleted notebook gives an empty array, whereas deleting it a second
  // time is an error.
  EXPECT_EQ(ok("list_memory_items", {{"namespaceId", a}}), ordered_json::array());
  EXPECT_EQ(error("delete_memory_namespace", {{"id", a}}), "Not found: MemoryNamespace " + a);
}

TEST_F(MemoryE2eTest, ItemsAreEmbeddedInTheBackgroundAndFound) {
  const std::string ns = notebook("N");
  const ordered_json item = add(ns, "xx");
  const std::string id = item["id"];
  EXPECT_EQ(item["indexStatus"], "indexing");
  EXPECT_EQ(item["source"], "manual");
  // Index 10 is the character after "YYYY-MM-DD": a space in a new item's stamp, where an edited
  // one has a 'T'.
  EXPECT_EQ(item["updatedAt"].get<std::string>()[10], ' ');
  EXPECT_EQ(next("memory-item-indexed"),
            R"({"itemId":")" + id + R"(","success":true,"status":"ready","error":null})");
  EXPECT_EQ(found(ns), id + "@2.0 ");

  const std::string bare = notebook("bare", false);
  // Without a provider there is nothing to wait for: the item is "skipped" at once. An empty
  // source is kept as it is and not replaced by "manual".
  EXPECT_EQ(add(bare, "x", {{"source", ""}})["indexStatus"], "skipped");
  EXPECT_EQ(ok("list_memory_items", {{"namespaceId", bare}})[0]["source"], "");
  EXPECT_EQ(error("add_memory_item",
                  {{"input", {{"namespaceId", "ghost"}, {"title", "t"}, {"content", "c"}}}}),
            "Not found: MemoryNamespace ghost");

  // Set before the item is added, since its embedding job may reach the server at any moment after
  // that.
  embedder_.fail = true;
  const std::string failing = add(ns, "FAIL")["id"];
  const std::string event = next("memory-item-indexed");
  // Only the start is compared; the provider's own message follows it. The full error is checked
  // below against the one stored with the item.
  EXPECT_TRUE(event.starts_with(R"({"itemId":")" + failing +
                                R"(","success":false,"status":"failed","error":"Provider error: )"))
      << event;
  ordered_json failed_item;
  for (const auto& listed : ok("list_memory_items", {{"namespaceId", ns}}))
    if (listed["id"] == failing) failed_item = listed;
  EXPECT_EQ(failed_item["indexStatus"], "failed");
  EXPECT_EQ(base::json::compact(failed_item["indexError"]),
            base::json::compact(base::json::parse(event).value()["error"]));
  embedder_.fail = false;

  // An edit turns "indexing" with the old error shown; its job re-embeds.
  const ordered_json edited =
      ok("update_memory_item",
         {{"namespaceId", ns}, {"id", failing}, {"input", {{"content", "xxxx"}}}});
  EXPECT_EQ(edited["indexStatus"], "indexing");
  EXPECT_EQ(edited["indexError"], failed_item["indexError"]);
  EXPECT_TRUE(edited["updatedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(next("memory-item-indexed"),
            R"({"itemId":")" + failing + R"(","success":true,"status":"ready","error":null})");
  // The nearer item comes first: 2 for "xx", then 4 for "xxxx".
  EXPECT_EQ(found(ns), id + "@2.0 " + failing + "@4.0 ");
  EXPECT_EQ(found(ns, {{"topK", 0}}), "");

  // Quick edits: their jobs run in order, so the newest content wins.
  for (const std::string content : {"x", "xxxxxxx", "xxx"})
    ok("update_memory_item", {{"namespaceId", ns}, {"id", id}, {"input", {{"content", content}}}});
  // Each of the three edits sends one event. Taking all of them makes sure that the last job is
  // done, so the score must be 3 for "xxx" and not 7 for the edit before it.
  for (int i = 0; i < 3; ++i) next("memory-item-indexed");
  EXPECT_EQ(found(ns), id + "@3.0 " + failing + "@4.0 ");

  // A new title alone leaves the item "ready", unlike the content edit above, which turned it to
  // "indexing".
  EXPECT_EQ(ok("update_memory_item",
               {{"namespaceId", ns}, {"id", id}, {"input", {{"title", "T2"}}}})["indexStatus"],
            "ready");
  EXPECT_EQ(ok("delete_memory_item", {{"namespaceId", ns}, {"id", id}}), nullptr);
  EXPECT_EQ(found(ns), failing + "@4.0 ");
  EXPECT_EQ(error("delete_memory_item", {{"namespaceId", ns}, {"id", id}}),
            "Not found: MemoryItem " + id);
  // Even an update that changes nothing is refused when the item does not exist.
  EXPECT_EQ(error("update_memory_item",
                  {{"namespaceId", ns}, {"id", id}, {"input", ordered_json::object()}}),
            "Not found: MemoryItem " + id);
  EXPECT_EQ(error("search_memory", {{"namespaceId", bare}, {"query", "q"}}),
            "Provider error: Memory namespace has no embedding provider configured");
  EXPECT_EQ(error("search_memory", {{"namespaceId", "ghost"}, {"query", "q"}}),
            "Not found: MemoryNamespace ghost");
}

TEST_F(MemoryE2eTest, TheIndexIsClearedRebuiltAndReindexed) {
  const std::string ns = notebook("N");
  const std::string a = add(ns, "x")["id"];
  next("memory-item-indexed");
  const std::string b = add(ns, "xx FAIL")["id"];
  // Both events are awaited so that no job is left to write to the index after it is cleared.
  next("memory-item-indexed");

  EXPECT_EQ(ok("clear_memory_index", {{"namespaceId", ns}}), nullptr);
  EXPECT_EQ(status(ns), "pending pending ");
  EXPECT_EQ(found(ns), "");
  // The id holds quotes and SQL text but names no notebook. The command answers null as usual, and
  // the status check after it shows that the items are still there, unchanged.
  EXPECT_EQ(ok("clear_memory_index", {{"namespaceId", "x\"; DROP TABLE memory_items; --"}}),
            nullptr);
  EXPECT_EQ(status(ns), "pending pending ");

  // From here b can't be embedded because of the "FAIL" in its text, while a still can, so the
  // rebuild has one success and one failure.
  embedder_.fail = true;
  EXPECT_EQ(ok("rebuild_memory_index", {{"namespaceId", ns}}), nullptr);
  // Items of one second of age come in either order.
  std::vector<std::string> rebuilt{next("memory-item-indexed"), next("memory-item-indexed")};
  // Puts a's event first whichever way they came, so the checks below can go by position.
  if (rebuilt[0].find(a) == std::string::npos) std::swap(rebuilt[0], rebuilt[1]);
  EXPECT_EQ(rebuilt[0], R"({"itemId":")" + a +
                            R"(","success":true,"status":"ready","error":null,"isRebuild":true})");
  EXPECT_TRUE(
      rebuilt[1].starts_with(R"({"itemId":")" + b + R"(","success":false,"status":"failed")"))
      << rebuilt[1];
  EXPECT_TRUE(rebuilt[1].ends_with(R"(","isRebuild":true})")) << rebuilt[1];
  // The closing event comes after those of the items, and one failed item does not hold it back.
  EXPECT_EQ(next("memory-rebuild-complete"), R"({"namespaceId":")" + ns + R"("})");
  EXPECT_EQ(found(ns), a + "@1.0 ");

  embedder_.fail = false;
  EXPECT_EQ(ok("reindex_memory_item", {{"namespaceId", ns}, {"itemId", b}}), nullptr);
  // Reindexing a single item sends the same event as an add, without the "isRebuild" mark.
  EXPECT_EQ(next("memory-item-indexed"),
            R"({"itemId":")" + b + R"(","success":true,"status":"ready","error":null})");
  EXPECT_EQ(found(ns), a + "@1.0 " + b + "@2.0 ");

  const std::string other = notebook("other");
  // The item exists but belongs to another notebook, which is answered as if it did not exist.
  EXPECT_EQ(error("reindex_memory_item", {{"namespaceId", other}, {"itemId", a}}),
            "Item not found");
  EXPECT_EQ(ok("rebuild_memory_index", {{"namespaceId", other}}), nullptr);
  // A notebook without items still reports its rebuild as complete.
  EXPECT_EQ(next("memory-rebuild-complete"), R"({"namespaceId":")" + other + R"("})");
  const std::string bare = notebook("bare", false);
  EXPECT_EQ(error("rebuild_memory_index", {{"namespaceId", bare}}),
            "No embedding provider configured");
  // The item is not in this notebook either, yet the missing provider is the error given, so that
  // is checked first.
  EXPECT_EQ(error("reindex_memory_item", {{"namespaceId", bare}, {"itemId", a}}),
            "No embedding provider configured");
  EXPECT_EQ(error("rebuild_memory_index", {{"namespaceId", "ghost"}}),
            "Not found: MemoryNamespace ghost");
}

// A row made by the schema's default keeps "YYYY-MM-DD HH:MM:SS", a changed
// one carries RFC 3339; the list goes by the time either names, newest first.
TEST_F(MemoryE2eTest, ItemsAreListedByTimeWhateverTheFormOfTheirStamp) {
  // Without a provider no background job works on these rows while the test sets their stamps.
  const std::string ns = notebook("N", false);
  std::vector<std::string> ids;
  // Compared as plain text, 'T' sorts after a space, so the second stamp would wrongly count as
  // newer than the first, though it is a second older. The third is newest by half a second, which
  // checks that fractions count too.
  for (const char* stamp : {"2026-12-30 19:21:03", "2026-12-30T19:21:02+00:00",
                            "2026-12-30T19:21:03.5+00:00", "2025-01-01 00:00:00"}) {
    ids.push_back(add(ns, "x")["id"]);
    // Written straight into the database, since the commands used here take no stamp.
    exec("UPDATE memory_items SET updated_at = '" + std::string(stamp) + "' WHERE id = '" +
         ids.back() + "'");
  }
  const auto order = [&] {
    std::vector<std::string> out;
    for (const auto& item : ok("list_memory_items", {{"namespaceId", ns}}))
      out.push_back(item["id"]);
    return out;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{ids[2], ids[0], ids[1], ids[3]}));
  // A change stamps the item now (RFC 3339) and brings it to the top; the
  // others' stamps are answered as they are stored.
  const ordered_json changed =
      ok("update_memory_item", {{"namespaceId", ns}, {"id", ids[3]}, {"input", {{"title", "T"}}}});
  EXPECT_TRUE(changed["updatedAt"].get<std::string>().ends_with("+00:00")) << changed;
  EXPECT_EQ(order(), (std::vector<std::string>{ids[3], ids[2], ids[0], ids[1]}));
  // Index 2 is the first item, whose stamp with a space comes back as stored and is not turned
  // into the RFC 3339 form.
  EXPECT_EQ(ok("list_memory_items", {{"namespaceId", ns}})[2]["updatedAt"], "2026-12-30 19:21:03");
}

}  // namespace
}  // namespace tarsk
