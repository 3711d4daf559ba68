/*
 * Builds ApiError values through one factory per kind and turns them into a readable line in
 * display. The kind decides what the other fields mean: status_ is set only by http, seconds_ only
 * by stream_timeout, and message_ holds that error's phase instead of a message.
 */
#include "cadrel-kit/api/client.hpp"

#include <fmt/format.h>

namespace cadrel {

ApiError ApiError::http(std::uint16_t status, std::string message) {
  ApiError error(Kind::Http, std::move(message));
  error.status_ = status;
  return error;
}
ApiError ApiError::authentication(std::string message) {
  return {Kind::Authentication, std::move(message)};
}
ApiError ApiError::rate_limit(std::string message) { return {Kind::RateLimit, std::move(message)}; }
ApiError ApiError::prompt_too_long(std::string message) {
  return {Kind::PromptTooLong, std::move(message)};
}
ApiError ApiError::network(std::string message) { return {Kind::Network, std::move(message)}; }
ApiError ApiError::parse(std::string message) { return {Kind::Parse, std::move(message)}; }
// No message is stored, as display prints a fixed text for this kind.
ApiError ApiError::timeout() { return {Kind::Timeout, {}}; }
// stream_timeout(30, "body") is displayed as "Stream timeout during body after 30s".
ApiError ApiError::stream_timeout(std::uint64_t seconds, std::string phase) {
  ApiError error(Kind::StreamTimeout, std::move(phase));
  error.seconds_ = seconds;
  return error;
}
ApiError ApiError::stream_interrupted(std::string message) {
  return {Kind::StreamInterrupted, std::move(message)};
}

std::string ApiError::display() const {
  switch (kind_) {
    case Kind::Http:
      return fmt::format("HTTP error: {} - {}", status_, message_);
    case Kind::Authentication:
      return "Authentication error: " + message_;
    case Kind::RateLimit:
      // The colon is dropped along with an empty message.
      return message_.empty() ? "Rate limit exceeded" : "Rate limit exceeded: " + message_;
    case Kind::PromptTooLong:
      return "Prompt too long: " + message_;
    case Kind::Network:
      return "Network error: " + message_;
    case Kind::Parse:
      return "Parse error: " + message_;
    case Kind::Timeout:
      return "Request timeout";
    case Kind::StreamTimeout:
      return fmt::format("Stream timeout during {} after {}s", message_, seconds_);
    case Kind::StreamInterrupted:
      return "Stream interrupted: " + message_;
  }
  // Reached only when kind_ holds none of the listed values; a new kind needs its own case above
  // to get a prefix.
  return message_;
}

}  // namespace cadrel
