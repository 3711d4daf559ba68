// Ids and paths that name nothing, in the real program: a command that would
// write under a conversation, a memory namespace or a knowledge base that is
// not there, or store a reference to a message, provider, model, document or
// MCP server that is not there, answers "Not found: {Kind} {id}" and writes
// nothing; an import of a file that is not there names the file. An id of
// the wrong kind (a reply's where a user message is meant), a blank or
// overlong model and a document path that names no file are refused the
// same way, before anything is stored or sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/files.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;

// This has the form of a version 4 UUID, and no test here makes a record with it. The same id is
// passed for conversations, providers, messages and more, so the kind named in the expected error
// tells which lookup refused the call.
constexpr const char* kGhost = "00000000-0000-4000-8000-00000000dead";

class UnknownIdsE2eTest : public testing::ProgramTest {
 protected:
  // A fatal assertion inside start() returns from start() alone. The macro passes the failure on
  // to SetUp, and googletest then skips the test body, which would otherwise talk to a program
  // that is not running.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_F(UnknownIdsE2eTest, AWriteUnderARecordThatIsNotThereIsRefusedByName) {
  const std::string conversation = std::string("Not found: Conversation ") + kGhost;
  const auto document = home_.path() / "notes.txt";
  // The file is real, so in the add_knowledge_document case the missing base is the one thing
  // wrong. A path that names no file has a refusal of its own, which could otherwise answer first.
  testing::write_file(document, "some notes\n");
  // Each row is a command, its arguments and the whole error text. The JSON library makes an
  // object of a braced list whose elements are all pairs that begin with a string, so
  // {{"conversationId", kGhost}, {"content", "hello"}} is an object with two keys.
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"send_message",
       {{"conversationId", kGhost},
        {"streamId", "s1"},
        {"content", "hello"},
        {"attachments", Json::array()}},
       conversation},
      {"send_system_message", {{"conversationId", kGhost}, {"content", "hello"}}, conversation},
      {"create_artifact",
       {{"input",
         {{"conversationId", kGhost},
          {"kind", "code"},
          {"title", "a"},
          {"content", "x"},
          {"format", "md"}}}},
       conversation},
      {"add_context_source",
       {{"input",
         {{"conversationId", kGhost}, {"sourceType", "note"}, {"refId", "r"}, {"title", "t"}}}},
       conversation},
      {"upload_file",
       {{"data", "aGk="},
        {"fileName", "a.txt"},
        {"mimeType", "text/plain"},
        {"conversationId", kGhost}},
       conversation},
      {"fork_conversation", {{"conversationId", kGhost}, {"messageId", "m"}}, conversation},
      {"agent_update_session", {{"conversationId", kGhost}, {"cwd", "/tmp"}}, conversation},
      {"add_memory_item",
       {{"input", {{"namespaceId", kGhost}, {"title", "t"}, {"content", "c"}}}},
       std::string("Not found: MemoryNamespace ") + kGhost},
      {"add_knowledge_document",
       {{"baseId", kGhost},
        {"title", "t"},
        {"sourcePath", document.string()},
        {"mimeType", "text/plain"}},
       std::string("Not found: KnowledgeBase ") + kGhost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args), c.error) << c.command;
  }
  // Nothing was written, and no run began.
  for (const std::string table :
       {"messages", "artifacts", "context_sources", "stored_files", "conversation_branches",
        "agent_sessions", "memory_items", "knowledge_documents"}) {
    // column() gives the rows as text, hence "0" and not a number. No command of this test is
    // meant to store anything, so a whole table can be counted without a filter.
    EXPECT_EQ(column("SELECT count(*) FROM " + table), std::vector<std::string>{"0"}) << table;
  }
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
}

TEST_F(UnknownIdsE2eTest, AReferenceInsideAnArgumentThatNamesNothingIsRefusedByName) {
  // The stream is opened before the first command, so that an indexing event sent by the refused
  // rebuild would be waiting in it ahead of the real document's event at the end of the test.
  auto events = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(events) << events.error();
  // Nothing listens on the discard port: the provider is there, its service
  // is not.
  const std::string provider = add_chat_provider("http://127.0.0.1:9", "chat-model", "sk-x");
  const std::string conversation =
      ok("create_conversation",
         {{"title", "c"}, {"modelId", "chat-model"}, {"providerId", provider}})["id"];
  ok("send_system_message", {{"conversationId", conversation}, {"content", "be brief"}});
  // The embedding provider is written as a provider id, two colons and a model. In the kb2 case
  // below the error names the ghost without "::embed", so the part before the colons is what is
  // looked up.
  const std::string base =
      ok("create_knowledge_base",
         {{"input", {{"name", "kb"}, {"embeddingProvider", provider + "::embed"}}}})["id"];
  const std::string ghost = kGhost;
  const Json policy{{"programName", "p"},
                    {"allowedProviderIds", {provider}},
                    {"allowedModelIds", {"chat-model"}}};
  // Copies the valid policy, sets one key and wraps the result as the command's input. An allowed
  // list is replaced, while a default is added, since the base policy has none:
  // policy_with("defaultProviderId", ghost) keeps the three fields and gains a fourth.
  auto policy_with = [&](const char* key, Json value) {
    Json input = policy;
    input[key] = std::move(value);
    return Json{{"input", input}};
  };

  // Some rows mix good values with a bad one: the update gives a new title beside the ghost
  // provider, and one policy lists the real provider before the ghost. A command that stored the
  // good part before checking the rest would show up in the tables read afterwards.
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"fork_conversation",
       {{"conversationId", conversation}, {"messageId", ghost}},
       "Not found: Message " + ghost},
      {"update_conversation",
       {{"id", conversation}, {"input", {{"title", "renamed"}, {"provider_id", ghost}}}},
       "Not found: Provider " + ghost},
      {"rebuild_knowledge_document",
       {{"baseId", base}, {"documentId", ghost}},
       "Not found: KnowledgeDocument " + ghost},
      // A base whose documents were never indexed has no chunk table.
      {"reindex_knowledge_chunk",
       {{"baseId", base}, {"chunkId", ghost}},
       "Chunk " + ghost + " not found"},
      {"add_context_source",
       {{"input",
         {{"conversationId", conversation},
          {"messageId", ghost},
          {"sourceType", "note"},
          {"refId", "r"},
          {"title", "t"}}}},
       "Not found: Message " + ghost},
      {"save_program_policy", policy_with("allowedProviderIds", {provider, ghost}),
       "Not found: Provider " + ghost},
      {"save_program_policy", policy_with("defaultProviderId", ghost),
       "Not found: Provider " + ghost},
      {"save_program_policy", policy_with("allowedModelIds", {ghost}), "Not found: Model " + ghost},
      {"save_program_policy", policy_with("defaultModelId", ghost), "Not found: Model " + ghost},
      {"create_knowledge_base",
       {{"input", {{"name", "kb2"}, {"embeddingProvider", ghost + "::embed"}}}},
       "Not found: Provider " + ghost},
      {"send_message",
       {{"conversationId", conversation},
        {"streamId", "s1"},
        {"content", "hello"},
        {"attachments", Json::array()},
        {"enabledMcpServerIds", {ghost}}},
       "Not found: McpServer " + ghost},
  };
  for (const auto& c : cases) {
    // save_program_policy appears four times, so the command's name alone would not tell which row
    // failed; the arguments do.
    EXPECT_EQ(error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  }

  // Nothing was written and no run began.
  for (const std::string table : {"conversation_branches", "context_sources", "program_policies"}) {
    EXPECT_EQ(column("SELECT count(*) FROM " + table), std::vector<std::string>{"0"}) << table;
  }
  // The one row is the system message sent during set-up. A second would mean that the refused
  // send_message stored its text before it looked up the MCP server.
  EXPECT_EQ(column("SELECT count(*) FROM messages"), std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT name FROM knowledge_bases"), std::vector<std::string>{"kb"});
  // Title and provider are joined into one string per row, so this checks the number of
  // conversations and both values together. A half-applied update would read "renamed" followed by
  // the provider id.
  EXPECT_EQ(column("SELECT title || ' ' || provider_id FROM conversations"),
            std::vector<std::string>{"c " + provider});
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());

  // The refused rebuild told no one it was done: the first indexing event is
  // that of a real document (which fails, its service being away).
  const auto file = home_.path() / "notes.txt";
  testing::write_file(file, "some notes\n");
  const std::string document = ok("add_knowledge_document", {{"baseId", base},
                                                             {"title", "t"},
                                                             {"sourcePath", file.string()},
                                                             {"mimeType", "text/plain"}})["id"];
  // If the refused rebuild had sent this event, it would come first and carry the ghost's id, and
  // the comparison of documentId below would fail.
  auto indexed = testing::next_named(**events, "knowledge-document-indexed");
  ASSERT_TRUE(indexed);
  EXPECT_EQ(Json::parse(indexed->data)["documentId"], document) << indexed->data;
}

// Every request the loopback service receives is logged; a refused call
// sends none.
TEST_F(UnknownIdsE2eTest, AnIdOfTheWrongKindIsRefusedBeforeAnythingIsWrittenOrSent) {
  // Answers each request with the same short stream: a delta with the text "Hello", an empty delta
  // that finishes with "stop", then the [DONE] marker. The loop serves further requests on the
  // same connection until read_request gives none.
  testing::FakeHttpServer service([](testing::FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      conn.write_sse(testing::chat_delta({{"content", "Hello"}}));
      conn.write_sse(testing::chat_delta(Json::object(), "stop"));
      conn.write_sse("[DONE]");
      conn.end_chunks();
    }
  });
  auto events = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(events) << events.error();
  const std::string provider = add_chat_provider(service.url("/v1"), "chat-model", "sk-x");
  const std::string conversation =
      ok("create_conversation",
         {{"title", "c"}, {"modelId", "chat-model"}, {"providerId", provider}})["id"];
  // A stored message with the wrong role: its id exists, and in the right conversation, yet the
  // commands that want a user message must refuse it just as they refuse the reply's.
  const std::string system =
      ok("send_system_message", {{"conversationId", conversation}, {"content", "be brief"}})["id"];
  const std::string question = ok("send_message", {{"conversationId", conversation},
                                                   {"streamId", "s1"},
                                                   {"content", "hi"},
                                                   {"attachments", Json::array()}})["id"];
  // Waits until the reply has ended, since its id, the message list and the count of streamed
  // requests are read next and must have settled. Frames of other streams are skipped; the quotes
  // in the searched text keep a longer id such as "s10" from matching.
  for (;;) {
    auto frame = testing::next_named(**events, "chat-stream-terminal");
    ASSERT_TRUE(frame);
    if (frame->data.find("\"s1\"") != std::string::npos) break;
  }
  const std::string reply = column("SELECT id FROM messages WHERE role = 'assistant'").at(0);
  // (The title of the first exchange is asked for too, without streaming.)
  const auto replies_asked = [&] {
    // Counts the logged requests whose body has "stream" set to true. A body that does not parse
    // is taken as an empty object and a missing key as false, so neither adds to the count.
    std::size_t n = 0;
    for (const auto& r : service.requests())
      n += base::json::parse(r.body).value_or(Json::object()).value("stream", false) ? 1 : 0;
    return n;
  };
  // The starting point for the check at the end: one streamed request, for the question sent
  // above. Without it an equal count later would prove nothing.
  ASSERT_EQ(replies_asked(), 1u);
  const Json listed_before = ok("list_messages", {{"conversationId", conversation}});
  const auto count_before =
      column("SELECT message_count FROM conversations WHERE id = '" + conversation + "'");

  const std::string ghost = kGhost;
  const auto folder = home_.path() / "docs";
  testing::write_file(folder / "notes.txt", "some notes\n");
  const std::string base = ok("create_knowledge_base", {{"input", {{"name", "kb"}}}})["id"];
  // The stream id carries the model's length: "chat-model" gives r-10, a single space r-1 and the
  // long model r-1048576. Rows with the same model share an id, which does not matter as long as
  // none of them starts a stream.
  const auto regenerate = [&](const std::string& user, const std::string& target_provider,
                              const std::string& model) {
    return Json{{"conversationId", conversation},
                {"streamId", "r-" + std::to_string(model.size())},
                {"userMessageId", user},
                {"targetProviderId", target_provider},
                {"targetModelId", model}};
  };
  const auto document = [&](const std::string& path) {
    return Json{{"baseId", base}, {"title", "t"}, {"sourcePath", path}, {"mimeType", "text/plain"}};
  };
  // The long model has 1 << 20, that is 1048576, bytes against a limit of 1024. The blank ones are
  // one space, two spaces and an empty string, so whitespace alone counts as blank. Rows with a
  // bad model name a real provider or conversation, which leaves the model as the single fault.
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"regenerate_with_model", regenerate(reply, provider, "chat-model"),
       "User message " + reply + " not found"},
      {"regenerate_with_model", regenerate(system, provider, "chat-model"),
       "User message " + system + " not found"},
      {"regenerate_with_model", regenerate(question, provider, " "),
       "Validation error: Model id must not be blank"},
      {"regenerate_with_model", regenerate(question, provider, std::string(1 << 20, 'm')),
       "Validation error: Model id is longer than 1024 bytes"},
      {"regenerate_with_model", regenerate(question, ghost, "chat-model"),
       "Not found: Provider " + ghost},
      {"delete_message_group",
       {{"conversationId", conversation}, {"userMessageId", reply}},
       "User message " + reply + " not found"},
      {"delete_message_group",
       {{"conversationId", conversation}, {"userMessageId", system}},
       "User message " + system + " not found"},
      {"create_conversation",
       {{"title", "x"}, {"modelId", "chat-model"}, {"providerId", ghost}},
       "Not found: Provider " + ghost},
      {"create_conversation",
       {{"title", "x"}, {"modelId", ""}, {"providerId", provider}},
       "Validation error: Model id must not be blank"},
      {"update_conversation",
       {{"id", conversation}, {"input", {{"model_id", "  "}}}},
       "Validation error: Model id must not be blank"},
      {"add_knowledge_document", document("docs/notes.txt"),
       "Validation error: Document path docs/notes.txt is not absolute"},
      {"add_knowledge_document", document((folder / "gone.txt").string()),
       "Validation error: Document path " + (folder / "gone.txt").string() + " names no file"},
      {"add_knowledge_document", document(folder.string()),
       "Validation error: Document path " + folder.string() + " is a folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args), c.error) << c.command;
  }

  // Nothing was written, nothing sent, no run left.
  EXPECT_EQ(ok("list_messages", {{"conversationId", conversation}}), listed_before);
  EXPECT_EQ(column("SELECT message_count FROM conversations WHERE id = '" + conversation + "'"),
            count_before);
  // With one row in the table, max(model_id) is that row's model, so "1 chat-model" shows both
  // that no conversation was added and that the blank model did not replace the old one.
  EXPECT_EQ(column("SELECT count(*) || ' ' || max(model_id) FROM conversations"),
            std::vector<std::string>{"1 chat-model"});
  EXPECT_EQ(column("SELECT count(*) FROM knowledge_documents"), std::vector<std::string>{"0"});
  EXPECT_EQ(replies_asked(), 1u);
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
}

TEST_F(UnknownIdsE2eTest, AnImportOfAMissingFileNamesIt) {
  const std::string missing = (home_.path() / "no-such-export.zip").string();
  const Json path{{"path", missing}};
  const Json with_options{{"path", missing}, {"options", Json::object()}};
  // There is no column for the error: all six commands must give the same text, the system's
  // wording for error number 2 (ENOENT) followed by the path that was passed in.
  const struct {
    std::string command;
    Json args;
  } cases[] = {
      {"scan_chatgpt_import", path},       {"import_chatgpt_export", path},
      {"scan_cherry_studio_import", path}, {"import_cherry_studio_backup", with_options},
      {"scan_kelivo_import", path},        {"import_kelivo_backup", with_options},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args),
              "IO error: No such file or directory (os error 2): " + missing)
        << c.command;
  }
}

}  // namespace
}  // namespace tarsk
