#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/sqlite/error.hpp"

namespace tarsk::core {

// The error of the core layer. Every variant but Coded carries English text
// shown to the user behind its prefix; Coded carries a compact JSON text
// {"code":…,"args":{…}} that the interface translates.
class CoreError {
 public:
  enum class Kind { Database, Provider, Gateway, Crypto, NotFound, Validation, Coded, Io };

  // Errors of the database layer and of the operating system convert on
  // their own, so they pass through `TRY` unchanged in meaning.
  CoreError(const base::sqlite::Error& error) : kind_(Kind::Database), message_(error.message) {}
  CoreError(const std::error_code& error) : kind_(Kind::Io), message_(io_description(error)) {}

  static CoreError database(std::string message) { return {Kind::Database, std::move(message)}; }
  static CoreError provider(std::string message) { return {Kind::Provider, std::move(message)}; }
  static CoreError gateway(std::string message) { return {Kind::Gateway, std::move(message)}; }
  static CoreError crypto(std::string message) { return {Kind::Crypto, std::move(message)}; }
  static CoreError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static CoreError validation(std::string message) {
    return {Kind::Validation, std::move(message)};
  }
  static CoreError io(std::string message) { return {Kind::Io, std::move(message)}; }
  // Builds the Coded variant: "code" first, then "args" as given.
  static CoreError coded(std::string_view code, const nlohmann::ordered_json& args);

  Kind kind() const { return kind_; }
  // The text the variant carries, without its prefix.
  const std::string& message() const { return message_; }
  // The display text: "Database error: …", "Not found: …", the bare JSON
  // text of a Coded error, and so on.
  std::string display() const;

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static std::string io_description(const std::error_code& error);

  Kind kind_;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

// A fresh record id: a random version-4 UUID as 36 lower-case characters.
std::string new_uuid();

// Whether `text` has new_uuid's form: 36 characters, lower-case hexadecimal
// digits with hyphens after the 8th, 12th, 16th and 20th (any version).
bool is_new_uuid_text(std::string_view text);

}  // namespace tarsk::core
