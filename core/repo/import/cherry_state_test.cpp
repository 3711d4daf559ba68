/*
 * Checks how a Cherry backup's persisted state is read, using backups built in memory rather than
 * files. The state is JSON text under one local storage key, and each slice in it may again be
 * JSON text, so many cases go through two layers of parsing. The tests feed damaged or incomplete
 * input and pin down what is dropped, what reads as empty and what still counts as given. Later
 * tests skip the backup and fill the structs directly to check classification, provider
 * references, topic metadata and timestamps.
 */
#include "core/repo/import/cherry_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;

// A backup whose persisted state holds these slices, each as JSON text (as
// a data export keeps them) or as the value itself.
CherryBackup backup_with(const Json& slices, bool as_text = true) {
  Json state = Json::object();
  // With `as_text` the slice is dumped here and the state around it is dumped again below, so its
  // quotes are escaped twice. Without it the slice sits in the state as a plain nested object.
  for (const auto& [key, value] : slices.items()) state[key] = as_text ? Json(value.dump()) : value;
  CherryBackup backup;
  backup.local_storage.emplace(std::string(kCherryPersistKey), Json(state.dump()));
  return backup;
}

// Both slice forms must give the same provider. Damage is tried at two depths: a state that is not
// JSON, and a good state whose "llm" text is not JSON. Each reads as nothing found rather than as
// an error.
TEST(CherryState, SlicesAsTextOrValueAndStatesThatDoNotRead) {
  const Json llm = {{"providers", Json::array({{{"id", "p"}}})}};
  EXPECT_EQ(cherry_providers(backup_with({{"llm", llm}})).size(), 1u);
  EXPECT_EQ(cherry_providers(backup_with({{"llm", llm}}, false)).size(), 1u);
  CherryBackup broken;
  broken.local_storage.emplace(std::string(kCherryPersistKey), Json("{not json"));
  EXPECT_TRUE(cherry_providers(broken).empty());
  EXPECT_TRUE(cherry_assistants(CherryBackup{}).empty());
  CherryBackup slice_broken;
  slice_broken.local_storage.emplace(std::string(kCherryPersistKey), Json(R"({"llm": "{x"})"));
  EXPECT_FALSE(cherry_persisted_slice(slice_broken, "llm"));
}

// Six entries go in and two come out. One bad field drops its whole provider, not just that field.
// A missing "models" is fine and gives an empty list, while a null one is refused.
TEST(CherryState, ProvidersThatFailAreLeftOut) {
  const Json providers = Json::parse(R"([
    {"id": "ok", "name": "N", "type": "openai", "apiHost": "h", "apiKey": "k", "enabled": true,
     "models": [{"id": "m", "group": "g"}]},
    {"name": "no id"},
    {"id": "null models", "models": null},
    {"id": "model without id", "models": [{"name": "x"}]},
    {"id": "enabled text", "enabled": "true"},
    {"id": "bare"}])");
  const auto read = cherry_providers(backup_with({{"llm", {{"providers", providers}}}}));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].models.at(0).group, "g");
  EXPECT_EQ(read[1].id, "bare");
  EXPECT_TRUE(read[1].models.empty());
}

// Seven list entries and the default assistant give four results. The default comes first, so the
// listed "default" is the repeat that goes, and " a1 " hides the later "a1" because ids are
// compared trimmed. The two entries without an id have no key and are both kept. Topics that do
// not read drop their assistant.
TEST(CherryState, AssistantsDefaultFirstWithoutRepeatedKeys) {
  const Json slice = Json::parse(R"({
    "defaultAssistant": {"id": "default", "name": "Default"},
    "assistants": [
      {"id": " a1 ", "name": "First", "group": " work ", "settings": {"temperature": 1}},
      {"id": "a1", "name": "Hidden"},
      {"id": "default", "name": "Hidden too"},
      {"name": "no id 1", "group": ["a", " ", 3, "b"]},
      {"name": "no id 2", "group": 5, "settings": null},
      {"id": "bad topics", "topics": null},
      {"id": "bad time", "topics": [{"id": "t", "createdAt": 5}]}]})");
  const auto read = cherry_assistants(backup_with({{"assistants", slice}}));
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].name, "Default");
  EXPECT_EQ(read[1].name, "First");
  EXPECT_EQ(read[1].group, (std::vector<std::string>{"work"}));
  EXPECT_EQ(read[1].settings->temperature, 1.0);
  // From the array only texts that are not blank stay: " " and 3 are passed over. A group that is
  // neither text nor array, such as 5, leaves the list empty without dropping the assistant.
  EXPECT_EQ(read[2].group, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read[3].group.empty());
  EXPECT_FALSE(read[3].settings);
  EXPECT_EQ(cherry_assistant_key(read[1]), "a1");
  EXPECT_FALSE(cherry_assistant_key(read[2]));
}

// The id is trimmed before it is compared, and blank prompts and descriptions count as absent. The
// second and third cases differ only in the name: with a description but no name the default
// assistant is empty, with both it is importable.
TEST(CherryState, AssistantClasses) {
  const auto assistant = [](std::optional<std::string> id, std::optional<std::string> name,
                            std::optional<std::string> prompt,
                            std::optional<std::string> description) {
    CherryAssistant a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.prompt = std::move(prompt);
    a.description = std::move(description);
    return a;
  };
  static const struct {
    CherryAssistant assistant;
    CherryAssistantKind kind;
  } kCases[] = {
      {assistant(" default ", "Default", std::nullopt, " "),
       CherryAssistantKind::default_placeholder},
      {assistant("default", std::nullopt, std::nullopt, "d"), CherryAssistantKind::empty},
      {assistant("default", "D", std::nullopt, "d"), CherryAssistantKind::importable},
      {assistant("x", "X", "  ", std::nullopt), CherryAssistantKind::empty},
      {assistant(std::nullopt, "X", "p", std::nullopt), CherryAssistantKind::importable},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(classify_cherry_assistant(c.assistant), c.kind) << c.assistant.id.value_or("-");
  }
}

// A message model without a provider adds nothing to the set, while an empty provider id is kept
// as an id of its own.
TEST(CherryState, ReferencedProvidersAndTopicMetadata) {
  std::vector<CherryTopic> topics(1);
  topics[0].messages.resize(3);
  topics[0].messages[0].model = CherryMessageModel{"m", "p1"};
  topics[0].messages[1].model = CherryMessageModel{"m", std::nullopt};
  topics[0].messages[2].model = CherryMessageModel{std::nullopt, ""};
  EXPECT_EQ(referenced_provider_ids(topics), (std::set<std::string>{"", "p1"}));

  CherryAssistant first;
  first.prompt = "";
  first.topics = {{"t", "Title", std::nullopt, std::nullopt}};
  CherryAssistant second;
  second.prompt = "second prompt";
  second.topics = {{"t", "Later", "2024-01-02T03:04:05Z", "1704164645000"}};
  CherryTopicMetaMap metadata;
  // The order of these two calls matters: what the first assistant gives for topic "t" stays, and
  // the second fills only what is still missing. So the title comes from the first and both times
  // from the second.
  collect_topic_metadata(first, metadata);
  collect_topic_metadata(second, metadata);
  const CherryTopicMeta& meta = metadata.at("t");
  EXPECT_EQ(meta.name, "Title");
  EXPECT_EQ(meta.system_prompt, "");  // an empty prompt counts as given
  EXPECT_EQ(meta.created_at, 1704164645);
  EXPECT_EQ(meta.updated_at, 1704164645);
}

// Plain numbers up to 10000000000 are seconds and larger ones milliseconds, so 10000000001 divided
// by 1000 gives 10000000. A date needs a zone: +08:00 takes 28800 seconds off 1704164645, giving
// 1704135845, and a date without one has no value. Fractions of a second are dropped, and a number
// too large for 64 bits gives nothing.
TEST(CherryState, Timestamps) {
  static const struct {
    std::optional<std::string> text;
    std::optional<std::int64_t> seconds;
  } kCases[] = {
      {"1704164645", 1704164645},
      {" 1704164645000 ", 1704164645},
      {"-5", -5},
      {"+42", 42},
      {"10000000000", 10000000000},
      {"10000000001", 10000000},
      {"2024-01-02T03:04:05Z", 1704164645},
      {"2024-01-02 03:04:05+08:00", 1704135845},
      {"2024-01-02t03:04:05.999z", 1704164645},
      {"2024-01-02T03:04:05", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"12ab", std::nullopt},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_cherry_timestamp(c.text), c.seconds) << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace tarsk::core
