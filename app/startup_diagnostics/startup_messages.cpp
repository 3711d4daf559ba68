/*
 * Turns a message key and two arguments into a translated title and text, and hands them to a
 * notifier. The locale comes from the sink's override or from the environment; it is normalized,
 * mapped to one of the supported languages, and used to pick the translation document. Building a
 * message returns its errors, whereas render_native_startup_message returns nothing and logs what
 * goes wrong.
 */
#include "app/startup_diagnostics/startup_messages.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/startup_diagnostics/startup_phase.hpp"
#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

namespace tarsk::app {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would never end.
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // The search goes on after the inserted text, so a value that contains its own placeholder is
    // not expanded again.
    at += to.size();
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// A POSIX locale value without its codeset and modifier.
std::string strip_locale_value(std::string_view value) {
  // "de_DE.UTF-8@euro" becomes "de_DE". With neither character present, cut is npos and the whole
  // value is kept.
  auto cut = value.find_first_of(".@");
  return std::string(value.substr(0, cut));
}

}  // namespace

// startup_language_for_tag compares only lower-case text split at hyphens, so tags pass through
// here first: "zh_Hant_TW" becomes "zh-hant-tw". Only ASCII letters are changed.
std::string normalize_locale_tag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c == '_')
      c = '-';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

StartupLanguage startup_language_for_tag(std::string_view tag) {
  std::string_view primary = tag.substr(0, tag.find('-'));
  // Primary tags of any other length, such as three-letter ones, fall back to English, as do
  // unlisted two-letter ones further down.
  if (primary.size() != 2) return StartupLanguage::English;
  if (primary == "zh") {
    // Either the script or the region can select the traditional form: "zh-hant" and "zh-tw" both
    // do, while plain "zh" and "zh-cn" give the simplified one.
    if (tag.find("hant") != std::string_view::npos || ends_with(tag, "-tw") ||
        ends_with(tag, "-hk") || ends_with(tag, "-mo"))
      return StartupLanguage::TraditionalChinese;
    return StartupLanguage::SimplifiedChinese;
  }
  if (primary == "ar") return StartupLanguage::Arabic;
  if (primary == "de") return StartupLanguage::German;
  if (primary == "es") return StartupLanguage::Spanish;
  if (primary == "fr") return StartupLanguage::French;
  if (primary == "hi") return StartupLanguage::Hindi;
  if (primary == "ja") return StartupLanguage::Japanese;
  if (primary == "ko") return StartupLanguage::Korean;
  if (primary == "ru") return StartupLanguage::Russian;
  return StartupLanguage::English;
}

std::expected<std::string, std::string> locale_from_environment(const GetEnv& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = getenv(name);
    // An empty variable counts as unset, so the next name is tried.
    if (!value || value->empty()) continue;
    // A value that is not valid UTF-8 ends the search with an error; later variables are not
    // consulted.
    if (auto valid = base::unicode::validate_utf8(*value); !valid)
      return std::unexpected(std::string(name) + ": " + valid.error().message());
    std::string tag = strip_locale_value(*value);
    // The codeset is already gone here, so "C.UTF-8" also arrives as "C". A value such as ".UTF-8"
    // leaves an empty tag and is treated alike.
    if (tag == "C" || tag == "POSIX" || tag.empty()) return std::string("en-US");
    return tag;
  }
  return std::unexpected(std::string("LC_ALL, LC_MESSAGES and LANG are not set"));
}

// A document that is not an object, a missing key, a value that is not a string and a blank text
// all end in the same error, so a caller never gets an empty message.
std::expected<std::string, std::string> lookup_startup_text(const nlohmann::ordered_json& startup,
                                                            std::string_view key) {
  if (startup.is_object()) {
    auto found = startup.find(std::string(key));
    if (found != startup.end() && found->is_string()) {
      const auto& text = found->get_ref<const std::string&>();
      if (!is_blank(text)) return text;
    }
  }
  return std::unexpected("Missing startup translation: startup." + std::string(key));
}

std::expected<NativeStartupMessage, std::string> build_native_startup_message(
    std::string_view locale_tag, std::string_view key, MessageArg first, MessageArg second) {
  StartupLanguage language = startup_language_for_tag(normalize_locale_tag(locale_tag));
  auto parsed = base::json::parse_lenient(startup_translation_document(language));
  if (!parsed) return std::unexpected("Invalid startup translations: " + parsed.error().message);
  nlohmann::ordered_json& document = *parsed;
  // Stays null when the document has no "startup" entry, and the lookups below then report the
  // missing key.
  nlohmann::ordered_json startup;
  if (document.is_object() && document.contains("startup")) startup = document["startup"];

  auto title = lookup_startup_text(startup, "nativeTitle");
  if (!title) return std::unexpected(title.error());
  auto text = lookup_startup_text(startup, key);
  if (!text) return std::unexpected(text.error());

  std::string message = *text;
  // The argument's name is wrapped in double braces: the pair ("path", "/x") turns "{{path}}" into
  // "/x". A name that does not occur in the text changes nothing.
  replace_all(message, "{{" + std::string(first.first) + "}}", first.second);
  replace_all(message, "{{" + std::string(second.first) + "}}", second.second);
  return NativeStartupMessage{
      *title, std::move(message),
      key == "slowStartup" ? platform::MessageLevel::Warning : platform::MessageLevel::Error};
}

void render_native_startup_message(const StartupMessageSink& sink, std::string_view key,
                                   MessageArg first, MessageArg second, std::stop_token stop) {
  std::string locale;
  if (sink.locale_for_testing) {
    locale = *sink.locale_for_testing;
  } else {
    auto from_env = locale_from_environment([](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    });
    if (from_env) {
      locale = *from_env;
    } else {
      base::log::warn(kStartupMessagesTarget, "{}",
                      log_line("Could not read Windows display language; using English",
                               {{"error", from_env.error()}}));
      // With no usable locale the message is still shown, in English.
      locale = "en-US";
    }
  }

  auto message = build_native_startup_message(locale, key, first, second);
  if (!message) {
    base::log::error(
        kStartupMessagesTarget, "{}",
        log_line("Could not render Tarsk native startup message", {{"error", message.error()}}));
    return;
  }
  // Without a notifier the finished title and text go to the log, so the message is not lost.
  if (!sink.notifier) {
    base::log::warn(kStartupMessagesTarget, "{}",
                    log_line("Tarsk native startup message (no notifier)",
                             {{"title", message->title}, {"text", message->text}}));
    return;
  }
  // A default-constructed token can never be stopped, so the plain call is used; otherwise the
  // notifier gets the token along with the message.
  if (stop.stop_possible()) {
    sink.notifier->show_message_until(message->title, message->text, message->level,
                                      std::move(stop));
  } else {
    sink.notifier->show_message(message->title, message->text, message->level);
  }
}

}  // namespace tarsk::app
