/*
 * Checks the start-up message path one stage at a time, from locale tag to document, environment
 * to tag, key to text, and then through the render call that joins them. The early stages are
 * tested through their return values, with the environment replaced by a lambda over a map. The
 * two render tests watch side effects instead: messages collected by a HeadlessNotifier and lines
 * recorded by a LogCapture, both created before the call they observe. One render test changes the
 * real process environment and puts it back before asserting.
 */
#include "app/startup_diagnostics/startup_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "app/startup_diagnostics/startup_phase.hpp"
#include "base/json/parse.hpp"
#include "platform/headless_host.hpp"
#include "tests/support/json_print.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::LogCapture;

using ::testing::HasSubstr;

// The two functions are chained because the selector expects an already normalized tag. "zh_TW"
// becomes "zh-tw" and matches the "-tw" ending, while "zh-Hant-CN" is Traditional through "hant"
// although its region is CN. "fil-PH" has a three-letter primary subtag and so falls to English,
// as does the empty tag.
TEST(StartupMessagesTest, LocaleTagPicksTheDocument) {
  const struct {
    const char* tag;
    StartupLanguage language;
  } cases[] = {
      {"zh-TW", StartupLanguage::TraditionalChinese},
      {"zh-Hant-CN", StartupLanguage::TraditionalChinese},
      {"zh_TW", StartupLanguage::TraditionalChinese},
      {"zh-HK", StartupLanguage::TraditionalChinese},
      {"zh-MO", StartupLanguage::TraditionalChinese},
      {"zh-CN", StartupLanguage::SimplifiedChinese},
      {"zh-SG", StartupLanguage::SimplifiedChinese},
      {"zh", StartupLanguage::SimplifiedChinese},
      {"pt-BR", StartupLanguage::English},
      {"en-GB", StartupLanguage::English},
      {"fil-PH", StartupLanguage::English},
      {"ru-RU", StartupLanguage::Russian},
      {"DE-de", StartupLanguage::German},
      {"ar", StartupLanguage::Arabic},
      {"es_MX", StartupLanguage::Spanish},
      {"fr-CA", StartupLanguage::French},
      {"hi-IN", StartupLanguage::Hindi},
      {"ja-JP", StartupLanguage::Japanese},
      {"ko-KR", StartupLanguage::Korean},
      {"", StartupLanguage::English},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed tag
  // tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(startup_language_for_tag(normalize_locale_tag(c.tag)), c.language) << c.tag;
  }
}

// A variable that is set but empty is passed over like an unset one, so an empty LC_ALL lets
// LC_MESSAGES decide. "C" is not empty and therefore ends the search: LC_ALL="C" with
// LANG="de_DE.UTF-8" gives "en-US", not German. A tag keeps its underscore and case here, since
// normalization happens later. A value with an invalid UTF-8 byte is an error even though its
// beginning looks usable.
TEST(StartupMessagesTest, LocaleComesFromLcAllThenLcMessagesThenLang) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::optional<std::string> tag;  // none: no locale named
  } cases[] = {
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "fr_FR.UTF-8"}},
       "ja_JP"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, "de_DE"},
      {{{"LANG", "fr_FR.UTF-8"}}, "fr_FR"},
      {{{"LANG", "de_DE@euro"}}, "de_DE"},
      {{{"LANG", "zh_TW.Big5"}}, "zh_TW"},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, "en-US"},
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{{"LANG", "POSIX"}}, "en-US"},
      {{{"LC_ALL", ""}, {"LANG", ""}}, std::nullopt},
      {{}, std::nullopt},
      {{{"LANG", "de_DE\xff"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment. A missing name gives nullopt and a name mapped to ""
    // gives an empty string, so the unset and the empty case reach the function as different
    // inputs.
    auto got = locale_from_environment([&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    });
    // The assertion must come before the dereference, because an expected without a value has
    // nothing to read. The streamed error() and *got are evaluated only when their check fails,
    // which is when that side of the expected exists.
    if (c.tag) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.tag);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// The three native texts of every document, as the interface's translation
// files hold them.
TEST(StartupMessagesTest, EveryLanguageRendersItsTexts) {
  // The expected texts keep their placeholders so that the test can fill them itself and compare
  // whole messages. A translation that renames or drops a placeholder therefore shows up as a text
  // mismatch.
  const struct {
    const char* tag;
    const char* title;
    const char* slow;
    const char* failure;
  } cases[] = {
      {"en-US", "Tarsk startup diagnostics",
       "Tarsk has not finished starting, current stage: {{phase}}\n\nLog file: "
       "{{logPath}}\n\nClosing this message will not stop initialization",
       "Tarsk startup failed: {{error}}\n\nLog file: {{logPath}}"},
      {"zh-CN", "Tarsk 启动诊断",
       "Tarsk "
       "启动尚未完成，当前阶段：{{phase}}\n\n日志文件：{{logPath}}\n\n关闭此提示不会终止初始化",
       "Tarsk 启动失败：{{error}}\n\n日志文件：{{logPath}}"},
      {"zh-TW", "Tarsk 啟動診斷",
       "Tarsk "
       "啟動尚未完成，目前階段：{{phase}}\n\n日誌檔案：{{logPath}}\n\n關閉此提示不會終止初始化",
       "Tarsk 啟動失敗：{{error}}\n\n日誌檔案：{{logPath}}"},
      {"ar-EG", "تشخيص بدء Tarsk",
       "لم يكتمل بدء Tarsk بعد، المرحلة الحالية: {{phase}}\n\nملف السجل: {{logPath}}\n\nإغلاق هذه "
       "الرسالة لن يوقف التهيئة",
       "تعذر بدء Tarsk: {{error}}\n\nملف السجل: {{logPath}}"},
      {"de-DE", "Tarsk-Startdiagnose",
       "Tarsk ist noch nicht vollständig gestartet, aktueller Schritt: "
       "{{phase}}\n\nProtokolldatei: {{logPath}}\n\nDas Schließen dieser Meldung beendet die "
       "Initialisierung nicht",
       "Tarsk konnte nicht gestartet werden: {{error}}\n\nProtokolldatei: {{logPath}}"},
      {"es-ES", "Diagnóstico de inicio de Tarsk",
       "Tarsk aún no ha terminado de iniciarse, etapa actual: {{phase}}\n\nArchivo de registro: "
       "{{logPath}}\n\nCerrar este mensaje no detendrá la inicialización",
       "No se pudo iniciar Tarsk: {{error}}\n\nArchivo de registro: {{logPath}}"},
      {"fr-FR", "Diagnostic du démarrage d’Tarsk",
       "Tarsk n’a pas encore terminé son démarrage, étape actuelle : {{phase}}\n\nFichier journal "
       ": {{logPath}}\n\nFermer ce message n’interrompt pas l’initialisation",
       "Échec du démarrage d’Tarsk : {{error}}\n\nFichier journal : {{logPath}}"},
      {"hi-IN", "Tarsk स्टार्टअप निदान",
       "Tarsk अभी पूरी तरह शुरू नहीं हुआ है, वर्तमान चरण: {{phase}}\n\nलॉग फ़ाइल: {{logPath}}\n\nयह संदेश बंद "
       "करने से आरंभीकरण नहीं रुकेगा",
       "Tarsk शुरू नहीं हो सका: {{error}}\n\nलॉग फ़ाइल: {{logPath}}"},
      {"ja-JP", "Tarsk の起動診断",
       "Tarsk の起動がまだ完了していません、現在の段階: {{phase}}\n\nログファイル: "
       "{{logPath}}\n\nこのメッセージを閉じても初期化は停止しません",
       "Tarsk の起動に失敗しました: {{error}}\n\nログファイル: {{logPath}}"},
      {"ko-KR", "Tarsk 시작 진단",
       "Tarsk 시작이 아직 완료되지 않았습니다, 현재 단계: {{phase}}\n\n로그 파일: "
       "{{logPath}}\n\n이 메시지를 닫아도 초기화는 중단되지 않습니다",
       "Tarsk 시작 실패: {{error}}\n\n로그 파일: {{logPath}}"},
      {"ru-RU", "Диагностика запуска Tarsk",
       "Запуск Tarsk ещё не завершён, текущий этап: {{phase}}\n\nФайл журнала: "
       "{{logPath}}\n\nЗакрытие этого сообщения не остановит инициализацию",
       "Не удалось запустить Tarsk: {{error}}\n\nФайл журнала: {{logPath}}"},
  };
  // Independent substitution for the expected texts. The 4 added to the name's length covers both
  // pairs of braces, so for "error" it replaces the 9 characters of "{{error}}". The search
  // restarts at the beginning after each replacement, so the value must not contain its own
  // placeholder or the loop would not end.
  auto fill = [](std::string text, const std::string& name, const std::string& value) {
    for (auto at = text.find("{{" + name + "}}"); at != std::string::npos;
         at = text.find("{{" + name + "}}"))
      text.replace(at, name.size() + 4, value);
    return text;
  };
  for (const auto& c : cases) {
    // The tags go in unnormalized, which also checks that the builder normalizes them itself.
    // Error and log path are short fixed strings, so any other difference must come from the
    // document.
    auto failure = build_native_startup_message(c.tag, "nativeFailure", {"error", "E1"},
                                                {"logPath", "/p/t.log"});
    // ASSERT ends the test here because the lines below read through the expected, which needs a
    // value.
    ASSERT_TRUE(failure.has_value()) << c.tag << ": " << failure.error();
    EXPECT_EQ(failure->title, c.title);
    EXPECT_EQ(failure->text, fill(fill(c.failure, "error", "E1"), "logPath", "/p/t.log"));
    EXPECT_EQ(failure->level, platform::MessageLevel::Error);

    // The same builder serves both messages; the key "slowStartup" is what turns the level into
    // Warning.
    auto slow = build_native_startup_message(c.tag, "slowStartup", {"phase", "setup.tray"},
                                             {"logPath", "/p/t.log"});
    ASSERT_TRUE(slow.has_value()) << c.tag;
    EXPECT_EQ(slow->text, fill(fill(c.slow, "phase", "setup.tray"), "logPath", "/p/t.log"));
    EXPECT_EQ(slow->level, platform::MessageLevel::Warning);

    // Every document carries the app name and all seven startup keys.
    auto document = base::json::parse(startup_translation_document(
                                          startup_language_for_tag(normalize_locale_tag(c.tag))))
                        .value();
    EXPECT_EQ(document["app"]["name"], "Tarsk");
    // Indexing a non-const JSON object with an absent key inserts null, so a key missing from a
    // document fails the is_string check with its tag and name in the output.
    for (const char* key : {"loading", "settingsFailed", "failed", "logInstructions", "nativeTitle",
                            "slowStartup", "nativeFailure"})
      EXPECT_TRUE(document["startup"][key].is_string()) << c.tag << " " << key;
  }
}

// Covers what substitution does to text that did not come from the document, such as an error text
// with backslashes or braces in it.
TEST(StartupMessagesTest, PlaceholdersAreReplacedInOrderOverTheWholeText) {
  auto message = build_native_startup_message("en-US", "nativeFailure", {"error", "boom"},
                                              {"logPath", "C:\\x\\t.log"});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->text, "Tarsk startup failed: boom\n\nLog file: C:\\x\\t.log");

  // An error text holding the second placeholder gets it replaced too; an
  // unknown placeholder stays.
  message = build_native_startup_message("en-US", "nativeFailure",
                                         {"error", "at {{logPath}} {{other}}"}, {"logPath", "/l"});
  ASSERT_TRUE(message.has_value());
  // After the first pass the text holds "{{logPath}}" twice, once from the error and once from the
  // document, and the second pass replaces both. "{{other}}" matches neither argument name and is
  // left alone.
  EXPECT_EQ(message->text, "Tarsk startup failed: at /l {{other}}\n\nLog file: /l");

  // The lookup fails before any substitution matters, and its error text is handed on unchanged.
  EXPECT_EQ(build_native_startup_message("en-US", "noSuchKey", {"a", "b"}, {"c", "d"}).error(),
            "Missing startup translation: startup.noSuchKey");
}

// Trimming only decides whether a text counts as blank; the stored spaces of "a" come back intact.
// Whitespace only, a number, null and an absent key ("b" to "e") all give the same error, so a
// caller cannot tell them apart.
TEST(StartupMessagesTest, LookupNeedsANonBlankString) {
  auto startup = base::json::parse(R"({"a": "  text ", "b": "  \n", "c": 3, "d": null})").value();
  EXPECT_EQ(lookup_startup_text(startup, "a").value(), "  text ");
  for (const char* key : {"b", "c", "d", "e"})
    EXPECT_EQ(lookup_startup_text(startup, key).error(),
              std::string("Missing startup translation: startup.") + key);
  // A default-constructed JSON value is null, not an object. The lookup must report the missing
  // key for it too, which covers a document without a startup section.
  EXPECT_EQ(lookup_startup_text(nlohmann::ordered_json(), "a").error(),
            "Missing startup translation: startup.a");
}

TEST(StartupMessagesTest, WithoutALocaleTheWarningIsLoggedAndEnglishUsed) {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  // Holds only the variables that were set, so one that was unset before the test stays unset
  // after the restore.
  std::map<std::string, std::string> saved;
  for (const char* n : names) {
    // The value is copied into the map before unsetenv, since the pointer from getenv may no
    // longer be valid once the environment changes.
    if (const char* v = std::getenv(n)) saved[n] = v;
    ::unsetenv(n);
  }
  LogCapture log;
  auto notifier = std::make_shared<platform::HeadlessNotifier>(false);
  // With nullopt as the test locale, rendering has to consult the environment, which has just been
  // emptied of all three names.
  StartupMessageSink sink{notifier, "/l", std::nullopt};
  render_native_startup_message(sink, "nativeFailure", {"error", "x"}, {"logPath", "/l"});
  // Restoring comes before the assertions because a failing ASSERT returns at once and would leave
  // the variables unset for later tests in the process.
  for (auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);

  ASSERT_EQ(notifier->messages().size(), 1u);
  EXPECT_EQ(notifier->messages()[0].text, "Tarsk startup failed: x\n\nLog file: /l");
  // The locale error is not fatal: it adds one warning that carries the reason in an error field,
  // and the message is still shown in English.
  auto warnings = log.starting_with("Could not read Windows display language; using English");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("error="));
}

// The locale is given, so the environment plays no part and the unknown key is the only cause of
// failure. The user sees nothing, and the log line carries the lookup error with its quotes as a
// field value.
TEST(StartupMessagesTest, AMessageThatCannotBeBuiltIsOnlyLogged) {
  LogCapture log;
  auto notifier = std::make_shared<platform::HeadlessNotifier>(false);
  StartupMessageSink sink{notifier, "/l", "en-US"};
  render_native_startup_message(sink, "missing", {"a", "b"}, {"c", "d"});
  EXPECT_TRUE(notifier->messages().empty());
  EXPECT_THAT(log.starting_with("Could not render Tarsk native startup message"),
              ::testing::ElementsAre("Could not render Tarsk native startup message "
                                     "error=\"Missing startup translation: startup.missing\""));
}

}  // namespace
}  // namespace tarsk::app
