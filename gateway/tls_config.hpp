#pragma once

// The HTTPS listener's TLS configuration, made from two PEM files:
// - the certificate chain: every CERTIFICATE block of the certificate file,
//   in file order (the first is the server's own);
// - the private key: the key file must hold exactly one private-key block,
//   PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA PRIVATE KEY") or SEC1 ("EC PRIVATE
//   KEY"), anywhere among its blocks; none or more than one fails with
//   "private key format not supported", a block that does not decode as a
//   key with "unknown or invalid key format";
// - no client certificates; ALPN "h2" then "http/1.1" (a client offering
//   neither is refused, one offering no ALPN speaks HTTP/1.1); TLS 1.2 and
//   1.3 with the library's default ciphers.
// The error texts are what follows "Failed to load TLS certificate: ".

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::gateway {

using TlsContext = boost::asio::ssl::context;

std::expected<std::shared_ptr<TlsContext>, std::string> load_tls_config(
    const std::string& cert_path, const std::string& key_path);

// One block of a PEM text: its label and its decoded bytes.
struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Every "-----BEGIN …-----" … "-----END …-----" block, in order; text
// outside blocks is skipped. Errors: a block without its end line, an end
// line naming another label, content that is not base64.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text);

// The PEM text of one block: the begin line, the base64 of `der` in lines
// of 64 characters, the end line; every line ends with "\r\n".
std::string write_pem_block(std::string_view label, const std::vector<std::uint8_t>& der);

}  // namespace tarsk::gateway
