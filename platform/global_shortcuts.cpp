/*
 * Turns accelerator text into a modifier mask and an X keysym name, and keeps a scripted registry
 * of handlers keyed by that pair. The parser splits the text at "+", tries each part as a modifier
 * and then as a key, and accepts exactly one key, which must come last. Different spellings of the
 * same keys therefore give equal accelerators and meet in the same registry entry. The registry's
 * mutex guards both of its maps and is released before a handler runs.
 */
#include "platform/global_shortcuts.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

namespace tarsk::platform {

namespace {

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A to Z are folded, whatever the locale; other bytes must match exactly.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Pairs a word of the notation with the keysym name stored in `Accelerator::key`. Several words
// may share a keysym: "enter" and "return" both give "Return", so they register as the same
// shortcut.
struct Named {
  std::string_view word;
  std::string_view keysym;
};

constexpr std::array<Named, 22> kNamedKeys{{
    {"space", "space"},         {"tab", "Tab"},       {"enter", "Return"},
    {"return", "Return"},       {"escape", "Escape"}, {"esc", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"},
    {"home", "Home"},           {"end", "End"},       {"pageup", "Prior"},
    {"pagedown", "Next"},       {"up", "Up"},         {"down", "Down"},
    {"left", "Left"},           {"right", "Right"},   {"printscreen", "Print"},
    {"plus", "plus"},           {"minus", "minus"},   {"equal", "equal"},
    {"comma", "comma"},
}};

// "+" is missing here because it separates the parts; `parse_accelerator` handles it itself.
constexpr std::array<Named, 11> kPunctuation{{
    {"-", "minus"},
    {"=", "equal"},
    {",", "comma"},
    {".", "period"},
    {"/", "slash"},
    {";", "semicolon"},
    {"'", "apostrophe"},
    {"[", "bracketleft"},
    {"]", "bracketright"},
    {"\\", "backslash"},
    {"`", "grave"},
}};

// Whole words are compared, so "CommandOrControl" gives Control while "Command" alone gives Super.
std::optional<std::uint8_t> modifier_of(std::string_view token) {
  for (auto word : {"commandorcontrol", "cmdorctrl", "control", "ctrl"}) {
    if (same_word(token, word)) return kModifierControl;
  }
  for (auto word : {"command", "cmd", "super", "meta"}) {
    if (same_word(token, word)) return kModifierSuper;
  }
  for (auto word : {"alt", "option"}) {
    if (same_word(token, word)) return kModifierAlt;
  }
  if (same_word(token, "shift")) return kModifierShift;
  return std::nullopt;
}

// Needs a token that is not empty, since it reads the first character without a check;
// `parse_accelerator` turns empty parts away first. Letters come out in lower case, so "E" and "e"
// are one key, and Shift counts only when it is written as a modifier.
std::optional<std::string> key_of(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return std::string(1, ascii_lower_char(c));
    }
    for (const auto& p : kPunctuation) {
      if (token == p.word) return std::string(p.keysym);
    }
    return std::nullopt;
  }
  // A lone "F" was taken as a letter above, so at least one character follows here. Three
  // characters at most keep n below 100: "F12" gives 12 and passes, while "F25", "F05" and "Fx"
  // are refused. No named key starts with "f", so returning early skips no match.
  if ((token[0] == 'F' || token[0] == 'f') && token.size() <= 3) {
    int n = 0;
    for (char c : token.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (token[1] != '0' && n >= 1 && n <= 24) return fmt::format("F{}", n);
    return std::nullopt;
  }
  for (const auto& named : kNamedKeys) {
    if (same_word(token, named.word)) return std::string(named.keysym);
  }
  return std::nullopt;
}

}  // namespace

// The order is fixed here and does not follow the bit values. The key is printed as its keysym, so
// "shift+ctrl+PageUp" reads "Control+Shift+Prior".
std::string Accelerator::text() const {
  std::string out;
  if (modifiers & kModifierControl) out += "Control+";
  if (modifiers & kModifierAlt) out += "Alt+";
  if (modifiers & kModifierShift) out += "Shift+";
  if (modifiers & kModifierSuper) out += "Super+";
  return out + key;
}

// "CommandOrControl+Shift+E" sets bits 2 and 1, giving modifiers 3 and key "e". A repeated
// modifier changes nothing, as the bits are combined with "or". "Ctrl+" leaves an empty last part
// and fails with "empty part"; "Ctrl+Shift" fails with "no key".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("Invalid shortcut \"{}\": {}", text, why));
  };
  Accelerator accelerator;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    std::string_view token = trim_blanks(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // "Control++" names the plus key as its last part.
    if (token.empty() && plus != std::string_view::npos && plus + 1 == text.size() && start != 0) {
      token = "+";
    }
    if (token.empty()) return invalid("empty part");
    if (token == "+") {
      if (have_key) return invalid("more than one key");
      accelerator.key = "plus";
      have_key = true;
      break;
    }
    if (auto modifier = modifier_of(token)) {
      if (have_key) return invalid("a modifier after the key");
      accelerator.modifiers |= *modifier;
    } else if (auto key = key_of(token)) {
      if (have_key) return invalid("more than one key");
      accelerator.key = std::move(*key);
      have_key = true;
    } else {
      return invalid(fmt::format("unknown key `{}`", token));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return invalid("no key");
  return accelerator;
}

std::string already_registered_text(const Accelerator& accelerator) {
  return fmt::format("Shortcut {} is already registered", accelerator.text());
}

std::expected<void, std::string> ScriptedGlobalShortcuts::register_shortcut(
    const Accelerator& accelerator, Handler handler) {
  std::lock_guard lock(mutex_);
  // A scripted refusal is looked up before the duplicate check, so its reason wins even for an
  // accelerator that is already registered.
  if (auto refused = refused_.find(accelerator); refused != refused_.end()) {
    return std::unexpected(refused->second);
  }
  if (handlers_.contains(accelerator)) {
    return std::unexpected(already_registered_text(accelerator));
  }
  handlers_.emplace(accelerator, std::move(handler));
  return {};
}

std::expected<void, std::string> ScriptedGlobalShortcuts::unregister_shortcut(
    const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  if (handlers_.erase(accelerator) == 0) {
    return std::unexpected(fmt::format("Shortcut {} is not registered", accelerator.text()));
  }
  return {};
}

bool ScriptedGlobalShortcuts::is_registered(const Accelerator& accelerator) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(accelerator);
}

void ScriptedGlobalShortcuts::refuse(const Accelerator& accelerator, std::string reason) {
  std::lock_guard lock(mutex_);
  // A second call replaces the reason. A handler registered earlier stays in place and still
  // receives what `send` delivers.
  refused_[accelerator] = std::move(reason);
}

bool ScriptedGlobalShortcuts::send(const Accelerator& accelerator, ShortcutState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = handlers_.find(accelerator);
    if (found == handlers_.end()) return false;
    // The handler is copied so that it can run after the mutex is released. It may then register
    // or unregister shortcuts, even its own, without locking the mutex twice. It runs on the
    // thread that called `send`.
    handler = found->second;
  }
  handler(accelerator, state);
  return true;
}

}  // namespace tarsk::platform
