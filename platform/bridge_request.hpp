#pragma once

// What the bridge checks on a request head and takes from it, the same on
// the io thread and on a worker that keeps a connection: the one host, the
// token, the command's invocation, and the bounds on what one head may
// make the bridge read and hold.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/invocation.hpp"

namespace tarsk::platform::bridge_detail {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Heads are small; a body goes straight into the parser's string, so the
// read buffer never grows beyond this.
inline constexpr std::size_t kReadBufferLimit = 64 * 1024;
inline constexpr std::uint32_t kHeadLimit = 16 * 1024;

inline constexpr std::string_view kWindowHeader = "X-Tarsk-Window";

// ASCII letters compared without case.
bool starts_with_ci(std::string_view text, std::string_view prefix);
bool equal_ci(std::string_view a, std::string_view b);

// Decodes %XX escapes; a malformed escape stays as written.
std::string percent_decode(std::string_view text);

// The request names the bridge as its one host.
bool host_allowed(const Request& request, std::string_view host_header,
                  std::string_view localhost_header);

// The request carries `Authorization: Bearer <token>` (compared in constant
// time).
bool authorized(const Request& request, std::string_view token);

// A command request as the handler receives it (without its responder).
Invocation invocation_for(std::string command, Request request);

}  // namespace tarsk::platform::bridge_detail
