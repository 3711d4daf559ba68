#pragma once

#include <expected>
#include <string>

namespace tarsk::base::http {

// A failed HTTP exchange. `message` is the transport's own text where there
// is one (curl's error text, e.g. "Failed to connect to 127.0.0.1 port 9
// after 0 ms: Couldn't connect to server"); callers that show errors to the
// user wrap it in their own words. An HTTP error status is not an HttpError:
// the response is delivered like any other.
struct HttpError {
  enum class Kind {
    // Refused before anything was sent: a header, the method, the URL or the
    // proxy settings are not usable.
    InvalidRequest,
    // The host or the proxy could not be resolved or connected to.
    Connect,
    // The connect time-out, the low-speed limit or the total time-out.
    Timeout,
    // Any other failure while sending or receiving.
    Transport,
    // The owner cancelled the transfer.
    Cancelled,
    // The body went past the caller's size cap.
    TooLarge,
    // The engine was shut down before the transfer ended.
    Shutdown,
    // The request's connect guard refused every address it was offered;
    // the message is the guard's text.
    Refused,
  };

  Kind kind = Kind::Transport;
  std::string message;

  bool operator==(const HttpError&) const = default;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

}  // namespace tarsk::base::http
