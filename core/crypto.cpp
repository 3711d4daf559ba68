#include "core/crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kLogTarget = "tarsk_lib";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Longest plaintext accepted, in bytes.
constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;
// The cipher reports no detail on failure; this is its one description.
constexpr std::string_view kCipherFailure = "authenticated cipher operation failed";
// OpenSSL takes lengths as int; longer inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

CoreError encryption_failed() {
  return CoreError::crypto(fmt::format("Encryption failed: {}", kCipherFailure));
}
CoreError decryption_failed() {
  return CoreError::crypto(fmt::format("Decryption failed: {}", kCipherFailure));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
// Freeing the context also wipes its key schedule.
using SecretCipher = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Sets up AES-256-GCM with the master key and the nonce for one operation
// (key schedule and GHASH key). Done anew for every call; nothing is cached.
SecretCipher init_secret_cipher(const MasterKey& key,
                                std::span<const std::uint8_t, kNonceSize> nonce, bool encrypt) {
  SecretCipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The default GCM nonce length is 96 bits.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce.data(),
                        encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

// Runs `in` through the cipher into `out` (same length); false on failure.
bool cipher_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size,
                   std::uint8_t* out) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t slice = std::min(size - done, kSlice);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(slice)) != 1)
      return false;
    if (static_cast<std::size_t>(written) != slice) return false;
    done += slice;
  }
  return true;
}

Result<std::string> encrypt_with_nonce(std::string_view plaintext, const MasterKey& key,
                                       std::span<const std::uint8_t, kNonceSize> nonce) {
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(encryption_failed());
  SecretCipher ctx = init_secret_cipher(key, nonce, true);
  if (!ctx) return std::unexpected(encryption_failed());

  std::vector<std::uint8_t> payload(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), payload.begin());
  std::uint8_t* ciphertext = payload.data() + kNonceSize;
  if (!cipher_update(ctx.get(), reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                     plaintext.size(), ciphertext)) {
    return std::unexpected(encryption_failed());
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + plaintext.size(), &final_len) != 1 ||
      final_len != 0) {
    return std::unexpected(encryption_failed());
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          ciphertext + plaintext.size()) != 1) {
    return std::unexpected(encryption_failed());
  }
  return base::base64_encode(payload);
}

std::string key_file_fatal_text(const std::filesystem::path& key_path,
                                const std::filesystem::path& db_path) {
  return fmt::format(
      "FATAL: tarsk.db exists at '{}' but master.key is missing from '{}'.\n"
      "Generating a new master key would render all encrypted database contents permanently "
      "unrecoverable.\n"
      "\n"
      "Options:\n"
      "• Restore master.key from a backup and restart.\n"
      "• Remove tarsk.db (and tarsk.db-shm / tarsk.db-wal if present) to start fresh — ALL DATA "
      "WILL BE LOST.",
      db_path.string(), key_path.string());
}

// Reads the file whole; keeps at most the first 33 bytes (enough to tell a
// wrong length) and counts the rest. The kept bytes are wiped by the caller.
struct KeyFileContent {
  std::array<std::uint8_t, MasterKey::kSize + 1> head{};
  std::size_t length = 0;
  ~KeyFileContent() { OPENSSL_cleanse(head.data(), head.size()); }
};

std::expected<void, std::error_code> read_key_file(const std::filesystem::path& path,
                                                   KeyFileContent& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::array<std::uint8_t, 4096> buffer{};
  std::expected<void, std::error_code> result;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(std::error_code(errno, std::system_category()));
      break;
    }
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    if (out.length < out.head.size()) {
      const std::size_t keep = std::min(got, out.head.size() - out.length);
      std::copy_n(buffer.begin(), keep, out.head.begin() + static_cast<std::ptrdiff_t>(out.length));
    }
    out.length += got;
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  ::close(fd);
  return result;
}

MasterKeyError read_failed(const std::error_code& cause) {
  return {"failed to read master key", cause.message()};
}

}  // namespace

MasterKey::MasterKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

MasterKey::~MasterKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

MasterKey::MasterKey(MasterKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

Result<std::string> encrypt_secret(std::string_view plaintext, const MasterKey& key) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  base::secure_random_bytes(nonce);
  return encrypt_with_nonce(plaintext, key, nonce);
}

Result<std::string> encrypt_secret_with_nonce_for_testing(std::string_view plaintext,
                                                          const MasterKey& key,
                                                          std::span<const std::uint8_t, 12> nonce) {
  return encrypt_with_nonce(plaintext, key, nonce);
}

Result<std::string> decrypt_secret(std::string_view stored, const MasterKey& key) {
  auto decoded = base::base64_decode(stored);
  if (!decoded)
    return std::unexpected(CoreError::crypto("Base64 decode failed: " + decoded.error().message()));
  const std::vector<std::uint8_t>& payload = *decoded;
  if (payload.size() < kNonceSize)
    return std::unexpected(CoreError::crypto("Invalid encrypted data"));
  if (payload.size() < kNonceSize + kTagSize) return std::unexpected(decryption_failed());

  const std::span<const std::uint8_t, kNonceSize> nonce(payload.data(), kNonceSize);
  const std::size_t text_size = payload.size() - kNonceSize - kTagSize;
  const std::uint8_t* ciphertext = payload.data() + kNonceSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy_n(ciphertext + text_size, kTagSize, tag.begin());

  SecretCipher ctx = init_secret_cipher(key, nonce, false);
  if (!ctx) return std::unexpected(decryption_failed());

  std::string plaintext(text_size, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plaintext.data());
  auto reject = [&] {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(decryption_failed());
  };
  if (!cipher_update(ctx.get(), ciphertext, text_size, out)) return reject();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return reject();
  }
  // The tag check compares all 16 bytes in constant time.
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + text_size, &final_len) != 1 || final_len != 0)
    return reject();

  if (auto checked = base::unicode::validate_utf8(plaintext); !checked) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(CoreError::crypto("UTF-8 decode failed: " + checked.error().message()));
  }
  return plaintext;
}

std::string secret_display_prefix(std::string_view secret) {
  const std::size_t count = base::unicode::count_code_points(secret);
  std::size_t shown = 0;
  if (count >= 16) {
    shown = 8;
  } else if (count > 0) {
    shown = std::min<std::size_t>(4, count - 1);
  }
  std::string out(base::unicode::first_code_points(secret, shown));
  out += "...";
  return out;
}

std::expected<MasterKey, MasterKeyError> load_or_create_master_key(
    const std::filesystem::path& home_folder, base::AtomicWriteBatch* new_files,
    base::StaleTemporaries temporaries) {
  const std::filesystem::path key_path = home_folder / "master.key";
  const std::filesystem::path db_path = home_folder / "tarsk.db";

  if (temporaries == base::StaleTemporaries::removed_first)
    base::remove_stale_temporaries(key_path);

  std::error_code ec;
  const bool key_exists = std::filesystem::exists(key_path, ec);
  if (ec) return std::unexpected(read_failed(ec));

  if (key_exists) {
    KeyFileContent content;
    if (auto read = read_key_file(key_path, content); !read)
      return std::unexpected(read_failed(read.error()));
    if (content.length != MasterKey::kSize) {
      return std::unexpected(MasterKeyError{
          fmt::format(
              "master.key is corrupted: expected 32 bytes, got {}. Delete the file to regenerate.",
              content.length),
          {}});
    }
    MasterKey key(
        std::span<const std::uint8_t, MasterKey::kSize>(content.head.data(), MasterKey::kSize));
    base::log::info(kLogTarget, "Tarsk master key loaded");
    return key;
  }

  const bool db_exists = std::filesystem::exists(db_path, ec);
  if (ec) return std::unexpected(read_failed(ec));
  if (db_exists) return std::unexpected(MasterKeyError{key_file_fatal_text(key_path, db_path), {}});

  std::array<std::uint8_t, MasterKey::kSize> fresh{};
  base::secure_random_bytes(fresh);
  MasterKey key(fresh);
  auto written = new_files != nullptr ? new_files->stage(key_path, fresh, 0600)
                                      : base::write_file_atomically(key_path, fresh, 0600);
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (!written)
    return std::unexpected(MasterKeyError{"failed to write master key", written.error().message()});
  base::log::info(kLogTarget, "Tarsk master key generated");
  return key;
}

}  // namespace tarsk::core
