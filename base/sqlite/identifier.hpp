#pragma once

// A name written into SQL text as a quoted identifier: "name", with every
// double quote inside doubled, so that no name can end the identifier early.

#include <string>
#include <string_view>

namespace tarsk::base::sqlite {

std::string quote_identifier(std::string_view name);

}  // namespace tarsk::base::sqlite
