#include "gateway/self_signed_cert.hpp"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "gateway/gateway_control.hpp"
#include "gateway/tls_config.hpp"

namespace tarsk::gateway {
namespace {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                                 OpenSslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

std::string generator_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// One subject alternative name: an IP-address entry when the name parses as
// an address, else a DNS name (ASCII only).
std::expected<GENERAL_NAME*, std::string> alt_name(const std::string& name) {
  std::array<unsigned char, 16> address{};
  int length = 0;
  if (inet_pton(AF_INET, name.c_str(), address.data()) == 1) {
    length = 4;
  } else if (inet_pton(AF_INET6, name.c_str(), address.data()) == 1) {
    length = 16;
  }
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (!entry) return std::unexpected(generator_error("out of memory"));
  if (length > 0) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (!octets || ASN1_OCTET_STRING_set(octets, address.data(), length) != 1) {
      ASN1_OCTET_STRING_free(octets);
      GENERAL_NAME_free(entry);
      return std::unexpected(generator_error("could not encode an IP address"));
    }
    GENERAL_NAME_set0_value(entry, GEN_IPADD, octets);
    return entry;
  }
  for (unsigned char c : name) {
    if (c > 0x7f) {
      GENERAL_NAME_free(entry);
      return std::unexpected("invalid subject alternative name '" + name +
                             "': not an IP address or an ASCII DNS name");
    }
  }
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!text || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(entry);
    return std::unexpected(generator_error("could not encode a DNS name"));
  }
  GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  return entry;
}

std::expected<void, std::string> set_serial_from_key(X509* cert, EVP_PKEY* key) {
  std::array<unsigned char, 65> point{};
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &length) != 1 ||
      length != 65 || point[0] != 0x04) {
    return std::unexpected(generator_error("could not read the public key"));
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(point.data(), length, digest.data());
  digest[0] &= 0x7f;
  BignumPtr serial(BN_bin2bn(digest.data(), 20, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    return std::unexpected(generator_error("could not set the serial number"));
  }
  return {};
}

std::vector<std::uint8_t> der_of_certificate(X509* cert) {
  const int size = i2d_X509(cert, nullptr);
  std::vector<std::uint8_t> der(size > 0 ? static_cast<std::size_t>(size) : 0);
  unsigned char* out = der.data();
  if (size > 0) i2d_X509(cert, &out);
  return der;
}

std::vector<std::uint8_t> der_of_pkcs8(PKCS8_PRIV_KEY_INFO* info) {
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
  std::vector<std::uint8_t> der(size > 0 ? static_cast<std::size_t>(size) : 0);
  unsigned char* out = der.data();
  if (size > 0) i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  return der;
}

std::optional<std::string> read_existing(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::mutex& generation_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::vector<std::string> certificate_names(std::string_view listen_address) {
  std::vector<std::string> names = {"localhost", "127.0.0.1"};
  const std::string_view address = trim_blanks(listen_address);
  if (address.empty() || address == "0.0.0.0" || address == "::" || address == "[::]") return names;
  if (address == names[0] || address == names[1]) return names;
  names.emplace_back(address);
  return names;
}

std::expected<SelfSignedCertificate, std::string> make_self_signed_certificate(
    const std::vector<std::string>& names) {
  ERR_clear_error();
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(generator_error("could not generate the key pair"));
  // The public point is written uncompressed (0x04 || X || Y).
  EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 "uncompressed");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return std::unexpected(generator_error("could not create the certificate"));
  if (auto serial = set_serial_from_key(cert.get(), key.get()); !serial)
    return std::unexpected(serial.error());

  X509_NAME* subject = X509_get_subject_name(cert.get());
  static constexpr std::string_view kCommonName = "Tarsk Gateway";
  static constexpr std::string_view kOrganization = "Tarsk";
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                 static_cast<int>(kCommonName.size()), -1, 0) != 1 ||
      X509_NAME_add_entry_by_NID(subject, NID_organizationName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kOrganization.data()),
                                 static_cast<int>(kOrganization.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return std::unexpected(generator_error("could not set the subject"));
  }
  if (ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "750101000000Z") != 1 ||
      ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return std::unexpected(generator_error("could not set the validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1)
    return std::unexpected(generator_error("could not set the public key"));

  NamesPtr alt_names(GENERAL_NAMES_new());
  if (!alt_names) return std::unexpected(generator_error("out of memory"));
  for (const std::string& name : names) {
    auto entry = alt_name(name);
    if (!entry) return std::unexpected(entry.error());
    sk_GENERAL_NAME_push(alt_names.get(), *entry);
  }
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt_names.get(), 0, X509V3_ADD_DEFAULT) !=
      1) {
    return std::unexpected(generator_error("could not add the subject alternative names"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(generator_error("could not sign the certificate"));

  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return std::unexpected(generator_error("could not encode the private key"));
  SelfSignedCertificate out;
  out.cert_pem = write_pem_block("CERTIFICATE", der_of_certificate(cert.get()));
  out.key_pem = write_pem_block("PRIVATE KEY", der_of_pkcs8(pkcs8.get()));
  return out;
}

nlohmann::ordered_json CertificateFilePaths::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cert_path"] = cert_path;
  out["key_path"] = key_path;
  return out;
}

std::expected<CertificateFilePaths, std::string> generate_self_signed_cert(
    const std::filesystem::path& app_dir, const core::DbPool& db) {
  const std::filesystem::path folder = app_dir / "ssl";
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected(made.message());
  auto settings = load_gateway_settings(db);
  if (!settings) return std::unexpected(settings.error());
  auto generated = make_self_signed_certificate(certificate_names(settings->listen_address));
  if (!generated) return std::unexpected(generated.error());

  const std::filesystem::path cert_path = folder / "cert.pem";
  const std::filesystem::path key_path = folder / "key.pem";
  std::lock_guard lock(generation_mutex());
  const std::optional<std::string> previous_cert = read_existing(cert_path);
  if (auto written = base::write_file_atomically(cert_path, generated->cert_pem, 0600); !written)
    return std::unexpected(written.error().message());
  if (auto written = base::write_file_atomically(key_path, generated->key_pem, 0600); !written) {
    // Keep a matching pair: the certificate goes back to what it was.
    std::error_code ignored;
    if (previous_cert) {
      (void)base::write_file_atomically(cert_path, *previous_cert, 0600);
    } else {
      std::filesystem::remove(cert_path, ignored);
    }
    return std::unexpected(written.error().message());
  }
  return CertificateFilePaths{cert_path.string(), key_path.string()};
}

}  // namespace tarsk::gateway
