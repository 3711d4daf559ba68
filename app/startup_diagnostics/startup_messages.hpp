#pragma once

// Native start-up messages: the two texts shown to the user before the
// interface exists (start-up failed, start-up is slow), taken from the
// `startup` section of the interface's translation documents in the user's
// language, with English as the fallback, and shown through the Notifier.
//
// Language: the locale comes from the first non-empty of LC_ALL,
// LC_MESSAGES and LANG (the POSIX order), with the codeset (".UTF-8") and
// modifier ("@euro") dropped; "C" and "POSIX" are English. The tag is then
// normalized ('_' → '-', ASCII lower case) and its primary subtag picks the
// document (see `startup_language_for_tag`).

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "platform/host.hpp"

namespace tarsk::app {

struct StartupMessageSink;

inline constexpr std::string_view kStartupMessagesTarget = "tarsk_lib::startup_messages";

enum class StartupLanguage {
  English,
  SimplifiedChinese,
  TraditionalChinese,
  Arabic,
  German,
  Spanish,
  French,
  Hindi,
  Japanese,
  Korean,
  Russian,
};

// The translation document of a language, as JSON text.
std::string_view startup_translation_document(StartupLanguage language);

// '_' → '-' and ASCII letters lower-cased.
std::string normalize_locale_tag(std::string_view tag);

// The document for a normalized tag: `zh` is Traditional Chinese when the tag
// contains "hant" or ends with "-tw", "-hk" or "-mo", else Simplified; `ar`,
// `de`, `es`, `fr`, `hi`, `ja`, `ko`, `ru` their languages; anything else,
// and any primary subtag not two characters long, English.
StartupLanguage startup_language_for_tag(std::string_view normalized_tag);

// Reads one environment variable; none when unset.
using GetEnv = std::function<std::optional<std::string>(const char* name)>;

// The user's locale tag from LC_ALL, LC_MESSAGES, LANG, or the error text
// when none of them names one (unset or empty) or the value is not UTF-8.
std::expected<std::string, std::string> locale_from_environment(const GetEnv& getenv);

// The text under `key` of the `startup` value: a JSON string that is not
// blank after trimming, returned untrimmed; else the error text
// "Missing startup translation: startup.{key}".
std::expected<std::string, std::string> lookup_startup_text(const nlohmann::ordered_json& startup,
                                                            std::string_view key);

struct NativeStartupMessage {
  std::string title;
  std::string text;
  platform::MessageLevel level = platform::MessageLevel::Error;
};

using MessageArg = std::pair<std::string_view, std::string_view>;

// Builds the message for `key` from the document of `locale_tag` (not yet
// normalized): the title "nativeTitle", the text with "{{first}}" and then
// "{{second}}" replaced everywhere; Warning level for "slowStartup", Error
// otherwise. Errors: "Invalid startup translations: {error}" and the lookup
// error.
std::expected<NativeStartupMessage, std::string> build_native_startup_message(
    std::string_view locale_tag, std::string_view key, MessageArg first, MessageArg second);

// Builds the message in the user's language (the sink's test locale, else
// the environment; when the environment names none, logs "Could not read
// Windows display language; using English" and uses "en-US") and shows it
// through the sink's notifier, which blocks until it is dismissed (or, with
// a `stop` that can be requested, until then). A message that cannot be
// built is logged "Could not render Tarsk native startup message" instead.
// Without a notifier the built message is only logged.
void render_native_startup_message(const StartupMessageSink& sink, std::string_view key,
                                   MessageArg first, MessageArg second, std::stop_token stop = {});

}  // namespace tarsk::app
