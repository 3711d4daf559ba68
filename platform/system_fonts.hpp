#pragma once

// The fonts installed on the machine, through fontconfig. Each call loads
// fontconfig's configuration afresh (FONTCONFIG_FILE and the rest of its
// environment included) and keeps nothing, so a font installed while the
// program runs is seen by the next call.
//
// A family is named by the first family value of its patterns; names (of
// families and faces) are taken in the language of the user's locale, else
// in English, else the first one given. Weights are OpenType weights
// (FcWeightToOpenType).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::platform {

// Every family's name, sorted by its Unicode lower-case form (as UTF-8
// bytes, a stable sort: names equal but for case keep fontconfig's order);
// duplicates are kept.
std::vector<std::string> list_system_font_families();

struct SystemFontFace {
  std::string name;                      // the face within its family: "Bold", "Light Italic", …
  std::uint16_t weight = 400;            // 1 to 1000
  std::string style;                     // "normal", "italic" or "oblique"
  std::vector<std::string> local_names;  // full name, then PostScript name
  bool operator==(const SystemFontFace&) const = default;
};

// The faces of the family named `family` (trimmed; none when empty or no
// such family), sorted by weight, style and name, faces of one weight and
// style merged (font_face_rules below).
std::vector<SystemFontFace> list_system_font_faces(std::string_view family);

// ---- the rules, over plain values

// One localized value and its language tag ("en", "zh-cn", …).
struct LocalizedName {
  std::string text;
  std::string lang;
};
// The value for `locale` (same language and territory, then same language),
// else for "en", else the first; empty for none.
std::string choose_localized_name(const std::vector<LocalizedName>& names, std::string_view locale);

// The weight's class name: Thin, Extra Light, Light, Regular, Medium,
// SemiBold, Bold, Extra Bold, Black.
std::string_view weight_class_name(std::uint16_t weight);

// What one font gives: its family (as asked), full name (or family name),
// weight and style; the face name: the full name after the family prefix
// (ASCII case folded), "-" and blanks stripped, when that rest is not empty
// nor the family again; else built from the weight class and style.
std::string face_name(std::string_view family, std::string_view full_name, std::uint16_t weight,
                      std::string_view style);

// Sorted and merged as the faces command answers them.
std::vector<SystemFontFace> sort_and_merge_faces(std::vector<SystemFontFace> faces);

}  // namespace tarsk::platform
