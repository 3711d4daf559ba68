#pragma once

// LSP: code lookups named after language-server requests, answered without
// a language server. goToDefinition and findReferences read the identifier
// at a byte position of a file and search the working folder for it with
// rg (grep when rg fails); documentSymbol lists declaration lines of one
// file; hover and other operations answer that a running server is needed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cadrel-kit/tools/file_io.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::chrono::seconds kLspSearchTimeout{10};

// The identifier around byte `column` of line `line` (both from 0) of the
// file (joined to `cwd` unless absolute): ASCII letters, digits and "_"
// on both sides of the column. None when the file is unreadable or not
// UTF-8, the position lies outside the text, or no such byte is there
// (or the file lies outside the scope, or past the edit limit).
std::optional<std::string> symbol_at_position(const std::string& cwd, const std::string& file_path,
                                              std::uint64_t line, std::uint64_t column,
                                              OpenScope scope = {});

// The programs the tool runs; tests name others.
struct LspPrograms {
  std::string rg = "rg";
  std::string grep = "grep";
};

std::shared_ptr<Tool> make_lsp_tool(LspPrograms programs = {});

}  // namespace cadrel
