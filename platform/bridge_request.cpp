/*
 * Checks a parsed request head for host and token, then turns the request into an invocation for
 * the command handler. The functions keep no state and report a refusal only as false, so the
 * caller picks the status. Host and token checks read just the head and can run before any body
 * arrives; invocation_for consumes the request, so it comes last.
 */
#include "platform/bridge_request.hpp"

#include <boost/beast/http/field.hpp>

#include <iterator>
#include <utility>

#include "base/unicode.hpp"
#include "platform/bridge.hpp"

namespace tarsk::platform::bridge_detail {

namespace http = boost::beast::http;

namespace {

using base::unicode::hex_digit_value;

}  // namespace

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    // Folding by range keeps the result independent of the locale and leaves bytes outside A-Z
    // alone.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ci(a, b);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the percent sign, so a cut-off "%2" at the end is copied as it
    // stands. Output is not scanned again: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_digit_value(text[i + 1]);
      int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool host_allowed(const Request& request, std::string_view host_header,
                  std::string_view localhost_header) {
  auto range = request.equal_range(http::field::host);
  // Indexing by field would show only the first Host line, so none or several are refused here.
  if (range.first == range.second || std::next(range.first) != range.second) return false;
  auto value = range.first->value();
  std::string_view host(value.data(), value.size());
  return host == host_header || host == localhost_header;
}

bool authorized(const Request& request, std::string_view token) {
  auto header = request[http::field::authorization];
  std::string_view value(header.data(), header.size());
  if (!starts_with_ci(value, "Bearer ")) return false;
  // The prefix match guarantees seven characters, so substr cannot throw; a missing header reads
  // as empty and has already failed.
  return constant_time_equal(value.substr(7), token);
}

Invocation invocation_for(std::string command, Request request) {
  Invocation invocation;
  invocation.command = std::move(command);
  auto type = request[http::field::content_type];
  std::string_view content_type(type.data(), type.size());
  // A prefix match also accepts parameters after the media type.
  invocation.bytes_payload = starts_with_ci(content_type, "application/octet-stream");
  invocation.payload = std::move(request.body());
  invocation.headers.reserve(8);
  for (const auto& field : request) {
    invocation.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  auto window = request[kWindowHeader];
  if (!window.empty()) invocation.window_label = std::string(window);
  return invocation;
}

}  // namespace tarsk::platform::bridge_detail
