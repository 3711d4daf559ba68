#include "core/crypto.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "core/testing/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using file_testing::names_in;
using file_testing::read_file;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

MasterKey key_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  return MasterKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

MasterKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return MasterKey(bytes);
}

std::string stored_text_of(const std::vector<std::uint8_t>& payload) {
  return base::base64_encode(payload);
}

const std::string kDecryptionFailed = "Decryption failed: authenticated cipher operation failed";

// AES-256-GCM vectors from the GCM submission to NIST (test cases 13 and 15:
// 96-bit IV, no additional data).
TEST(SecretCryptoTest, StoredLayoutMatchesNistVectors) {
  {
    MasterKey key = key_of(0);
    const std::array<std::uint8_t, 12> nonce{};
    auto stored = encrypt_secret_with_nonce_for_testing("", key, nonce);
    ASSERT_TRUE(stored.has_value());
    // nonce || (no ciphertext) || tag 530f8afbc74536b9a963b4f1c4cb738b
    EXPECT_EQ(*stored, "AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw==");
    EXPECT_EQ(decrypt_secret(*stored, key), std::string());
  }
  {
    MasterKey key =
        key_from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce_bytes = from_hex("cafebabefacedbaddecaf888");
    const auto plain = from_hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    auto expected_payload = nonce_bytes;
    for (auto b : from_hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                           "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
                           "b094dac5d93471bdec1a502270e3cc6c")) {
      expected_payload.push_back(b);
    }
    auto stored = encrypt_secret_with_nonce_for_testing(
        std::string(plain.begin(), plain.end()), key,
        std::span<const std::uint8_t, 12>(nonce_bytes.data(), 12));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored,
              "yv66vvrO263eyviIUi3B8JlWfQf0fzejKoRCfWQ6jNy/"
              "5cDJdZiivSVV0aqMsI5IWQ27PaewixBWgog4xfYeY5O6egq8yfZiiYAV"
              "rbCU2sXZNHG97BpQInDjzGw=");
    EXPECT_EQ(*stored, stored_text_of(expected_payload));
    // The vector's plaintext is binary: it authenticates, then fails as text.
    auto back = decrypt_secret(*stored, key);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().display(),
              "Crypto error: UTF-8 decode failed: invalid UTF-8 sequence at byte index 0");
  }
}

TEST(SecretCryptoTest, RoundTripsWithFreshNonces) {
  MasterKey key = key_of(7);
  static const std::string cases[] = {
      "",
      "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789",
      "密钥：测试🔑テスト",
      R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","secret_access_key":"wJalr/K7MDENG","session_token":null})",
      std::string(100000, 'k') + "终",
  };
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.substr(0, 40));
    auto first = encrypt_secret(plain, key);
    auto second = encrypt_secret(plain, key);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->size(), 4 * ((plain.size() + 28 + 2) / 3));
    EXPECT_EQ(first->find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(decrypt_secret(*first, key), plain);
    EXPECT_EQ(decrypt_secret(*second, key), plain);
  }
  auto empty = encrypt_secret("", key).value();
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_TRUE(empty.ends_with("=="));
}

TEST(SecretCryptoTest, DecryptionFailuresCarryExactTexts) {
  MasterKey key = key_of(7);
  const std::string valid = encrypt_secret("sk-secret1", key).value();  // 38 bytes: one '='
  const std::string empty = encrypt_secret("", key).value();            // 28 bytes: '=='
  ASSERT_TRUE(valid.ends_with("=") && !valid.ends_with("=="));
  static const std::array<std::uint8_t, 27> zeros{};

  const struct {
    std::string name;
    std::string stored;
    std::string message;
  } cases[] = {
      {"trailing line break", valid + "\n",
       fmt::format("Base64 decode failed: Invalid symbol 10, offset {}.", valid.size())},
      {"padding dropped", empty.substr(0, empty.size() - 2),
       "Base64 decode failed: Invalid padding"},
      {"url-safe alphabet", "-" + valid.substr(1),
       "Base64 decode failed: Invalid symbol 45, offset 0."},
      {"blank inside", valid.substr(0, 8) + " " + valid.substr(9),
       "Base64 decode failed: Invalid symbol 32, offset 8."},
      {"one symbol over", valid.substr(0, valid.size() - 1) + "AA",
       fmt::format("Base64 decode failed: Invalid input length: {}", valid.size() + 1)},
      {"unused bits set",
       "AAAAAAAAAAAAAAB=", "Base64 decode failed: Invalid last symbol 66, offset 14."},
      {"empty text", "", "Invalid encrypted data"},
      {"11 bytes", stored_text_of(std::vector<std::uint8_t>(zeros.begin(), zeros.begin() + 11)),
       "Invalid encrypted data"},
      {"12 bytes", stored_text_of(std::vector<std::uint8_t>(zeros.begin(), zeros.begin() + 12)),
       kDecryptionFailed},
      {"27 bytes", stored_text_of(std::vector<std::uint8_t>(zeros.begin(), zeros.end())),
       kDecryptionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decrypt_secret(c.stored, key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Crypto);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().display(), "Crypto error: " + c.message);
  }

  auto other_key = decrypt_secret(valid, key_of(8));
  ASSERT_FALSE(other_key.has_value());
  EXPECT_EQ(other_key.error().message(), kDecryptionFailed);
}

TEST(SecretCryptoTest, AnyAlteredSymbolFailsAuthentication) {
  MasterKey key = key_of(3);
  const std::string stored = encrypt_secret("密钥 sk-12345", key).value();
  ASSERT_TRUE(stored.ends_with("=="));
  // Every symbol position (nonce, ciphertext and tag) is altered at least
  // once in a way that still decodes.
  std::size_t positions_covered = 0;
  for (std::size_t i = 0; i + 2 < stored.size(); ++i) {
    bool covered = false;
    for (char replacement : {'A', 'Q', 'g', 'w', '/'}) {
      if (replacement == stored[i]) continue;
      std::string changed = stored;
      changed[i] = replacement;
      if (!base::base64_decode(changed)) continue;  // unused bits of the last symbol
      auto result = decrypt_secret(changed, key);
      ASSERT_FALSE(result.has_value()) << "position " << i;
      EXPECT_EQ(result.error().message(), kDecryptionFailed) << "position " << i;
      covered = true;
    }
    if (covered) ++positions_covered;
  }
  EXPECT_EQ(positions_covered, stored.size() - 2);
}

TEST(SecretCryptoTest, DecryptedBytesMustBeUtf8) {
  MasterKey key = key_of(9);
  static const struct {
    std::string plain;
    const char* fault;
  } cases[] = {
      {"\xff", "invalid UTF-8 sequence at byte index 0"},
      {"ok\xc0\x80", "invalid UTF-8 sequence at byte index 2"},          // overlong
      {"a\xed\xa0\x80", "invalid UTF-8 sequence at byte index 1"},       // surrogate
      {"ab\xf4\x90\x80\x80", "invalid UTF-8 sequence at byte index 2"},  // above U+10FFFF
      {"密\xe9\x92", "incomplete UTF-8 sequence at byte index 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto result = decrypt_secret(encrypt_secret(c.plain, key).value(), key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), std::string("UTF-8 decode failed: ") + c.fault);
  }
}

TEST(SecretDisplayPrefixTest, NeverShowsTheWholeSecret) {
  static const struct {
    const char* secret;
    const char* shown;
  } cases[] = {
      {"", "..."},
      {"a", "..."},
      {"abc", "ab..."},
      {"abcd", "abc..."},
      {"abcde", "abcd..."},
      {"abcdefgh", "abcd..."},
      {"abcdefghijklmno", "abcd..."},
      {"abcdefghijklmnop", "abcdefgh..."},
      {"sk-proj-abcdefghijklmnopqrstuvwxyz", "sk-proj-..."},
      {"AKIAIOSFODNN7EXAMPLE", "AKIAIOSF..."},
      {"ASIAXYZ", "ASIA..."},
      // Counted in code points, not bytes: six CJK characters are 18 bytes.
      {"密钥一二三四", "密钥一二..."},
      {"密钥一二三四五六七八九十甲乙丙丁", "密钥一二三四五六..."},
      {"🔑🔑🔑", "🔑🔑..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_display_prefix(c.secret), c.shown) << c.secret;
  }
}

class MasterKeyTest : public ::testing::Test {
 protected:
  MasterKeyTest() {
    base::log::set_sink_for_testing(
        [this](base::log::Level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          if (target == "tarsk_lib") logged_.emplace_back(message);
        });
  }
  ~MasterKeyTest() override { base::log::set_sink_for_testing(nullptr); }

  std::vector<std::string> logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }

  tarsk::testing::TempDir home_;

 private:
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

TEST_F(MasterKeyTest, CreatedOnFirstStartAndLoadedAfterwards) {
  // A temporary file of an interrupted earlier write is neither taken as the
  // key nor left behind.
  std::ofstream(home_ / "master.key.tmp.5f3a9c01d2e4b607") << "0123456789abcdef";

  auto created = load_or_create_master_key(home_.path());
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const fs::path key_path = home_ / "master.key";
  EXPECT_EQ(names_in(home_.path()), std::vector<std::string>{"master.key"});
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string on_disk = read_file(key_path);
  ASSERT_EQ(on_disk.size(), 32u);
  EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), created->bytes().begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

  const std::string stored = encrypt_secret("sk-live-key", *created).value();
  auto loaded = load_or_create_master_key(home_.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_TRUE(std::ranges::equal(loaded->bytes(), created->bytes()));
  EXPECT_EQ(decrypt_secret(stored, *loaded), "sk-live-key");
  EXPECT_EQ(read_file(key_path), on_disk);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"Tarsk master key generated", "Tarsk master key loaded"}));

  // Two installations get different keys.
  tarsk::testing::TempDir other_home;
  auto other = load_or_create_master_key(other_home.path());
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(std::ranges::equal(other->bytes(), created->bytes()));
}

TEST_F(MasterKeyTest, WrongLengthIsCorruption) {
  for (std::size_t length : {0u, 31u, 33u, 4096u + 7u}) {
    SCOPED_TRACE(length);
    const std::string content(length, 'k');
    std::ofstream(home_ / "master.key", std::ios::binary | std::ios::trunc) << content;
    auto result = load_or_create_master_key(home_.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        result.error().message,
        fmt::format(
            "master.key is corrupted: expected 32 bytes, got {}. Delete the file to regenerate.",
            length));
    EXPECT_EQ(read_file(home_ / "master.key"), content);
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(MasterKeyTest, UnreadableKeyStopsStartUp) {
  // Reading a directory fails for every user, root included.
  fs::create_directory(home_ / "master.key");
  auto result = load_or_create_master_key(home_.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to read master key");
  EXPECT_FALSE(result.error().cause.empty());
  EXPECT_TRUE(fs::is_directory(home_ / "master.key"));
}

TEST_F(MasterKeyTest, MissingKeyBesideDatabaseIsFatalAndCreatesNothing) {
  std::ofstream(home_ / "tarsk.db") << "SQLite format 3";
  auto result = load_or_create_master_key(home_.path());
  ASSERT_FALSE(result.has_value());
  const std::string key_path = (home_ / "master.key").string();
  const std::string db_path = (home_ / "tarsk.db").string();
  EXPECT_EQ(result.error().message,
            "FATAL: tarsk.db exists at '" + db_path + "' but master.key is missing from '" +
                key_path +
                "'.\nGenerating a new master key would render all encrypted database contents "
                "permanently unrecoverable.\n\nOptions:\n• Restore master.key from a backup and "
                "restart.\n• Remove tarsk.db (and tarsk.db-shm / tarsk.db-wal if present) to start "
                "fresh — ALL DATA WILL BE LOST.");
  EXPECT_EQ(names_in(home_.path()), std::vector<std::string>{"tarsk.db"});
}

TEST_F(MasterKeyTest, WriteFailureStopsStartUp) {
  auto result = load_or_create_master_key(home_ / "not-created");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to write master key");
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace tarsk::core
