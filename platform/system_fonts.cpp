/*
 * Lists the installed font families, and the faces of one family, by reducing fontconfig patterns
 * to plain strings and numbers. Both listing functions pass a visitor to each_font, which owns the
 * fontconfig objects for one walk, so the visitor copies out what it needs before the walk ends.
 * Choosing a localized name, naming a face and merging faces work on plain values and make no
 * fontconfig calls. Nothing is cached between calls.
 */
#include "platform/system_fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "base/unicode.hpp"

namespace tarsk::platform {

namespace {

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the length never changes;
// face_name relies on that to cut a prefix by its original size.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void add_local_name(std::vector<std::string>& names, std::string_view name) {
  const std::string_view trimmed = base::unicode::trim_white_space(name);
  if (trimmed.empty()) return;
  // The comparison is exact, so names differing only in case both stay, and the first one added
  // keeps its place.
  if (std::find(names.begin(), names.end(), trimmed) != names.end()) return;
  names.emplace_back(trimmed);
}

// The language part of a tag ("zh" of "zh-cn" or "zh_CN").
std::string language_of(std::string_view tag) {
  // Without a separator `cut` is npos and substr takes the whole tag, so "en" stays "en".
  const std::size_t cut = tag.find_first_of("-_.@");
  return ascii_lower(tag.substr(0, cut));
}

// Drops the encoding and modifier but keeps the territory: "en_US.UTF-8" gives "en-us", and so
// does "en-US".
std::string normalized_tag(std::string_view tag) {
  std::string out = ascii_lower(tag.substr(0, tag.find_first_of(".@")));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The user's locale as fontconfig's default languages give it.
std::string default_locale() {
  std::string out = "en";
  if (FcStrSet* langs = FcGetDefaultLangs()) {
    if (FcStrList* list = FcStrListCreate(langs)) {
      // The string belongs to the set, so it is copied before the list and set are released; "en"
      // stands when any step yields nothing.
      if (const FcChar8* first = FcStrListNext(list)) out = reinterpret_cast<const char*>(first);
      FcStrListDone(list);
    }
    FcStrSetDestroy(langs);
  }
  return out;
}

std::vector<LocalizedName> localized(FcPattern* pattern, const char* object,
                                     const char* lang_object) {
  std::vector<LocalizedName> out;
  FcChar8* value = nullptr;
  // Value i pairs with language i. A value without a language still goes in, with an empty tag, so
  // it remains available as the last resort of choose_localized_name.
  for (int i = 0; FcPatternGetString(pattern, object, i, &value) == FcResultMatch; ++i) {
    FcChar8* lang = nullptr;
    LocalizedName name{reinterpret_cast<const char*>(value), ""};
    if (FcPatternGetString(pattern, lang_object, i, &lang) == FcResultMatch) {
      name.lang = reinterpret_cast<const char*>(lang);
    }
    out.push_back(std::move(name));
  }
  return out;
}

std::string first_string(FcPattern* pattern, const char* object) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch) return {};
  return reinterpret_cast<const char*>(value);
}

struct ConfigDeleter {
  void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct FontSetDeleter {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// Every font pattern of a configuration loaded now.
template <typename Visit>
void each_font(Visit&& visit) {
  // Declared before `fonts`, so the font set is destroyed first and the configuration outlives it.
  std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
  if (!config) return;
  FcPattern* everything = FcPatternCreate();
  // An empty pattern matches every font, and the listed patterns carry just the properties named
  // here. A visitor that reads another property needs it added to this list. The cast gives the
  // variadic call a terminator of pointer type.
  FcObjectSet* objects =
      FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_FULLNAME, FC_FULLNAMELANG, FC_POSTSCRIPT_NAME,
                       FC_WEIGHT, FC_SLANT, static_cast<char*>(nullptr));
  std::unique_ptr<FcFontSet, FontSetDeleter> fonts(FcFontList(config.get(), everything, objects));
  FcObjectSetDestroy(objects);
  FcPatternDestroy(everything);
  if (!fonts) return;
  for (int i = 0; i < fonts->nfont; ++i) visit(fonts->fonts[i]);
}

}  // namespace

std::string choose_localized_name(const std::vector<LocalizedName>& names,
                                  std::string_view locale) {
  if (names.empty()) return {};
  const std::string tag = normalized_tag(locale);
  const std::string language = language_of(locale);
  // Separate passes make the quality of a match outrank list order: for "zh_TW", a "zh-tw" name
  // wins even after a "zh-cn" one, while "zh-cn" wins over "en" when there is no "zh-tw".
  for (const auto& name : names) {
    if (normalized_tag(name.lang) == tag) return name.text;
  }
  for (const auto& name : names) {
    if (language_of(name.lang) == language) return name.text;
  }
  for (const auto& name : names) {
    if (language_of(name.lang) == "en") return name.text;
  }
  return names.front().text;
}

std::string_view weight_class_name(std::uint16_t weight) {
  // The limits lie halfway between the hundreds, and a value on a limit goes up: 649 is SemiBold,
  // 650 is Bold.
  if (weight < 150) return "Thin";
  if (weight < 250) return "Extra Light";
  if (weight < 350) return "Light";
  if (weight < 450) return "Regular";
  if (weight < 550) return "Medium";
  if (weight < 650) return "SemiBold";
  if (weight < 750) return "Bold";
  if (weight < 850) return "Extra Bold";
  return "Black";
}

std::string face_name(std::string_view family, std::string_view full_name, std::uint16_t weight,
                      std::string_view style) {
  const std::string folded_family = ascii_lower(family);
  if (ascii_lower(full_name).starts_with(folded_family)) {
    // The prefix test compared folded copies of equal length, so family.size() is a valid cut in
    // the original spelling. Family "Noto Sans" with "noto sans - Bold" leaves "- Bold", then
    // "Bold".
    std::string_view rest = base::unicode::trim_white_space(full_name.substr(family.size()));
    while (rest.starts_with('-')) rest.remove_prefix(1);
    rest = base::unicode::trim_white_space(rest);
    if (!rest.empty() && ascii_lower(rest) != folded_family) return std::string(rest);
  }
  const std::string_view class_name = weight_class_name(weight);
  if (style == "normal") return std::string(class_name);
  const std::string_view styled = style == "italic" ? "Italic" : "Oblique";
  // Regular is left unsaid beside a slant: 400 italic gives "Italic", 700 italic gives "Bold
  // Italic".
  if (class_name == "Regular") return std::string(styled);
  return std::string(class_name) + " " + std::string(styled);
}

std::vector<SystemFontFace> sort_and_merge_faces(std::vector<SystemFontFace> faces) {
  // Sorting makes faces of equal weight and style neighbours, which is why the merge below
  // compares with the last kept face alone.
  std::stable_sort(faces.begin(), faces.end(),
                   [](const SystemFontFace& a, const SystemFontFace& b) {
                     if (a.weight != b.weight) return a.weight < b.weight;
                     if (a.style != b.style) return a.style < b.style;
                     return a.name < b.name;
                   });
  std::vector<SystemFontFace> merged;
  for (SystemFontFace& face : faces) {
    if (!merged.empty() && merged.back().weight == face.weight &&
        merged.back().style == face.style) {
      SystemFontFace& kept = merged.back();
      const bool kept_digit = has_ascii_digit(kept.name);
      const bool later_digit = has_ascii_digit(face.name);
      // A name with a digit beats one without; otherwise the longer one wins and a tie keeps the
      // earlier. With "Bold" then "W7" at one weight and style, "W7" is kept although it is
      // shorter.
      if ((later_digit && !kept_digit) ||
          (later_digit == kept_digit && face.name.size() > kept.name.size())) {
        kept.name = face.name;
      }
      // Local names are gathered from both faces, whichever display name won.
      for (const std::string& name : face.local_names) add_local_name(kept.local_names, name);
      continue;
    }
    merged.push_back(std::move(face));
  }
  return merged;
}

std::vector<std::string> list_system_font_families() {
  const std::string locale = default_locale();
  std::vector<std::string> names;
  std::set<std::string> seen;  // first family values already listed
  each_font([&](FcPattern* font) {
    const std::string first = first_string(font, FC_FAMILY);
    // Fonts of one family are recognised by the raw first value, not the localized name shown, so
    // two families whose localized names coincide are both listed.
    if (first.empty() || !seen.insert(first).second) return;
    names.push_back(choose_localized_name(localized(font, FC_FAMILY, FC_FAMILYLANG), locale));
  });
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return base::unicode::unicode_lower(a) < base::unicode::unicode_lower(b);
  });
  return names;
}

std::vector<SystemFontFace> list_system_font_faces(std::string_view family) {
  const std::string_view wanted = base::unicode::trim_white_space(family);
  if (wanted.empty()) return {};
  const std::string folded = ascii_lower(wanted);
  const std::string locale = default_locale();
  std::vector<SystemFontFace> faces;
  each_font([&](FcPattern* font) {
    const auto families = localized(font, FC_FAMILY, FC_FAMILYLANG);
    // Any of the font's family values may match, in whatever language, so a family is found by its
    // localized name too. Only ASCII case is ignored.
    if (std::none_of(families.begin(), families.end(),
                     [&](const LocalizedName& n) { return ascii_lower(n.text) == folded; })) {
      return;
    }
    SystemFontFace face;
    // The presets for slant and weight survive when the pattern gives no such value, making the
    // face "normal" and regular.
    int slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(font, FC_SLANT, 0, &slant);
    face.style = slant == FC_SLANT_ITALIC    ? "italic"
                 : slant == FC_SLANT_OBLIQUE ? "oblique"
                                             : "normal";
    double weight = FC_WEIGHT_REGULAR;
    FcPatternGetDouble(font, FC_WEIGHT, 0, &weight);
    // FcWeightToOpenType answers -1 for a weight outside its scale; clamping before the cast turns
    // that into 1 instead of letting it wrap to 65535.
    face.weight = static_cast<std::uint16_t>(
        std::clamp(FcWeightToOpenType(static_cast<int>(weight)), 1, 1000));
    std::string full = choose_localized_name(localized(font, FC_FULLNAME, FC_FULLNAMELANG), locale);
    if (full.empty()) full = choose_localized_name(families, locale);
    // Trimmed first because face_name looks for the family at the very start. If the full name is
    // in another language than `wanted`, the prefix fails and the face is named from its weight
    // and style.
    full = std::string(base::unicode::trim_white_space(full));
    face.name = face_name(wanted, full, face.weight, face.style);
    add_local_name(face.local_names, full);
    // A missing PostScript name arrives empty, and one equal to the full name is a duplicate;
    // add_local_name drops both.
    add_local_name(face.local_names, first_string(font, FC_POSTSCRIPT_NAME));
    faces.push_back(std::move(face));
  });
  return sort_and_merge_faces(std::move(faces));
}

}  // namespace tarsk::platform
