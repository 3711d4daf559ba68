// SKILL.md files: the front matter between "---" lines read as YAML into the
// skill's settings, the rest kept as the instructions.
//
// Whatever the file: a parse or a scan error with the parse code (a YAML
// error's position within the file's lines); a parsed skill's instructions
// are a tail of the file and its metadata writes as JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "cadrel-kit/skills/loader.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::skill_md_target {

extern "C" int TARSK_FUZZ_ENTRY(skill_md)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarsk::fuzz::as_text(data, size);
  auto parsed = cadrel::parse_skill_md(text);
  if (const auto* error = std::get_if<cadrel::SkillScanError>(&parsed)) {
    FUZZ_CHECK(error->code == cadrel::kScanParseFailed);
    FUZZ_CHECK(!error->message.empty());
    return 0;
  }
  const auto& skill = std::get<cadrel::ParsedSkillMd>(parsed);
  FUZZ_CHECK(text.ends_with(skill.body));
  if (skill.metadata.metadata) (void)tarsk::base::json::compact(skill.metadata.metadata->get());
  return 0;
}

}  // namespace tarsk::fuzz::skill_md_target
