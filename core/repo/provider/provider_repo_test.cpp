/*
 * Runs the provider, key and model functions against a database and compares their results with
 * the rows they leave behind. Tests set up state with raw SQL or the fixture's insert helpers,
 * call one repository function through pool(), then check the returned record, the error text or
 * the table contents. Raw SQL also builds states the functions under test would not write
 * themselves, such as an enabled value of 2 or triggers that make a write fail halfway. Each test
 * counts on empty tables at its start, since ids like "p1" recur and several queries count whole
 * tables without a filter.
 */
#include "core/repo/provider/provider_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/time.hpp"
#include "core/crypto.hpp"
#include "core/repo/provider/provider_test_support.hpp"

namespace tarsk::core {
namespace {

using provider_testing::ProviderDbTest;

// Adds key rows and two column readers to the shared database fixture. The helpers go straight to
// the tables, so a fault in a repository read cannot hide a fault in a repository write.
class ProviderRepoTest : public ProviderDbTest {
 protected:
  // Writes the row without add_provider_key_record, so a test can pick a rotation index and an
  // enabled value that function would not assign. The cipher text is "cipher-" plus the id and
  // created_at is 1. Arguments are pasted into the SQL unescaped, so ids must not contain a single
  // quote.
  void insert_key(const std::string& id, const std::string& provider_id, int rotation_index,
                  int enabled) {
    exec(
        "INSERT INTO provider_keys (id, provider_id, key_encrypted, key_prefix, enabled, "
        "rotation_index, created_at) VALUES ('" +
        id + "', '" + provider_id + "', 'cipher-" + id + "', 'sk-...', " + std::to_string(enabled) +
        ", " + std::to_string(rotation_index) + ", 1)");
  }

  // Rowid order makes the result follow the order in which the rows were inserted, so expectations
  // here list models as written, not alphabetically.
  std::vector<std::string> model_ids(const std::string& provider_id) {
    return column("SELECT model_id FROM models WHERE provider_id = '" + provider_id +
                  "' ORDER BY rowid");
  }

  // Sorted by model id, so expectations do not depend on when each mark was written.
  std::vector<std::string> marks(const std::string& builtin_id) {
    return column("SELECT model_id FROM builtin_model_deletions WHERE builtin_id = '" + builtin_id +
                  "' ORDER BY model_id");
  }
};

// ---- Reads ----

TEST_F(ProviderRepoTest, MissingRecordsAreNotFoundWithTheirTexts) {
  insert_provider("p1");
  // Generic because the calls below return results with different value types. A success becomes
  // "<ok>", so an unexpected success shows up as a text mismatch instead of an error being read
  // from a result that has none.
  auto display = [](const auto& result) {
    if (result) return std::string("<ok>");
    EXPECT_EQ(result.error().kind(), CoreError::Kind::NotFound);
    return result.error().display();
  };
  EXPECT_EQ(display(get_provider(pool(), "nope")), "Not found: Provider nope");
  // "p1" exists but has no keys, so the message is about the key and not about the provider.
  EXPECT_EQ(display(get_active_provider_key(pool(), "p1")),
            "Not found: No active key for provider p1");
  EXPECT_EQ(display(get_provider_model(pool(), "p1", "gpt-x")), "Not found: Model p1/gpt-x");
  EXPECT_EQ(display(get_provider_key(pool(), "k9")), "Not found: ProviderKey k9");
  EXPECT_EQ(display(update_provider_key_record(pool(), "k9", "c", "p")),
            "Not found: ProviderKey k9");
  EXPECT_EQ(display(update_provider_record(pool(), "nope", {})), "Not found: Provider nope");
  // Even an empty list is refused for an unknown provider: saving checks that the provider exists
  // before it treats "nothing to store" as success.
  EXPECT_EQ(display(save_provider_models(pool(), "nope", {})), "Not found: Provider nope");
}

TEST_F(ProviderRepoTest, ListsAreEmptyForUnknownProviders) {
  insert_provider("p1");
  // "p1" exists without rows and "nope" does not exist at all. Both give a successful empty list,
  // so a caller cannot use these lists to tell whether a provider exists.
  for (const char* id : {"p1", "nope"}) {
    auto keys = list_provider_keys(pool(), id);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
    auto models = list_provider_models(pool(), id);
    ASSERT_TRUE(models);
    EXPECT_TRUE(models->empty());
  }
}

TEST_F(ProviderRepoTest, ModelsAreListedByDisplayNameInByteOrder) {
  insert_provider("p1");
  // In byte order 'Z' (0x5A) comes before 'a' (0x61), so "Zeta" leads; ignoring case would put it
  // last. Neither insertion order nor id order gives the expected sequence, so only sorting by
  // name passes.
  ASSERT_TRUE(replace_provider_models(
      pool(), "p1", {model("a-id", "alpha"), model("z-id", "Zeta"), model("m-id", "beta")}));
  auto models = list_provider_models(pool(), "p1");
  ASSERT_TRUE(models);
  std::vector<std::string> names;
  for (const Model& m : *models) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta"}));

  auto one = get_provider_model(pool(), "p1", "m-id");
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->name, "beta");
  EXPECT_EQ(one->provider_id, "p1");
}

TEST_F(ProviderRepoTest, StoredProvidersBySortOrderThenNewestFirst) {
  // Sort orders are 1, 0, 0 and the times 10, 20, 30. Order 0 comes first, and within it time 30
  // beats 20, giving zero-new, zero-old, one: the exact reverse of insertion.
  insert_provider("one", "openai", std::nullopt, 1, 1, 10);
  insert_provider("zero-old", "openai", std::nullopt, 0, 0, 20);
  insert_provider("zero-new", "bogus", std::nullopt, 1, 0, 30);
  insert_key("k", "zero-old", 0, 1);
  auto providers = list_stored_provider_configs(pool());
  ASSERT_TRUE(providers) << providers.error().display();
  ASSERT_EQ(providers->size(), 3u);
  EXPECT_EQ((*providers)[0].id, "zero-new");
  EXPECT_EQ((*providers)[0].provider_type, ProviderType::custom);  // unknown stored text
  EXPECT_EQ((*providers)[1].id, "zero-old");
  EXPECT_FALSE((*providers)[1].enabled);  // disabled providers are listed too
  // The key row inserted above comes back nested in its own provider's record.
  ASSERT_EQ((*providers)[1].keys.size(), 1u);
  EXPECT_EQ((*providers)[2].id, "one");
}

// ---- Active key and rotation ----

TEST_F(ProviderRepoTest, ActiveKeyIsTheEnabledKeyWithLowestRotationIndex) {
  insert_provider("p1");
  insert_provider("p2");
  // Inserted out of order on purpose. k0 has the lowest index but is disabled, so it is passed
  // over and k1 (index 1) wins over k2 (index 2).
  insert_key("k2", "p1", 2, 1);
  insert_key("k0", "p1", 0, 0);
  insert_key("k1", "p1", 1, 1);
  insert_key("other", "p2", -5, 1);  // another provider's key never counts

  auto active = [&] {
    auto key = get_active_provider_key(pool(), "p1");
    return key ? key->id : key.error().display();
  };
  EXPECT_EQ(active(), "k1");
  EXPECT_EQ(active(), "k1");  // reading does not rotate
  exec("UPDATE provider_keys SET enabled = 0 WHERE id = 'k1'");
  EXPECT_EQ(active(), "k2");
  // A stored 2 lists as enabled but is not exactly 1, so it is never active.
  exec("UPDATE provider_keys SET enabled = 2 WHERE id = 'k2'");
  EXPECT_EQ(active(), "Not found: No active key for provider p1");
  // Unlike the active key lookup, the list keeps disabled keys. They come in rotation order 0, 1,
  // 2, although the rows were inserted as k2, k0, k1.
  auto keys = list_provider_keys(pool(), "p1");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].id, "k0");
  EXPECT_EQ((*keys)[1].id, "k1");
  EXPECT_EQ((*keys)[2].id, "k2");
  EXPECT_TRUE((*keys)[2].enabled);
}

TEST_F(ProviderRepoTest, AddedKeysTakeTheNextRotationIndexAndDecryptWithTheMasterKey) {
  insert_provider("p1");
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  // The repository stores and returns the cipher text as given; encrypting and decrypting happen
  // out here. The same master key must therefore serve both ends of the round trip.
  const MasterKey master(bytes);
  auto cipher = encrypt_secret("sk-secret-value-1234", master);
  ASSERT_TRUE(cipher);

  auto first = add_provider_key_record(pool(), "p1", *cipher, "sk-secre...");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->rotation_index, 0);
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->provider_id, "p1");
  EXPECT_EQ(first->key_encrypted, *cipher);
  EXPECT_EQ(first->key_prefix, "sk-secre...");
  EXPECT_EQ(first->id.size(), 36u);
  // The clock is read again after the insert, so the comparison allows a few seconds instead of
  // demanding equality.
  EXPECT_NEAR(static_cast<double>(first->created_at),
              static_cast<double>(base::time::now_unix_seconds()), 5);
  // Never checked: both validation members are written as null.
  const auto json = first->to_json();
  EXPECT_TRUE(json.at("last_validated_at").is_null());
  EXPECT_TRUE(json.at("last_error").is_null());

  auto active = get_active_provider_key(pool(), "p1");
  ASSERT_TRUE(active);
  auto plain = decrypt_secret(active->key_encrypted, master);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "sk-secret-value-1234");

  // Gaps stay: after 0, 1 and 4 comes 5.
  insert_key("k1", "p1", 1, 1);
  // k4 is disabled and still counts towards the highest index, hence 4 + 1 = 5. Looking at enabled
  // keys alone would give 2, and re-enabling k4 later would then put it behind newer keys'
  // indexes.
  insert_key("k4", "p1", 4, 0);
  auto next = add_provider_key_record(pool(), "p1", "c", "p");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rotation_index, 5);

  // With every key gone the next one starts at 0 again.
  exec("DELETE FROM provider_keys");
  auto again = add_provider_key_record(pool(), "p1", "c", "p");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rotation_index, 0);
}

TEST_F(ProviderRepoTest, KeysAddedAtOnceGetDistinctRotationIndexes) {
  insert_provider("p1");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds only because all threads are joined before those locals
    // go away.
    threads.emplace_back([&, i] {
      auto key = add_provider_key_record(pool(), "p1", "cipher", "prefix");
      if (!key) errors[i] = key.error().display();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  // Finding the highest index and inserting the new row must act as one step. If two threads both
  // saw 3 as the highest, both would write 4, and this list would show a duplicate and a gap at
  // the end.
  EXPECT_EQ(column("SELECT rotation_index FROM provider_keys ORDER BY rotation_index"),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

TEST_F(ProviderRepoTest, KeyChecksAndReplacementKeepThePlaceInTheRotation) {
  insert_provider("p1");
  // Index 3 and disabled both differ from what a first added key gets (0 and enabled), so a reset
  // of either would be visible in the last checks.
  insert_key("k1", "p1", 3, 0);

  ASSERT_TRUE(record_key_validation(pool(), "k1", false));
  auto failed = get_provider_key(pool(), "k1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->last_error, "Validation failed");
  ASSERT_TRUE(failed->last_validated_at);
  EXPECT_NEAR(static_cast<double>(*failed->last_validated_at),
              static_cast<double>(base::time::now_unix_seconds()), 5);

  // Moves the earlier check back to time 1. Without this, two checks within the same second would
  // carry equal times, and the test could not tell whether the successful check wrote a new one.
  exec("UPDATE provider_keys SET last_validated_at = 1 WHERE id = 'k1'");
  ASSERT_TRUE(record_key_validation(pool(), "k1", true));
  auto passed = get_provider_key(pool(), "k1");
  ASSERT_TRUE(passed);
  EXPECT_FALSE(passed->last_error);
  EXPECT_GT(passed->last_validated_at.value_or(0), 1);

  // A check of a key that does not exist succeeds and writes nothing.
  const std::string before = value("SELECT group_concat(id) FROM provider_keys");
  // This differs from update_provider_key_record, which answers an unknown key with a not-found
  // error.
  EXPECT_TRUE(record_key_validation(pool(), "ghost", false));
  EXPECT_EQ(value("SELECT group_concat(id) FROM provider_keys"), before);

  // Fails the check once more so that both the error and the check time are set; otherwise the
  // replacement would have no error to clear.
  ASSERT_TRUE(record_key_validation(pool(), "k1", false));
  auto replaced = update_provider_key_record(pool(), "k1", "new-cipher", "new-pre...");
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->key_encrypted, "new-cipher");
  EXPECT_EQ(replaced->key_prefix, "new-pre...");
  EXPECT_FALSE(replaced->last_validated_at);
  EXPECT_FALSE(replaced->last_error);
  EXPECT_FALSE(replaced->enabled);
  EXPECT_EQ(replaced->rotation_index, 3);
  EXPECT_EQ(replaced->provider_id, "p1");
  EXPECT_EQ(replaced->created_at, 1);
}

// ---- Creating and updating providers ----

TEST_F(ProviderRepoTest, CreateStoresTheInputWithTheRegionRule) {
  CreateProviderInput input;
  input.name = " Mine ";
  input.provider_type = ProviderType::openai;
  input.api_host = " https://example.com/ ";
  input.api_path = "/v1/chat";
  // A region on a provider type that does not use one is dropped silently, not refused.
  input.aws_region = "us-east-1";
  input.enabled = true;
  input.builtin_id = "x";
  auto created = create_provider_record(pool(), input);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->name, " Mine ");  // untrimmed
  EXPECT_EQ(created->api_host, " https://example.com/ ");
  EXPECT_EQ(created->api_path, "/v1/chat");
  EXPECT_FALSE(created->aws_region);  // only Bedrock keeps a region
  EXPECT_TRUE(created->enabled);
  EXPECT_EQ(created->builtin_id, "x");
  EXPECT_EQ(created->sort_order, 0);
  // Creation uses a single time for both columns, so a provider that was never updated has equal
  // values.
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_FALSE(created->proxy_config);
  EXPECT_FALSE(created->custom_headers);
  EXPECT_FALSE(created->icon);
  EXPECT_TRUE(created->keys.empty());
  EXPECT_TRUE(created->models.empty());
  EXPECT_EQ(value("SELECT aws_region IS NULL FROM providers WHERE id = '" + created->id + "'"),
            "1");

  // The input is reused with only type and region changed. The region is trimmed, "  eu-west-1 "
  // becoming "eu-west-1", whereas name and host above keep their spaces.
  input.provider_type = ProviderType::bedrock;
  input.aws_region = "  eu-west-1 ";
  auto bedrock = create_provider_record(pool(), input);
  ASSERT_TRUE(bedrock);
  EXPECT_EQ(bedrock->aws_region, "eu-west-1");

  // A region of spaces trims to nothing and counts as missing, the same as no region at all.
  for (const std::optional<std::string>& region :
       {std::optional<std::string>("   "), std::optional<std::string>()}) {
    input.aws_region = region;
    auto refused = create_provider_record(pool(), input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Validation error: AWS region is required for Bedrock");
  }
  // The two rows are the OpenAI and the first Bedrock provider; the refused attempts stored
  // nothing.
  EXPECT_EQ(value("SELECT count(*) FROM providers"), "2");
}

TEST_F(ProviderRepoTest, EmptyUpdateKeepsValuesClearsForeignRegionAndMovesUpdatedAt) {
  // An openai row with a region is a state create_provider_record would not leave, since it drops
  // the region, so the row is set up directly.
  insert_provider("p1", "openai", "openai", 1, 4, 100, "https://h", "us-east-1");
  // The proxy text has extra spaces, another member order and no proxy_address. Any rewrite
  // therefore changes the stored text, which the last check relies on.
  exec(
      "UPDATE providers SET api_path = '/p', custom_headers = '{\"a\":\"b\"}', icon = 'i', "
      "proxy_config = '{ \"proxy_port\": 8080, \"proxy_type\": \"socks5\" }' WHERE id = 'p1'");
  // An update without fields is not a no-op: the row is still written, with the region rule
  // applied again and updated_at moved.
  auto updated = update_provider_record(pool(), "p1", {});
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->name, "Name p1");
  EXPECT_EQ(updated->api_host, "https://h");
  EXPECT_EQ(updated->api_path, "/p");
  EXPECT_EQ(updated->custom_headers, "{\"a\":\"b\"}");
  EXPECT_EQ(updated->icon, "i");
  EXPECT_EQ(updated->sort_order, 4);
  EXPECT_EQ(updated->builtin_id, "openai");
  EXPECT_EQ(updated->created_at, 100);
  EXPECT_FALSE(updated->aws_region);
  EXPECT_GT(updated->updated_at, 100);
  // The proxy is written back in its own JSON form.
  EXPECT_EQ(value("SELECT proxy_config FROM providers WHERE id = 'p1'"),
            R"({"proxy_type":"socks5","proxy_address":null,"proxy_port":8080})");
}

TEST_F(ProviderRepoTest, UpdateAppliesGivenFields) {
  insert_provider("p1");
  UpdateProviderInput input;
  input.name = "Renamed";
  input.provider_type = ProviderType::anthropic;
  input.api_host = "https://api.example.org";
  // An empty string is a value and not "leave as is". For api_path, custom_headers and icon it
  // replaces what was stored, while a field left unset keeps it.
  input.api_path = "";
  input.enabled = false;
  input.proxy_config = ProviderProxyConfig{"system", std::nullopt, std::nullopt};
  input.custom_headers = "";
  input.icon = "";
  input.sort_order = -3;
  auto updated = update_provider_record(pool(), "p1", input);
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->name, "Renamed");
  EXPECT_EQ(updated->provider_type, ProviderType::anthropic);
  EXPECT_EQ(updated->api_host, "https://api.example.org");
  EXPECT_EQ(updated->api_path, "");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->custom_headers, "");
  EXPECT_EQ(updated->icon, "");
  EXPECT_EQ(updated->sort_order, -3);
  // One provider exists in this test, so the query needs no filter. Unset proxy members are
  // written as explicit nulls.
  EXPECT_EQ(value("SELECT provider_type || '|' || proxy_config FROM providers"),
            R"(anthropic|{"proxy_type":"system","proxy_address":null,"proxy_port":null})");
}

TEST_F(ProviderRepoTest, UpdateInputFromJsonKeepsNullApartOnlyForTheRegion) {
  insert_provider("b1", "bedrock", std::nullopt, 1, 0, 100, "https://h", "us-east-1");
  exec("UPDATE providers SET api_path = '/keep' WHERE id = 'b1'");
  // On a parse failure the test is marked failed and an empty input is returned, so the remaining
  // cases still run.
  auto read = [](const char* text) {
    auto input = UpdateProviderInput::from_json(base::json::parse(text).value());
    EXPECT_TRUE(input) << text;
    return input.value_or(UpdateProviderInput{});
  };
  // Gives "region|path" on success and the error text on refusal. Every call updates the same row
  // b1, so the cases build on each other and their order matters.
  auto outcome = [&](const char* text) {
    auto updated = update_provider_record(pool(), "b1", read(text));
    return updated
               ? updated->aws_region.value_or("<none>") + "|" + updated->api_path.value_or("<none>")
               : updated.error().display();
  };
  EXPECT_EQ(outcome(R"({})"), "us-east-1|/keep");  // kept and checked again
  // For api_path, null means the same as absent, so "/keep" survives. The region is trimmed before
  // it is stored.
  EXPECT_EQ(outcome(R"({"aws_region": "  ap-south-1 ", "api_path": null})"), "ap-south-1|/keep");
  // For the region, null is a request to clear it, unlike leaving it out. Bedrock needs a region,
  // so the update is refused.
  EXPECT_EQ(outcome(R"({"aws_region": null})"),
            "Validation error: AWS region is required for Bedrock");
  EXPECT_EQ(outcome(R"({"aws_region": "   "})"),
            "Validation error: AWS region is required for Bedrock");
  // Still "ap-south-1" from the second call, which shows that the two refused updates in between
  // wrote nothing.
  EXPECT_EQ(outcome(R"({"api_path": ""})"), "ap-south-1|");

  // An unknown type in the input is an error, although an unknown type already stored is read as
  // custom.
  auto bad_type =
      UpdateProviderInput::from_json(base::json::parse(R"({"provider_type":"azure"})").value());
  EXPECT_FALSE(bad_type);
}

TEST_F(ProviderRepoTest, BedrockTypeCannotChangeEitherWay) {
  insert_provider("b1", "bedrock", std::nullopt, 1, 0, 100, "https://h", "us-east-1");
  insert_provider("o1", "openai");
  // Joins type and updated_at, so the final comparison catches a changed type as well as a refused
  // update that still touched the time.
  const std::string before =
      value("SELECT group_concat(provider_type || updated_at) FROM providers");
  UpdateProviderInput to_openai;
  to_openai.provider_type = ProviderType::openai;
  UpdateProviderInput to_bedrock;
  to_bedrock.provider_type = ProviderType::bedrock;
  // A valid region is supplied so that the refusal can only come from the type change and not from
  // the missing-region rule.
  to_bedrock.aws_region = std::optional<std::string>("us-east-1");
  for (auto [id, input] : {std::pair{"b1", to_openai}, std::pair{"o1", to_bedrock}}) {
    auto refused = update_provider_record(pool(), id, input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Validation error: AWS Bedrock providers cannot be converted to or from API-key "
              "providers");
  }
  EXPECT_EQ(value("SELECT group_concat(provider_type || updated_at) FROM providers"), before);
}

// ---- Model lists ----

TEST_F(ProviderRepoTest, ListWriteStoresRecordsUnderTheGivenProvider) {
  insert_provider("p1");
  insert_provider("p2");
  // Aliases are trimmed, blanks dropped and repeats removed with the first one kept: " a", "a",
  // "", "b " becomes ["a","b"].
  Model m = model("m1", "M1", {" a", "a", "", "b "});
  m.provider_id = "p2";  // ignored
  // A blank icon is stored as NULL, not as spaces.
  m.icon = "   ";
  // Once its blank aliases are dropped nothing remains, and the column becomes NULL, not an empty
  // JSON array.
  Model bare = model("m2", "M2", {"  ", ""});
  ASSERT_TRUE(replace_provider_models(pool(), "p1", {m, bare}));
  EXPECT_EQ(column("SELECT provider_id || '|' || model_id || '|' || ifnull(aliases_json, 'NULL') "
                   "|| '|' || ifnull(icon, 'NULL') FROM models ORDER BY rowid"),
            (std::vector<std::string>{R"(p1|m1|["a","b"]|NULL)", "p1|m2|NULL|NULL"}));

  // The whole list is replaced: a model left out is gone with its columns.
  ASSERT_TRUE(replace_provider_models(pool(), "p1", {model("m3")}));
  EXPECT_EQ(model_ids("p1"), (std::vector<std::string>{"m3"}));
}

TEST_F(ProviderRepoTest, InvalidListsWriteNothing) {
  insert_provider("p1");
  // Two stored models serve as a witness: a writer that deleted the old rows before checking the
  // new list would lose them.
  ASSERT_TRUE(replace_provider_models(pool(), "p1", {model("keep-1"), model("keep-2")}));
  const struct {
    std::vector<Model> models;
    const char* error;
  } cases[] = {
      {{model("m1", "", {"m1"})},
       "Validation error: Alias 'm1' must not equal the model's own model_id"},
      {{model("m1", "", {"m2"}), model("m2")},
       "Validation error: Alias 'm2' conflicts with another model's model_id on this provider"},
      {{model("m1", "", {"x"}), model("m2", "", {" x "})},
       "Validation error: Alias 'x' is already used by another model on this provider"},
      {{model("m1", "", {std::string(129, 'a')})},
       "Validation error: Alias "
       "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' exceeds max length of 128"},
      // The same id twice would break the table's key: refused by name.
      {{model("dup"), model("other"), model("dup", "Again")},
       "Validation error: Model id 'dup' appears more than once in the list"},
      // Entries sharing an id may share an alias, but the repeat is still refused.
      {{model("dup", "", {"x"}), model("dup", "", {"x"})},
       "Validation error: Model id 'dup' appears more than once in the list"},
  };
  for (const auto& c : cases) {
    // Both writers have the same signature and must refuse the same lists with the same texts, so
    // each case runs through both.
    for (auto write : {&replace_provider_models, &save_provider_models}) {
      auto result = write(pool(), "p1", c.models);
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().display(), c.error);
      // Checked after every refusal, which also means each case starts from the same stored rows.
      EXPECT_EQ(model_ids("p1"), (std::vector<std::string>{"keep-1", "keep-2"}));
    }
  }
  // An alias of exactly 128 bytes passes.
  EXPECT_TRUE(replace_provider_models(pool(), "p1", {model("m1", "", {std::string(128, 'a')})}));
}

TEST_F(ProviderRepoTest, SaveMarksRemovedPresetsOfBuiltInProviders) {
  insert_provider("p1", "openai", "openai");
  // Stored presets a = gpt-4o and b = o3, plus a model of the user's own.
  ASSERT_TRUE(replace_provider_models(pool(), "p1", {model("gpt-4o"), model("o3"), model("mine")}));
  // Sets up one mark for each outcome: gpt-4o and gpt-image-2 are in the coming save, dall-e-2 is
  // not, and o3 under "other" belongs to a different built-in provider.
  exec(
      "INSERT INTO builtin_model_deletions VALUES ('openai', 'gpt-4o', 1), "
      "('openai', 'gpt-image-2', 1), ('openai', 'dall-e-2', 1), ('other', 'o3', 1)");

  // Save a and c (c = gpt-image-2, another preset): b is marked, a and c unmarked.
  ASSERT_TRUE(save_provider_models(pool(), "p1", {model("gpt-4o"), model("gpt-image-2")}));
  // "mine" is removed like o3 but gets no mark below, because it is not a preset. The dall-e-2
  // mark stays, since that model is neither stored before the save nor part of it.
  EXPECT_EQ(model_ids("p1"), (std::vector<std::string>{"gpt-4o", "gpt-image-2"}));
  EXPECT_EQ(marks("openai"), (std::vector<std::string>{"dall-e-2", "o3"}));
  EXPECT_EQ(marks("other"), (std::vector<std::string>{"o3"}));
  // Filters on both columns because o3 is also marked under "other", with time 1.
  const std::string marked_at = value(
      "SELECT deleted_at FROM builtin_model_deletions WHERE model_id = 'o3' AND "
      "builtin_id = 'openai'");
  EXPECT_NEAR(std::stod(marked_at), static_cast<double>(base::time::now_unix_seconds()), 5);

  // Saving again writes no new mark: o3 is no longer stored.
  exec("UPDATE builtin_model_deletions SET deleted_at = 7");
  ASSERT_TRUE(save_provider_models(pool(), "p1", {model("gpt-4o"), model("gpt-image-2")}));
  EXPECT_EQ(value("SELECT group_concat(deleted_at) FROM builtin_model_deletions"), "7,7,7");

  // Stored again without a save and left out again: the mark gets a new time.
  ASSERT_TRUE(replace_provider_models(pool(), "p1", {model("gpt-4o"), model("o3")}));
  EXPECT_EQ(marks("openai"), (std::vector<std::string>{"dall-e-2", "o3"}));  // untouched
  // Saving an empty list removes both stored presets: gpt-4o gains a mark, o3's existing mark is
  // renewed and dall-e-2 keeps its own.
  ASSERT_TRUE(save_provider_models(pool(), "p1", {}));
  EXPECT_TRUE(model_ids("p1").empty());
  EXPECT_EQ(marks("openai"), (std::vector<std::string>{"dall-e-2", "gpt-4o", "o3"}));
  EXPECT_EQ(value("SELECT deleted_at > 7 FROM builtin_model_deletions WHERE model_id = 'o3' AND "
                  "builtin_id = 'openai'"),
            "1");
}

TEST_F(ProviderRepoTest, SaveOfProvidersWithoutKnownTemplateWritesNoMarks) {
  // Its type is openai and gpt-4o is a preset there, yet removing the model leaves no mark. The
  // built-in id decides whether marks are written, not the provider type.
  insert_provider("retired", "openai", "retired");
  insert_provider("custom");
  for (const char* id : {"retired", "custom"}) {
    ASSERT_TRUE(replace_provider_models(pool(), id, {model("gpt-4o")}));
    ASSERT_TRUE(save_provider_models(pool(), id, {}));
    EXPECT_TRUE(model_ids(id).empty());
  }
  EXPECT_EQ(value("SELECT count(*) FROM builtin_model_deletions"), "0");
}

TEST_F(ProviderRepoTest, FailedSaveLeavesRowsAndMarksAsTheyWere) {
  insert_provider("p1", "openai", "openai");
  ASSERT_TRUE(replace_provider_models(pool(), "p1", {model("gpt-4o"), model("o3")}));
  exec("INSERT INTO builtin_model_deletions VALUES ('openai', 'gpt-image-2', 5)");
  exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON models WHEN NEW.model_id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  // Carried through, this save would remove and mark gpt-4o and o3 and drop the mark on
  // gpt-image-2. The trigger stops it at "boom", so rows and marks have to be undone together, in
  // one transaction.
  auto result = save_provider_models(pool(), "p1", {model("gpt-image-2"), model("boom")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(model_ids("p1"), (std::vector<std::string>{"gpt-4o", "o3"}));
  // The time 5 is compared as well, so a mark that was removed and written again would not pass.
  EXPECT_EQ(column("SELECT builtin_id || '/' || model_id || '/' || deleted_at FROM "
                   "builtin_model_deletions"),
            (std::vector<std::string>{"openai/gpt-image-2/5"}));
}

// ---- Small writes ----

TEST_F(ProviderRepoTest, ReorderGivesListPositionsAndSkipsUnknownIds) {
  insert_provider("a", "openai", std::nullopt, 1, 5);
  insert_provider("b", "openai", std::nullopt, 1, 6);
  insert_provider("c", "openai", std::nullopt, 1, 9);
  // The unknown id still uses up its position: c gets 0, "nope" would be 1, and a gets 2. b is not
  // in the list and keeps 6.
  ASSERT_TRUE(write_provider_order(pool(), {"c", "nope", "a"}));
  EXPECT_EQ(column("SELECT id || '=' || sort_order FROM providers ORDER BY id"),
            (std::vector<std::string>{"a=2", "b=6", "c=0"}));
  EXPECT_EQ(value("SELECT count(*) FROM providers WHERE updated_at = 100"), "1");  // b only
}

TEST_F(ProviderRepoTest, FailedReorderLeavesEveryPositionAsItWas) {
  insert_provider("a", "openai", std::nullopt, 1, 5);
  insert_provider("b", "openai", std::nullopt, 1, 6);
  insert_provider("c", "openai", std::nullopt, 1, 7);
  // Rejects the update for "c" alone, which goes last in the list below, so the failure comes
  // after other positions have changed.
  exec(
      "CREATE TRIGGER refuse_c BEFORE UPDATE OF sort_order ON providers WHEN NEW.id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'c refused'); END");
  // "a" and "b" are written before "c" fails.
  auto result = write_provider_order(pool(), {"b", "a", "c"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Database);
  // Includes updated_at, because a rollback of the positions alone would still leave changed
  // times.
  EXPECT_EQ(column("SELECT id || '=' || sort_order || '/' || updated_at FROM providers "
                   "ORDER BY id"),
            (std::vector<std::string>{"a=5/100", "b=6/100", "c=7/100"}));
}

TEST_F(ProviderRepoTest, EnableAndDeleteProvidersAndKeys) {
  insert_provider("p1", "openai", std::nullopt, 1);
  insert_key("k1", "p1", 0, 1);
  ASSERT_TRUE(set_provider_enabled(pool(), "p1", false));
  EXPECT_EQ(value("SELECT enabled FROM providers WHERE id = 'p1'"), "0");
  // The fixture's default time is 100, so any other value shows that the switch also moved
  // updated_at.
  EXPECT_NE(value("SELECT updated_at FROM providers WHERE id = 'p1'"), "100");
  ASSERT_TRUE(set_provider_key_enabled(pool(), "k1", false));
  EXPECT_EQ(value("SELECT enabled FROM provider_keys WHERE id = 'k1'"), "0");
  ASSERT_TRUE(set_provider_key_enabled(pool(), "k1", true));
  EXPECT_EQ(value("SELECT enabled FROM provider_keys WHERE id = 'k1'"), "1");

  EXPECT_EQ(set_provider_enabled(pool(), "nope", true).error().display(),
            "Not found: Provider nope");
  EXPECT_EQ(set_provider_key_enabled(pool(), "nope", true).error().display(),
            "Not found: ProviderKey nope");

  // Deleting reports whether a row was removed. A second delete is a successful false, not a
  // not-found error as with the enable functions above.
  EXPECT_EQ(delete_provider_key_record(pool(), "k1"), true);
  EXPECT_EQ(delete_provider_key_record(pool(), "k1"), false);
  // Puts a key back so the provider has a dependent row when it is deleted; k1 is already gone.
  insert_key("k2", "p1", 1, 1);
  EXPECT_EQ(delete_provider_record(pool(), "p1"), true);
  EXPECT_EQ(delete_provider_record(pool(), "p1"), false);
  EXPECT_EQ(value("SELECT count(*) FROM provider_keys"), "0");  // gone with the provider
}

TEST_F(ProviderRepoTest, OneModelsFlagAndOverridesAreWrittenAndReturned) {
  insert_provider("p1");
  ASSERT_TRUE(replace_provider_models(pool(), "p1", {model("gpt-4o"), model("o3")}));
  auto disabled = set_provider_model_enabled(pool(), "p1", "o3", false);
  ASSERT_TRUE(disabled) << disabled.error().display();
  EXPECT_FALSE(disabled->enabled);
  // Reads every model, so a write that ignored the model id and disabled gpt-4o too would show.
  EXPECT_EQ(column("SELECT model_id || '=' || enabled FROM models ORDER BY model_id"),
            (std::vector<std::string>{"gpt-4o=1", "o3=0"}));

  ModelParamOverrides overrides;
  // Set as a float and expected as 0.7 in the stored JSON. Widening it to double before writing
  // would instead produce something like 0.699999988.
  overrides.temperature = 0.7f;
  auto changed = set_provider_model_overrides(pool(), "p1", "gpt-4o", overrides);
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(changed->param_overrides, overrides);
  // rfind with position 0 returns 0 only if the text starts with the given prefix. This pins the
  // first two members, with an unset one written as null, and leaves the rest of the object open.
  EXPECT_EQ(value("SELECT param_overrides FROM models WHERE model_id = 'gpt-4o'")
                .rfind(R"({"temperature":0.7,"max_tokens":null,)", 0),
            0u);

  EXPECT_EQ(set_provider_model_enabled(pool(), "p1", "nope", true).error().display(),
            "Not found: Model p1/nope");
  // o3 exists under p1, so the lookup must match provider and model together. The error names the
  // pair, even though p2 itself does not exist.
  EXPECT_EQ(set_provider_model_overrides(pool(), "p2", "o3", {}).error().display(),
            "Not found: Model p2/o3");
}

}  // namespace
}  // namespace tarsk::core
