/*
 * Turns a certificate file and a key file into a server TLS context, or into an error text. Both
 * files are read and split into PEM blocks first; the blocks are then decoded from DER and
 * installed in an OpenSSL context, certificate before key, so that the pair can be compared. Where
 * an OpenSSL call fails, the error queue is emptied before returning, because it is per-thread
 * state that later TLS calls on the same thread would read.
 */
#include "gateway/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "base/base64.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kKeyFormatNotSupported = "private key format not supported";
constexpr std::string_view kInvalidKey = "unknown or invalid key format";

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(path + ": read failed");
  return text.str();
}

// Reports the oldest queued error and discards the rest. The fallback serves a call that failed
// without queueing anything.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The caller owns the returned key and must free it; null means the bytes did not decode. Labels
// other than the PKCS#8 and RSA ones are read as EC, so the block must have passed
// is_private_key_label first.
EVP_PKEY* decode_private_key(const PemBlock& block) {
  // The d2i functions move the pointer they are given past what they read, so they get this local
  // copy.
  const unsigned char* der = block.der.data();
  const long size = static_cast<long>(block.der.size());
  if (block.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, size);
    if (!info) return nullptr;
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
  }
  const int type = block.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
  return d2i_PrivateKey(type, nullptr, &der, size);
}

// Picks "h2", else "http/1.1", of what the client offers; a client that
// offers neither gets a fatal alert.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*) {
  // Each name is preceded by its length in one byte: 2 for h2, 8 for http/1.1. The array is static
  // because the chosen name points into it after the callback returns, and the call below leaves
  // out the literal's terminating zero.
  static constexpr unsigned char kPreference[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kPreference, sizeof kPreference - 1, in,
                            in_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::optional<std::string> label;
  std::string content;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_line(text.substr(at, end - at));
    at = end + 1;
    // The prefix takes 11 characters and the closing dashes 5, hence 16. A begin line for
    // CERTIFICATE has 27 characters, so its label is substr(11, 11).
    if (line.starts_with("-----BEGIN ") && line.ends_with("-----") && line.size() >= 16) {
      if (label) return std::unexpected("PEM block " + *label + " has no end line");
      label = std::string(line.substr(11, line.size() - 16));
      content.clear();
    } else if (line.starts_with("-----END ") && line.ends_with("-----") && line.size() >= 14) {
      const std::string_view end_label = line.substr(9, line.size() - 14);
      if (!label) continue;  // an end line outside a block is text
      if (end_label != *label) {
        return std::unexpected("PEM block " + *label + " ends with " + std::string(end_label));
      }
      auto der = base::base64_decode(content);
      if (!der) {
        return std::unexpected("PEM block " + *label + " is not base64: " + der.error().message());
      }
      blocks.push_back(PemBlock{std::move(*label), std::move(*der)});
      // A moved-from label still counts as present, so without the reset the next begin line would
      // be rejected.
      label.reset();
    } else if (label) {
      content.append(line);
    }
  }
  if (label) return std::unexpected("PEM block " + *label + " has no end line");
  return blocks;
}

std::string write_pem_block(std::string_view label, const std::vector<std::uint8_t>& der) {
  const std::string encoded = base::base64_encode(der);
  std::string out;
  // Two line-end bytes per 64 characters come to size / 32; the extra 64 leaves room for the begin
  // and end lines of a short label.
  out.reserve(encoded.size() + encoded.size() / 32 + 64);
  out.append("-----BEGIN ").append(label).append("-----\r\n");
  for (std::size_t i = 0; i < encoded.size(); i += 64) {
    out.append(encoded, i, 64).append("\r\n");
  }
  out.append("-----END ").append(label).append("-----\r\n");
  return out;
}

std::expected<std::shared_ptr<TlsContext>, std::string> load_tls_config(
    const std::string& cert_path, const std::string& key_path) {
  auto cert_text = read_whole_file(cert_path);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = read_whole_file(key_path);
  if (!key_text) return std::unexpected(key_text.error());
  auto cert_blocks = read_pem_blocks(*cert_text);
  if (!cert_blocks) return std::unexpected(cert_blocks.error());
  auto key_blocks = read_pem_blocks(*key_text);
  if (!key_blocks) return std::unexpected(key_blocks.error());

  const PemBlock* key_block = nullptr;
  std::size_t keys = 0;
  // Other blocks are skipped, so one file may hold both certificates and key and be passed for
  // both paths. An ENCRYPTED PRIVATE KEY block is not an accepted label and counts as no key.
  for (const PemBlock& block : *key_blocks) {
    if (!is_private_key_label(block.label)) continue;
    ++keys;
    key_block = &block;
  }
  if (keys != 1) return std::unexpected(std::string(kKeyFormatNotSupported));

  auto context = std::make_shared<TlsContext>(TlsContext::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  bool leaf = true;
  for (const PemBlock& block : *cert_blocks) {
    if (block.label != "CERTIFICATE") continue;
    const unsigned char* der = block.der.data();
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(block.der.size()));
    if (!cert) return std::unexpected("invalid certificate: " + openssl_error_text("bad DER"));
    // A chain certificate is attached to the context's current certificate, so the leaf has to go
    // in first. Both calls take their own reference, which is why cert can be freed whatever the
    // result.
    const int used = leaf ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
    X509_free(cert);
    if (used != 1) return std::unexpected("certificate refused: " + openssl_error_text("refused"));
    leaf = false;
  }
  // leaf is still true when no CERTIFICATE block was met, as with an empty file.
  if (leaf) return std::unexpected(std::string("no certificate in the certificate file"));

  EVP_PKEY* key = decode_private_key(*key_block);
  if (!key) {
    ERR_clear_error();
    return std::unexpected(std::string(kInvalidKey));
  }
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) return std::unexpected("private key refused: " + openssl_error_text("refused"));
  // Compares the two halves at load time, so that a mismatched pair is reported here and not at a
  // handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("the private key does not match the certificate"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return context;
}

}  // namespace tarsk::gateway
