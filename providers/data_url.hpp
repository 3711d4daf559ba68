#pragma once

// "data:" URLs as the chat parts carry inline images.
//
//   auto split = parse_data_url("data:image/png;base64,iVBORw0KGgo=");
//   // {"image/png", "iVBORw0KGgo="}

#include <optional>
#include <string>

namespace tarsk::providers {

struct DataUrl {
  // Everything between "data:" and the first ";base64,", parameters
  // included ("text/plain;charset=utf-8").
  std::string media_type;
  // Everything after that ";base64,", not decoded.
  std::string payload;
  bool operator==(const DataUrl&) const = default;
};

// The media type and the base64 payload of a "data:…;base64,…" URL. None
// when the text does not start with "data:", has no ";base64,", or when the
// media type or the payload would be empty. Never fails otherwise.
std::optional<DataUrl> parse_data_url(std::string_view url);

}  // namespace tarsk::providers
