#pragma once

// The certificates HTTPS requests trust, read once for the process.
//
// libcurl builds a certificate store for every TLS connection it makes,
// parsing its whole CA bundle again each time: about 1 MB and a few
// milliseconds per connection with a system bundle of 140 certificates,
// kept for as long as the connection is. Instead, the bundle is parsed once
// and each engine thread's connections share one store that holds those
// certificates (`TrustStore`), which the libcurl transport hands to every
// connection it makes (to a server and to an HTTPS proxy alike).
//
// What is trusted stays what libcurl would trust: its own default bundle
// file and certificate folder (as it was built with them; OpenSSL's default
// places when it has none).

#include <cstdint>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace tarsk::base::http {

// A store over the process's trusted certificates. It is made on first
// use, on the thread that uses it, and is not to be shared between threads
// (a TLS library sets its flags as a connection first takes it). A store
// made before the trusted certificates changed (for testing) is made again.
class TrustStore {
 public:
  TrustStore() = default;
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The store, null when none could be made. Owned by this object; a
  // connection that takes it holds a reference of its own.
  X509_STORE* get();

 private:
  X509_STORE* store_ = nullptr;
  std::uint64_t generation_ = 0;
};

// Whether the libcurl in use speaks OpenSSL, whose contexts a TrustStore
// fits (another TLS library keeps reading its bundle per connection).
bool trust_store_fits_curl();

// Trusts the certificates of `pem_file` alone (a test's own CA) in every
// store made from now on; an empty name goes back to the system's.
void trust_certificates_for_testing(const std::string& pem_file);

}  // namespace tarsk::base::http
