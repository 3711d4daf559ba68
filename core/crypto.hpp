#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The installation's 32-byte master key. The bytes are wiped when the key is
// destroyed or moved from. Copies are not allowed so that the key lives in
// one place (the application state) and is passed by reference.
class MasterKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit MasterKey(std::span<const std::uint8_t, kSize> bytes);
  ~MasterKey();
  MasterKey(MasterKey&& other) noexcept;
  MasterKey& operator=(MasterKey&& other) noexcept;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Encrypts a secret for storage: AES-256-GCM under a fresh random 12-byte
// nonce and no associated data, returned as the padded standard base64 text
// of nonce || ciphertext || 16-byte tag. Two calls with the same plaintext
// give different texts. Fails (Crypto) only for a plaintext over 2^36 bytes.
Result<std::string> encrypt_secret(std::string_view plaintext, const MasterKey& key);

// Turns a text made by `encrypt_secret` with the same key back into the
// secret. Every failure is a Crypto error: "Base64 decode failed: …",
// "Invalid encrypted data", "Decryption failed: …" (too short, wrong key or
// altered text) or "UTF-8 decode failed: …". Nothing of the plaintext is
// released when authentication fails.
Result<std::string> decrypt_secret(std::string_view stored, const MasterKey& key);

// `encrypt_secret` under a given nonce, to pin the stored layout against
// published test vectors. Never use it for real secrets.
Result<std::string> encrypt_secret_with_nonce_for_testing(std::string_view plaintext,
                                                          const MasterKey& key,
                                                          std::span<const std::uint8_t, 12> nonce);

// The shown form of a secret (provider key, cloud access key id), safe to
// store and display: a secret of 16 or more characters gives its first 8
// characters and "..."; a shorter one gives at most its first 4 characters
// and "...", and never the whole secret (a 3-character secret shows 2, the
// empty one shows only "..."). Characters are Unicode code points.
std::string secret_display_prefix(std::string_view secret);

// Why start-up cannot obtain the master key. `message` is the text to show;
// `cause` is the operating system's description when there is one.
struct MasterKeyError {
  std::string message;
  std::string cause;
};

// Loads `master.key` from the home folder, or creates it on first start.
// - present: read whole; exactly 32 bytes are taken, anything else is an
//   error naming the length; the read buffer is wiped.
// - absent while `tarsk.db` exists: a "FATAL: " error, since a new key would
//   make every stored secret unrecoverable.
// - both absent: 32 random bytes are written atomically with mode 0600.
// Temporary files of an interrupted earlier write are removed first (unless
// `temporaries` leaves them to the caller); they are never taken for the
// key.
//
// With `new_files` given, a new key is staged in that batch instead of
// written: it is in place once the caller commits the batch, which it does
// before `tarsk.db` can appear (a database never stands without its key).
std::expected<MasterKey, MasterKeyError> load_or_create_master_key(
    const std::filesystem::path& home_folder, base::AtomicWriteBatch* new_files = nullptr,
    base::StaleTemporaries temporaries = base::StaleTemporaries::removed_first);

}  // namespace tarsk::core
