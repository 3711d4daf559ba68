#pragma once

// libcurl's multi interface as a transport of the HTTP engine (transfer.hpp):
// every request but those the engine's own connections take goes through
// it. libcurl names the sockets it waits for (its socket interface) and the
// engine watches them in its epoll set, so an event runs only the transfers
// whose sockets are ready. libcurl stays inside this transport's source and
// the own connections' (which borrow its URL parser and its error texts).

#include <memory>

#include "base/http/transfer.hpp"

namespace tarsk::base::http {

// Makes libcurl's handle for a transfer whose request is set, as its
// exchange. Runs on the caller's thread; fails with InvalidRequest when
// libcurl refuses an option or the body file cannot be read.
HttpResult<void> prepare_curl_exchange(Transfer& transfer);

// libcurl's multi handle for one engine, keeping connections within
// `limits`; none when libcurl cannot make one.
std::unique_ptr<Transport> make_curl_transport(TransferHost& host,
                                               const KeptConnectionLimits& limits);

}  // namespace tarsk::base::http
