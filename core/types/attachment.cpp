#include "core/types/attachment.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using Status = std::expected<void, std::string>;

constexpr std::array<std::string_view, 6> kMembers = {"id",        "file_type", "file_name",
                                                      "file_path", "file_size", "data"};

bool is_member(std::string_view key) {
  return std::find(kMembers.begin(), kMembers.end(), key) != kMembers.end();
}

// The library's message without its "[json.exception.…] " tag.
std::string library_message(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// How an unexpected value is named in a type error: "integer `5`", "map", ….
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Status read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return {};
}

Status read_optional_text(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return {};
}

Status read_size(const Json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer()) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
  }
  return invalid_type(value, "u64");
}

std::expected<Attachment, std::string> read_attachment(const Json& element,
                                                       const std::optional<std::string>& duplicate) {
  if (!element.is_object()) return invalid_type(element, "struct Attachment");
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  Attachment attachment;
  bool has_type = false;
  bool has_name = false;
  bool has_size = false;
  for (const auto& [key, value] : element.items()) {
    Status status;
    if (key == "id") {
      status = read_text(value, attachment.id);
    } else if (key == "file_type") {
      status = read_text(value, attachment.file_type);
      has_type = true;
    } else if (key == "file_name") {
      status = read_text(value, attachment.file_name);
      has_name = true;
    } else if (key == "file_path") {
      status = read_text(value, attachment.file_path);
    } else if (key == "file_size") {
      status = read_size(value, attachment.file_size);
      has_size = true;
    } else if (key == "data") {
      status = read_optional_text(value, attachment.data);
    }
    if (!status) return std::unexpected(status.error());
  }
  if (!has_type) return std::unexpected(std::string("missing field `file_type`"));
  if (!has_name) return std::unexpected(std::string("missing field `file_name`"));
  if (!has_size) return std::unexpected(std::string("missing field `file_size`"));
  return attachment;
}

}  // namespace

std::expected<std::vector<Attachment>, std::string> parse_attachments(std::string_view json_text) {
  // The plain parser keeps only one value of a member given twice, so the
  // members of each element object are watched while parsing: per element,
  // the first known member seen a second time.
  std::vector<std::optional<std::string>> duplicates;
  std::vector<std::string> seen;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::object_start) {
      duplicates.emplace_back();
      seen.clear();
    } else if (depth == 2 && event == Json::parse_event_t::key && !duplicates.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_member(key)) {
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
          seen.push_back(key);
        } else if (!duplicates.back()) {
          duplicates.back() = key;
        }
      }
    }
    return true;
  };

  Json root;
  try {
    root = Json::parse(json_text.begin(), json_text.end(), watch);
  } catch (const Json::exception& error) {
    return std::unexpected(library_message(error));
  }
  if (!root.is_array()) return invalid_type(root, "a sequence");

  std::vector<Attachment> attachments;
  attachments.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    // Every element before this one was an object, so this is the i-th object.
    auto attachment =
        read_attachment(root[i], i < duplicates.size() ? duplicates[i] : std::nullopt);
    if (!attachment) return std::unexpected(attachment.error());
    attachments.push_back(std::move(*attachment));
  }
  return attachments;
}

Result<std::vector<Attachment>> parse_message_attachments(std::string_view json_text) {
  auto attachments = parse_attachments(json_text);
  if (!attachments) {
    return std::unexpected(
        CoreError::validation("Invalid message attachments JSON: " + attachments.error()));
  }
  return std::move(*attachments);
}

nlohmann::ordered_json attachment_to_json(const Attachment& attachment) {
  Json object = Json::object();
  object["id"] = attachment.id;
  object["file_type"] = attachment.file_type;
  object["file_name"] = attachment.file_name;
  object["file_path"] = attachment.file_path;
  object["file_size"] = attachment.file_size;
  if (attachment.data) object["data"] = *attachment.data;
  return object;
}

nlohmann::ordered_json attachments_to_json(const std::vector<Attachment>& attachments) {
  Json array = Json::array();
  for (const auto& attachment : attachments) array.push_back(attachment_to_json(attachment));
  return array;
}

std::expected<std::string, std::string> serialize_attachments(
    const std::vector<Attachment>& attachments) {
  try {
    return attachments_to_json(attachments).dump();
  } catch (const Json::exception& error) {
    return std::unexpected(library_message(error));
  }
}

}  // namespace tarsk::core
