/*
 * Parses the CA bundle into a shared snapshot and builds OpenSSL stores from it on demand. A
 * TrustStore compares the generation it was built at with a global counter, and on a mismatch
 * fetches the snapshot, which is read lazily under a mutex, and fills a new store from it.
 * Changing the trusted file for a test drops the snapshot and raises the counter, so each store is
 * rebuilt at its next use. Snapshots are shared and const, so one still being read outlives its
 * replacement.
 */
#include "base/http/trust_store.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/curl_library.hpp"
#include "base/log.hpp"

namespace tarsk::base::http {

namespace {

constexpr std::string_view kTrustLogTarget = "tarsk_base::http";

struct CertificateFree {
  // Drops one reference; the certificate itself lives on while a store still holds it.
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Where the trusted certificates are read from.
struct TrustSource {
  std::string file;    // a PEM bundle; none when empty
  std::string folder;  // a hashed certificate folder, looked up lazily
  bool openssl_defaults = false;
};

// The certificates read from a source, parsed once and then only read.
struct TrustedCertificates {
  TrustSource source;
  std::vector<Certificate> certificates;
};

std::mutex trust_mutex;
std::optional<std::string> testing_file;             // under trust_mutex
std::shared_ptr<const TrustedCertificates> trusted;  // under trust_mutex
// Starts at 1 while a new TrustStore holds 0, so a fresh object never matches.
std::atomic<std::uint64_t> trust_generation{1};

// libcurl's own defaults, as it was built.
TrustSource system_source() {
  TrustSource source;
  // cainfo and capath exist in the struct only from CURLVERSION_SEVENTH on, so the age is checked
  // before they are read.
  if (const curl_version_info_data* info = curl::version_info(CURLVERSION_NOW);
      info != nullptr && info->age >= CURLVERSION_SEVENTH) {
    if (info->cainfo != nullptr) source.file = info->cainfo;
    if (info->capath != nullptr) source.folder = info->capath;
  }
  source.openssl_defaults = source.file.empty() && source.folder.empty();
  return source;
}

std::shared_ptr<const TrustedCertificates> read_trusted(TrustSource source) {
  auto read = std::make_shared<TrustedCertificates>();
  if (!source.file.empty()) {
    X509_STORE* parsed = X509_STORE_new();
    // The temporary store serves only as a PEM parser.
    if (parsed != nullptr && X509_STORE_load_file(parsed, source.file.c_str()) == 1) {
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(parsed);
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // The objects belong to the temporary store, which is freed below, so each certificate
        // kept needs a reference of its own. Entries that are not certificates, such as CRLs, come
        // back null and are skipped.
        if (certificate != nullptr && X509_up_ref(certificate) == 1) {
          read->certificates.emplace_back(certificate);
        }
      }
    } else {
      log::warn(kTrustLogTarget, "the trusted certificates could not be read from {}", source.file);
    }
    X509_STORE_free(parsed);
  }
  read->source = std::move(source);
  return read;
}

std::shared_ptr<const TrustedCertificates> current_trusted() {
  std::lock_guard lock(trust_mutex);
  if (!trusted) {
    // Reading under the lock makes simultaneous first callers wait for one parse. A testing file
    // turns off both the folder and OpenSSL's defaults, so nothing else is trusted.
    trusted = read_trusted(testing_file ? TrustSource{*testing_file, {}, false} : system_source());
  }
  return trusted;
}

X509_STORE* make_store(const TrustedCertificates& trusted) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  for (const Certificate& certificate : trusted.certificates) {
    X509_STORE_add_cert(store, certificate.get());  // takes a reference
  }
  if (!trusted.source.folder.empty()) X509_STORE_load_path(store, trusted.source.folder.c_str());
  if (trusted.source.openssl_defaults) X509_STORE_set_default_paths(store);
  return store;
}

}  // namespace

TrustStore::~TrustStore() { X509_STORE_free(store_); }

X509_STORE* TrustStore::get() {
  const std::uint64_t generation = trust_generation.load(std::memory_order_acquire);
  if (store_ != nullptr && generation_ == generation) return store_;
  X509_STORE_free(std::exchange(store_, nullptr));
  // The number was loaded before the certificates are fetched: a change in between costs one more
  // rebuild, whereas the reverse order could label old certificates with the new number.
  generation_ = generation;
  store_ = make_store(*current_trusted());
  return store_;
}

bool trust_store_fits_curl() {
  static const bool fits = [] {
    const curl_version_info_data* info = curl::version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with("OpenSSL/");
  }();
  return fits;
}

void trust_certificates_for_testing(const std::string& pem_file) {
  std::lock_guard lock(trust_mutex);
  testing_file = pem_file.empty() ? std::nullopt : std::optional<std::string>(pem_file);
  trusted.reset();
  trust_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace tarsk::base::http
