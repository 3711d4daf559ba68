#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/error.hpp"
#include "base/http/ip_address.hpp"

namespace tarsk::base::http {

// One header line, name and value as sent or received.
struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// An RFC 9110 token character (tchar), and a token: one or more of them.
bool is_token_char(char c);
bool is_token(std::string_view text);

// The value of the first header named `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

enum class ProxyMode {
  // Follow the environment: http_proxy / HTTP_PROXY for http URLs,
  // https_proxy / HTTPS_PROXY for https URLs, then all_proxy / ALL_PROXY;
  // hosts named by no_proxy / NO_PROXY are reached directly. The upper-case
  // HTTP_PROXY is not read when REQUEST_METHOD is set (a CGI environment,
  // where a client can set it through a "Proxy:" request header).
  System,
  // No proxy, whatever the environment says.
  None,
  // The HTTP proxy at address:port for every request (http and https, the
  // latter through CONNECT). NO_PROXY does not apply.
  Http,
  // The SOCKS5 proxy at address:port; host names are resolved locally.
  // NO_PROXY does not apply.
  Socks5,
  // The proxy URL `url` (schemes http, https, socks5, socks5h) for every
  // request; hosts on `no_proxy` (a comma-separated list in curl's form: host
  // names and their subdomains, addresses, "*") are reached directly. The
  // environment is not read.
  Url,
};

struct ProxySettings {
  ProxyMode mode = ProxyMode::None;
  // Http and Socks5: a host name or an IP address (IPv6 with or without
  // brackets) and a port other than 0.
  std::string address;
  std::uint16_t port = 0;
  // Url only.
  std::string url;
  std::string no_proxy;

  static ProxySettings system() { return {ProxyMode::System, {}, 0, {}, {}}; }
  static ProxySettings none() { return {ProxyMode::None, {}, 0, {}, {}}; }
  static ProxySettings http(std::string address, std::uint16_t port) {
    return {ProxyMode::Http, std::move(address), port, {}, {}};
  }
  static ProxySettings socks5(std::string address, std::uint16_t port) {
    return {ProxyMode::Socks5, std::move(address), port, {}, {}};
  }
  static ProxySettings from_url(std::string url, std::string no_proxy = {}) {
    return {ProxyMode::Url, {}, 0, std::move(url), std::move(no_proxy)};
  }

  bool operator==(const ProxySettings&) const = default;
};

// Asked before the transport opens a connection, with the address it is
// about to connect to: none lets the connection go ahead, a text refuses it.
using ConnectGuard = std::function<std::optional<std::string>(const IpAddress& address)>;

// One HTTP request. Only http and https URLs are accepted.
//
// Headers are sent in the given order after the transport's own (Host,
// Accept: */*, Content-Length); a header given here replaces the transport's
// header of the same name, and a name given twice is sent twice. The
// transport adds no Content-Type and no "Expect: 100-continue" of its own.
// Accept-Encoding is the caller's business: the body is handed out exactly
// as received.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent with Content-Length for POST, PUT and PATCH (also when empty) and
  // for any other method when not empty.
  std::string body;
  // When not empty, the body is read from this file instead of `body`, in
  // pieces as the transfer sends it (the file is never held whole), with its
  // size when the request starts as Content-Length. A file that cannot be
  // opened fails the request at once (InvalidRequest "cannot read request
  // body file: {error}"); one that shrinks while it is sent ends the
  // transfer with a Transport error, so a short body is never sent as whole.
  std::string body_file;
  ProxySettings proxy;

  // Time allowed to resolve and connect (and to pass the proxy and the TLS
  // handshake).
  std::chrono::milliseconds connect_timeout{30'000};
  // Once connected, a request on which nothing has moved (sent or received)
  // for `low_speed_window`, counted from its last movement, fails with a
  // Timeout error ("Operation too slow. Less than {limit} bytes/sec
  // transferred the last {window} seconds"); with a `low_speed_limit` above
  // 1 it also fails once a window passes in which it moved fewer than that
  // many bytes per second on average. Bytes sent move as they are handed to
  // the socket and as they leave it (its unsent and unacknowledged amount
  // falls, while some of the request's bytes are among them; on a
  // connection that carries several requests at once, HTTP/2, each of them
  // whose bytes wait there moves as that amount falls): the kernel's and the
  // peer's buffers can hold many seconds of a slow link, so an upload is not
  // stalled while its last bytes are on their way, and the wait for the
  // answer counts from when they have gone. Waiting for the response head
  // counts: a server that stays silent for the window is stalled. Time
  // during which the receiver has paused the transfer does not count. A
  // `low_speed_limit` of 0 switches it off.
  std::uint64_t low_speed_limit = 1;
  std::chrono::milliseconds low_speed_window{300'000};
  // A floor under the average rate of a long transfer: once connected, a
  // request that moves fewer than `rate_floor` bytes per second on average
  // over a `rate_floor_window` (windows end to end from its start, paused
  // time not counted) fails with a Timeout error "Transfer too slow to
  // finish: less than {floor} bytes/sec on average over the last {window}
  // seconds" (`is_rate_floor_timeout`). 0 switches it off.
  std::uint64_t rate_floor = 0;
  std::chrono::milliseconds rate_floor_window{600'000};
  // The whole exchange, from start to the end of the body. None by default:
  // streams may run for as long as data keeps coming.
  std::optional<std::chrono::milliseconds> total_timeout;

  // Redirects (301, 302, 303, 307 and 308 with a Location) followed before
  // the response is handed out; 0 hands out the redirect itself. Following
  // one more fails the request with a Transport error. A redirect may lead
  // to http or https only.
  std::size_t max_redirects = 0;

  // Verify the server's certificate and host name (and a TLS proxy's).
  bool verify_tls = true;

  // When set, every connection the request opens (to the server, or to the
  // proxy when one is used) is first put to the guard, with the address as
  // resolved at that moment, so a name that resolves differently at connect
  // time cannot slip past a check made earlier. A refused address is skipped
  // (the transport tries the host's other addresses); when none is left the
  // request fails with a Refused error whose message is the guard's text. A
  // guarded request neither reuses a kept connection nor leaves its own for
  // later requests, so every connection it uses has passed the guard.
  ConnectGuard connect_guard;

  // When a kept connection turns out closed as it is reused (the server
  // closed it as the request went out, or instead of answering), libcurl
  // sends the request again on a fresh connection. With this set the
  // request is never sent a second time: once it went out and no byte came
  // back, it fails with a Transport error "Empty reply from server", as on a
  // fresh connection. Whether the server acted on it cannot be known, so a
  // request the server must not act on twice sets it (a provider call:
  // `providers::HttpClient` does so for every method that is not
  // idempotent). A redirect that is followed is sent as usual.
  bool send_at_most_once = false;

  // Kept connections are shared only by requests of the same scope (to the
  // same place, on either transport). A provider client names the
  // credential it sends here (a digest of it: `providers::HttpClient`), so
  // that a connection its service puts out of step (an answer nobody asked
  // for, which the next request there would take for its own) can mislead
  // only callers of that same credential. Empty: the common pool of
  // requests that name none.
  std::string connection_scope;
};

// RFC 9110's idempotent methods (GET, HEAD, OPTIONS, TRACE, PUT, DELETE)
// and WebDAV's PROPFIND: sending one twice has the effect of sending it
// once.
bool is_idempotent_method(std::string_view method);

// Succeeds when the request can be sent as it stands: the method is an HTTP
// token, every header name is a token and no value holds a control character
// (CR, LF, NUL and the others below 0x20 except tab, and DEL), and an
// explicit proxy has an address and a port, or a proxy URL. The texts:
//   invalid HTTP method: "GE T"
//   invalid HTTP header name: "X-Bad\r\n"
//   invalid value for HTTP header "X-Key"   (the value itself is never shown:
//                                           it may be a secret)
//   invalid proxy settings: an address and a port are required
//   invalid proxy address: "a b"
//   invalid proxy URL: "ftp://p:1"       (a proxy URL needs one of the four
//                                         schemes, something after "://" and
//                                         no white space or control character)
std::expected<void, HttpError> validate_request(const HttpRequest& request);

bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace tarsk::base::http
