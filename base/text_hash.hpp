#pragma once

// A hash of text that takes a view as well as a string: an unordered
// container keyed by std::string with it and std::equal_to<> is looked up
// by std::string_view without a string made for each look-up.

#include <cstddef>
#include <functional>
#include <string_view>

namespace tarsk::base {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace tarsk::base
