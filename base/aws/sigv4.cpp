/*
 * Signs an HTTP request with AWS Signature Version 4. The signer stamps the time, settles the
 * payload hash, lists the headers to add, and reduces method, path, query, headers and hash to one
 * canonical text. The hash of that text goes into a second text, which is signed with a key
 * derived from the secret through chained HMACs. The helpers each normalise or hash one part, and
 * nothing is kept between calls.
 */
#include "base/aws/sigv4.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/process/child_process.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::aws {

namespace {

// Both cases are needed: hashes and the signature are written in lower-case hex, percent escapes
// in upper case, and the other case would change the signed text.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHexLower[bytes[i] >> 4]);
    out.push_back(kHexLower[bytes[i] & 0xF]);
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

// One link of the key chain in `sigv4_sign`. The key goes in with its length, so a key that is
// itself a raw digest may hold zero bytes.
Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  return out;
}

// The view points into `digest`, which must outlive it; `sigv4_sign` keeps its keys in named
// locals.
std::string_view as_view(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Explicit ASCII ranges do not depend on the locale, and bytes from 0x80 up are always escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A header value as it is signed: surrounding white space trimmed and every
// run of spaces inside reduced to one.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool in_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      in_space = true;
      continue;
    }
    // A pending space is written only once another character follows, so trailing space falls
    // away, and only after some output, so leading space does too.
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = base::unicode::ascii_lower(c);
  return out;
}

std::string canonical_path(std::string_view path, PathEncoding encoding) {
  if (path.empty()) return "/";
  if (encoding == PathEncoding::AsSent) return std::string(path);
  // The "%" of an existing escape is not unreserved, so it is escaped again: "/a%20b/c" becomes
  // "/a%2520b/c", with the slashes kept.
  return uri_encode(path, /*keep_slash=*/true);
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
    // into the hex table.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

std::string canonical_query_string(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name), uri_encode(value));
  // Sorted after encoding, since escapes change the order: "a0" sorts before "a:", but "a%3A"
  // before "a0".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return hex(digest.data(), digest.size());
}

std::expected<std::string, std::string> sha256_file_hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(process::os_error_text(errno));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  std::string failure;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kept as text at once, because the `close` below may change errno; the error is returned
      // only after descriptor and context are released.
      failure = process::os_error_text(errno);
      break;
    }
    if (got == 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest.data(), &size);
  EVP_MD_CTX_free(context);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return hex(digest.data(), digest.size());
}

SigV4Signature sigv4_sign(const SigV4Request& request, const AwsCredentials& credentials,
                          const SigningScope& scope, std::chrono::system_clock::time_point now,
                          const SigV4Options& options) {
  SigV4Signature out;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Sixteen characters such as "20150830T123600Z" plus the terminating zero.
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  out.amz_date = stamp;
  const std::string date = out.amz_date.substr(0, 8);
  const std::string payload_hash =
      request.payload_hash ? *request.payload_hash : sha256_hex(request.payload);

  out.headers.emplace_back("Host", request.host);
  out.headers.emplace_back("X-Amz-Date", out.amz_date);
  if (credentials.session_token)
    out.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  if (options.content_sha256_header) out.headers.emplace_back("X-Amz-Content-Sha256", payload_hash);

  // Signed headers: lower-case names, sorted; values of a repeated name
  // joined with ",".
  std::vector<std::pair<std::string, std::string>> signed_headers;
  // `out.headers` does not hold Authorization yet, so the signature does not have to cover itself.
  for (const auto& [name, value] : out.headers)
    signed_headers.emplace_back(lower(name), canonical_header_value(value));
  for (const auto& [name, value] : request.headers)
    signed_headers.emplace_back(lower(name), canonical_header_value(value));
  // Stable, so values of a repeated name are joined in the order they were added; a plain sort
  // might swap them and change the signed text.
  std::stable_sort(signed_headers.begin(), signed_headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_names;
  for (std::size_t i = 0; i < signed_headers.size(); ++i) {
    const auto& [name, value] = signed_headers[i];
    if (i > 0 && signed_headers[i - 1].first == name) {
      // The newline that ended the previous value becomes the comma: "x-a:1\n" followed by a
      // second x-a of 2 turns into "x-a:1,2\n". The name is not listed again.
      canonical_headers.back() = ',';
      canonical_headers += value;
      canonical_headers.push_back('\n');
      continue;
    }
    if (!signed_names.empty()) signed_names.push_back(';');
    signed_names += name;
    canonical_headers += name;
    canonical_headers.push_back(':');
    canonical_headers += value;
    canonical_headers.push_back('\n');
  }

  // Each header line already ends in a newline, so the one added after the block makes the blank
  // line before the signed names.
  out.canonical_request = request.method + "\n" +
                          canonical_path(request.path, options.path_encoding) + "\n" +
                          canonical_query_string(request.query) + "\n" + canonical_headers + "\n" +
                          signed_names + "\n" + payload_hash;

  const std::string credential_scope =
      date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + out.amz_date + "\n" + credential_scope + "\n" +
                       sha256_hex(out.canonical_request);

  // Each HMAC keys the next, which ties the signing key to one day, region and service. The day is
  // the same string that stands in the credential scope; the two must agree.
  const Digest date_key = hmac("AWS4" + credentials.secret_access_key, date);
  const Digest region_key = hmac(as_view(date_key), scope.region);
  const Digest service_key = hmac(as_view(region_key), scope.service);
  const Digest signing_key = hmac(as_view(service_key), "aws4_request");
  const Digest signature = hmac(as_view(signing_key), out.string_to_sign);
  out.signature = hex(signature.data(), signature.size());

  out.headers.emplace_back("Authorization",
                           "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
                               credential_scope + ", SignedHeaders=" + signed_names +
                               ", Signature=" + out.signature);
  return out;
}

}  // namespace tarsk::base::aws
