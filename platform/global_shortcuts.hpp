#pragma once

// Global keyboard shortcuts: the accelerator notation the interface writes
// ("CommandOrControl+Shift+E": modifiers and one key joined by "+"), and the
// facility that registers one with the desktop and calls its handler when
// the key goes down (once per hold: repeats while held are not presses) and
// when it comes up. `platform/x11/x11_global_keys.hpp` grabs keys on an X
// server; `ScriptedGlobalShortcuts` serves tests without a display.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::platform {

enum ShortcutModifier : std::uint8_t {
  kModifierShift = 1,
  kModifierControl = 2,
  kModifierAlt = 4,
  kModifierSuper = 8,
};

// One accelerator: a set of modifiers and a key, its name as the X keysym
// names it ("e", "F5", "space", "Return", "plus"…).
struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;
  bool operator==(const Accelerator&) const = default;
  auto operator<=>(const Accelerator&) const = default;
  // "Control+Shift+e": the modifiers in a fixed order, then the key.
  std::string text() const;
};

// Reads an accelerator. Tokens are compared without ASCII case, white
// space around them ignored. Modifiers: "CommandOrControl"/"CmdOrCtrl" and
// "Control"/"Ctrl" (Control), "Command"/"Cmd"/"Super"/"Meta" (Super),
// "Alt"/"Option", "Shift". Keys: a letter, a digit, "F1" to "F24", "Space",
// "Tab", "Enter"/"Return", "Escape"/"Esc", "Backspace", "Delete", "Insert",
// "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right",
// "PrintScreen", "Plus" and the punctuation keys as their character.
// Errors: "Invalid shortcut \"…\": " and what is wrong ("no key", "more than
// one key", "unknown key `…`", "empty part").
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Accelerator& accelerator, ShortcutState state)>;
  virtual ~GlobalShortcuts() = default;
  // Registers the accelerator with the desktop; the handler is called on
  // the facility's own thread. Refuses one already registered here or
  // held by another program, with the reason.
  virtual std::expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                             Handler handler) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Accelerator& accelerator) = 0;
  virtual bool is_registered(const Accelerator& accelerator) const = 0;
};

// "Shortcut {text} is already registered"
std::string already_registered_text(const Accelerator& accelerator);

// A facility of recorded registrations whose key events the test sends.
class ScriptedGlobalShortcuts final : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                     Handler handler) override;
  std::expected<void, std::string> unregister_shortcut(const Accelerator& accelerator) override;
  bool is_registered(const Accelerator& accelerator) const override;

  // Makes later registrations of this accelerator fail with `reason`, as
  // a key another program holds.
  void refuse(const Accelerator& accelerator, std::string reason);
  // Sends the state to the handler; false when nothing is registered.
  bool send(const Accelerator& accelerator, ShortcutState state);

 private:
  mutable std::mutex mutex_;
  std::map<Accelerator, Handler> handlers_;
  std::map<Accelerator, std::string> refused_;
};

}  // namespace tarsk::platform
