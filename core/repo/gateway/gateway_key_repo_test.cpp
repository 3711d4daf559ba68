/*
 * Checks the gateway key functions against a migrated database, through their public calls and
 * through direct SQL. Keys made by the fixture all use one master key, so a test can reveal them
 * again or show that another master key fails. Rows that creation would not produce, such as ones
 * without an encrypted copy or with chosen times, are inserted by hand.
 */
#include "core/repo/gateway/gateway_key_repo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>

#include "core/file_store.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

// A master key of 32 equal bytes. Different `fill` values give different keys, which the wrong-key
// check relies on.
MasterKey test_master_key(std::uint8_t fill = 7) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return MasterKey(bytes);
}

class GatewayKeyRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  // Reports a failed creation and returns an empty value rather than stopping, since a fatal
  // assertion cannot be used in a function that returns a value.
  CreatedGatewayKey create(std::string_view name) {
    auto created = create_gateway_key(pool(), key_, name);
    EXPECT_TRUE(created) << created.error().display();
    return created ? *created : CreatedGatewayKey{};
  }
  MasterKey key_ = test_master_key();
};

// True for empty text too, so the length has to be checked separately.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Follows a fresh key from its plain text through the stored fields and back by decryption.
TEST_F(GatewayKeyRepoTest, ANewKeyIsRandomHashedPrefixedAndRecoverable) {
  const auto first = create("cli");
  const auto second = create("cli");  // the same name again is fine
  // Three characters of "tk-" and two digits for each of 32 bytes. The check is fatal because the
  // substr calls below need this length.
  ASSERT_EQ(first.plain_key.size(), 67u);
  EXPECT_TRUE(first.plain_key.starts_with("tk-"));
  EXPECT_TRUE(is_lower_hex(first.plain_key.substr(3)));
  EXPECT_NE(first.plain_key, second.plain_key);

  const GatewayKey& key = first.gateway_key;
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(key.id.size(), 36u);
  EXPECT_EQ(key.name, "cli");
  EXPECT_EQ(key.key_hash, sha256_hex(first.plain_key));
  // Position 63 of 67 starts the last four characters.
  EXPECT_EQ(key.key_prefix, first.plain_key.substr(0, 4) + "..." + first.plain_key.substr(63));
  // Four characters, three dots and four characters.
  EXPECT_EQ(key.key_prefix.size(), 11u);
  EXPECT_TRUE(key.enabled);
  EXPECT_FALSE(key.last_used_at);
  EXPECT_TRUE(key.has_encrypted_key);
  // Only the digest and the encrypted copy are stored.
  EXPECT_EQ(value("SELECT count(*) FROM gateway_keys WHERE encrypted_key LIKE '%" +
                  first.plain_key.substr(3) + "%' OR key_hash = '" + first.plain_key + "'"),
            "0");

  auto revealed = decrypt_stored_gateway_key(pool(), key_, key.id);
  ASSERT_TRUE(revealed) << revealed.error().display();
  EXPECT_EQ(*revealed, first.plain_key);
  // Another master key cannot open it.
  auto wrong = decrypt_stored_gateway_key(pool(), test_master_key(9), key.id);
  // The key was encrypted with fill 7 and is opened here with fill 9, which must give an error and
  // not a wrong text.
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().display().starts_with("Crypto error: Decryption failed"));
}

// The cases sit on both sides of the limit: 8 characters are masked whole, 9 are the first to show
// their ends.
TEST_F(GatewayKeyRepoTest, DisplayPrefixRule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "****"},
      {"12345678", "****"},
      {"123456789", "1234...6789"},
      {"tk-0123456789abcdef", "tk-0...cdef"},
  };
  for (const auto& [key, shown] : cases) EXPECT_EQ(gateway_key_display_prefix(key), shown) << key;
}

TEST_F(GatewayKeyRepoTest, ListsNewestFirstWithDisabledKeysAndEmptyNames) {
  auto empty = list_gateway_keys(pool());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Inserted in the order 100, 300, 200, so neither insertion order nor its reverse matches the
  // expected new, mid, old. The `encrypted_key` column is left out and stays null.
  exec(
      "INSERT INTO gateway_keys (id, name, key_hash, key_prefix, enabled, created_at) VALUES "
      "('old', '', 'h1', '****', 0, 100), ('new', 'b', 'h2', '****', 1, 300), "
      "('mid', 'b', 'h3', '****', 5, 200)");
  auto keys = list_gateway_keys(pool());
  ASSERT_TRUE(keys) << keys.error().display();
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].id, "new");
  EXPECT_EQ((*keys)[1].id, "mid");
  EXPECT_TRUE((*keys)[1].enabled);  // any non-zero value reads as enabled
  EXPECT_EQ((*keys)[2].id, "old");
  EXPECT_EQ((*keys)[2].name, "");
  EXPECT_FALSE((*keys)[2].enabled);
  EXPECT_FALSE((*keys)[2].has_encrypted_key);
}

// The digest covers the exact bytes, so any change to the text must miss.
TEST_F(GatewayKeyRepoTest, OnlyTheExactTextOfAnEnabledKeyIsFound) {
  const auto created = create("k");
  const std::string& plain = created.plain_key;
  auto found = find_enabled_gateway_key_by_hash(pool(), plain);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, created.gateway_key);

  // This changes the "tk-" as well as the hex letters, so the text differs whatever digits were
  // drawn.
  std::string upper = plain;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A trailing space, other case, a missing "tk-" and empty text must all end in the same error.
  for (const std::string& other : {plain + " ", upper, plain.substr(3), std::string()}) {
    auto refused = find_enabled_gateway_key_by_hash(pool(), other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().display(), "Not found: Invalid or disabled gateway key");
  }

  // Disabling keeps the row, so enabling it again makes the same plain text work.
  ASSERT_TRUE(toggle_gateway_key(pool(), created.gateway_key.id, false));
  EXPECT_FALSE(find_enabled_gateway_key_by_hash(pool(), plain));
  ASSERT_TRUE(toggle_gateway_key(pool(), created.gateway_key.id, false));  // unchanged: fine
  ASSERT_TRUE(toggle_gateway_key(pool(), created.gateway_key.id, true));
  EXPECT_TRUE(find_enabled_gateway_key_by_hash(pool(), plain));
}

TEST_F(GatewayKeyRepoTest, ARowWithoutEncryptedCopyIsAcceptedButCannotBeRevealed) {
  // The digest is computed here from a known text, so the lookup can succeed although nothing can
  // be decrypted.
  exec(
      "INSERT INTO gateway_keys (id, name, key_hash, key_prefix, enabled, created_at) VALUES "
      "('legacy', 'old', '" +
      sha256_hex(std::string_view("tk-legacy")) + "', 'tk-l...gacy', 1, 5)");
  auto found = find_enabled_gateway_key_by_hash(pool(), "tk-legacy");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(found->has_encrypted_key);
  auto revealed = decrypt_stored_gateway_key(pool(), key_, "legacy");
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error().display(),
            "Crypto error: Key was created before encrypted storage was available");
}

// Toggle, delete and reveal name the missing id in their error; touch alone accepts it.
TEST_F(GatewayKeyRepoTest, UnknownIdsAreNotFound) {
  EXPECT_EQ(toggle_gateway_key(pool(), "nope", true).error().display(),
            "Not found: GatewayKey nope");
  EXPECT_EQ(delete_gateway_key(pool(), "nope").error().display(), "Not found: GatewayKey nope");
  EXPECT_EQ(decrypt_stored_gateway_key(pool(), key_, "nope").error().display(),
            "Not found: GatewayKey nope");
  EXPECT_TRUE(touch_gateway_key_last_used(pool(), "nope"));  // nothing to stamp
}

TEST_F(GatewayKeyRepoTest, DeletingTakesUsageRowsButKeepsRequestLogs) {
  const auto created = create("k");
  const std::string& id = created.gateway_key.id;
  // One usage row and one log row point at the key, so the counts after the delete show which of
  // them followed it.
  exec("INSERT INTO gateway_usage (key_id, provider_id, created_at) VALUES ('" + id + "', 'p', 1)");
  exec(
      "INSERT INTO gateway_request_logs (id, key_id, key_name, method, path, status_code, "
      "duration_ms, created_at) VALUES ('log', '" +
      id + "', 'k', 'POST', '/v1/chat/completions', 200, 5, 1)");
  ASSERT_TRUE(delete_gateway_key(pool(), id));
  EXPECT_EQ(value("SELECT count(*) FROM gateway_usage"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM gateway_request_logs"), "1");
  // The second delete finds no row, which shows that the first removed the key itself.
  EXPECT_EQ(delete_gateway_key(pool(), id).error().display(), "Not found: GatewayKey " + id);
}

TEST_F(GatewayKeyRepoTest, TouchStampsTheLastUse) {
  const auto created = create("k");
  // A known old value, so the check below proves that touch replaced it with the current time.
  exec("UPDATE gateway_keys SET last_used_at = 1");
  ASSERT_TRUE(touch_gateway_key_last_used(pool(), created.gateway_key.id));
  EXPECT_GT(std::stoll(value("SELECT last_used_at FROM gateway_keys")), 1'600'000'000);
  // Nothing else of the row changes.
  EXPECT_EQ(value("SELECT enabled || name FROM gateway_keys"), "1k");
}

}  // namespace
}  // namespace tarsk::core
