/*
 * Sorts the secrets of a provider call into two lists, one filtered by length alone and one by the
 * stricter look of a credential, and tells which response headers keep their values. The two lists
 * have separate sources: `texts` comes from the caller's list and `key_texts` from the key itself.
 */
#include "gateway/relay_secrets.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "core/repo/provider/key_secrets.hpp"

namespace tarsk::gateway {
namespace {

// The count must equal the number of entries: a spare slot would hold an empty prefix, which every
// text starts with.
constexpr std::array<std::string_view, 16> kServicePrefixes = {
    "sk-",  "sk_",         "AIza",  "AKIA",   "ASIA", "xai-", "gsk_", "hf_",
    "ghp_", "github_pat_", "pplx-", "nvapi-", "r8_",  "fw_",  "csk-", "tvly-"};

constexpr std::size_t kMixedCredentialBytes = 12;

constexpr std::array<std::string_view, 15> kFramingHeaders = {
    "content-type",  "content-encoding", "content-length",
    "content-range", "content-language", "transfer-encoding",
    "connection",    "keep-alive",       "date",
    "expires",       "last-modified",    "age",
    "vary",          "accept-ranges",    "cache-control"};

}  // namespace

bool looks_like_credential(std::string_view text) {
  if (text.size() < kMinSecretBytes) return false;
  for (std::string_view prefix : kServicePrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  // "lm-studio" stops here with 9 bytes; "no-key-needed" has 13 but only lower case letters, so it
  // fails the count below.
  if (text.size() < kMixedCredentialBytes) return false;
  bool lower = false;
  bool upper = false;
  bool digit = false;
  for (const char c : text) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return static_cast<int>(lower) + static_cast<int>(upper) + static_cast<int>(digit) >= 2;
}

RelaySecrets relay_secrets(core::ProviderType type, std::string_view key,
                           const std::vector<std::string>& texts) {
  RelaySecrets secrets;
  // The key is not added here, so the caller's list must already hold its texts.
  for (const std::string& text : texts) {
    if (text.size() >= kMinSecretBytes) secrets.texts.push_back(text);
  }
  for (std::string& text : core::secret_texts_of_key(type, key)) {
    if (looks_like_credential(text)) secrets.key_texts.push_back(std::move(text));
  }
  return secrets;
}

bool frames_the_answer(std::string_view header_name) {
  return std::any_of(kFramingHeaders.begin(), kFramingHeaders.end(), [&](std::string_view name) {
    return base::unicode::equals_ignoring_ascii_case(header_name, name);
  });
}

}  // namespace tarsk::gateway
