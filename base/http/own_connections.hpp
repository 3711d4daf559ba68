#pragma once

// The engine's own HTTP/1.1 connections as a transport of the HTTP engine
// (transfer.hpp; HttpEngine::Driven::own_connections): plain-HTTP requests
// to an IP address, through no proxy and asking for nothing only libcurl
// does, written byte for byte as libcurl writes them and read by
// Http1ResponseReader (http1_response.hpp). Connections are kept between
// requests within the engine's KeptConnectionLimits, stay in the engine's
// epoll set while kept (one its server closes is closed at once), and are
// replaced under libcurl's rule when a kept one closes before a byte of the
// answer came (`send_at_most_once` holds). Time limits are kept here; the low-speed
// window, pause and resume and cancelling are the engine's, as for libcurl.

#include <memory>

#include "base/http/transfer.hpp"

namespace tarsk::base::http {

// The exchange for a request that can go over the engine's own
// connections, or none (libcurl takes it). Runs on the caller's thread. The
// URL is read by libcurl's URL parser, so that it names the same place
// either way.
std::unique_ptr<Exchange> plan_own_exchange(const HttpRequest& request);

std::unique_ptr<Transport> make_own_connections(TransferHost& host,
                                                const KeptConnectionLimits& limits);

}  // namespace tarsk::base::http
