#pragma once

// A self-signed certificate for the gateway's HTTPS listener: a fresh ECDSA
// P-256 key from the system's secure random source, an X.509 v3 certificate
// signed with it (ECDSA with SHA-256), subject CN "Tarsk Gateway" then
// O "Tarsk" (UTF-8 strings), valid from 1975-01-01 to 4096-01-01 UTC, serial
// number the first 20 bytes of the SHA-256 of the uncompressed public point
// with the top bit cleared, and no extension but the subject alternative
// names: IP-address entries for names that parse as IPv4 or IPv6 addresses,
// DNS names for the rest.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace tarsk::gateway {

struct SelfSignedCertificate {
  std::string cert_pem;  // one CERTIFICATE block
  std::string key_pem;   // one PRIVATE KEY block (PKCS#8)
};

// The names the certificate covers: "localhost", "127.0.0.1", then the
// listen address trimmed of white space unless it is empty, a wildcard
// ("0.0.0.0", "::", "[::]") or one of the first two (compared exactly).
std::vector<std::string> certificate_names(std::string_view listen_address);

// Errors: a name that is neither an IP address nor an ASCII DNS name, or a
// failure of the generator; the text is the generator's.
std::expected<SelfSignedCertificate, std::string> make_self_signed_certificate(
    const std::vector<std::string>& names);

// The result of `generate_self_signed_cert`: snake_case keys cert_path,
// key_path.
struct CertificateFilePaths {
  std::string cert_path;
  std::string key_path;
  nlohmann::ordered_json to_json() const;
};

// The command's work: creates `app_dir`/ssl, reads the listen address from
// the settings, makes a certificate for it and writes `cert.pem` and
// `key.pem` (both 0600) there, each replaced whole through a temporary file. When
// the key cannot be written, the certificate written just before is put back
// as it was, so the two files always match; generations run one at a time.
// Errors are bare texts: the system's, the settings load's, the generator's.
// No setting changes, and a running gateway keeps the certificate it has.
std::expected<CertificateFilePaths, std::string> generate_self_signed_cert(
    const std::filesystem::path& app_dir, const core::DbPool& db);

}  // namespace tarsk::gateway
