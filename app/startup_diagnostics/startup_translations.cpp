// The eleven translation documents of the interface, as far as the program
// itself reads them before the interface exists: the `app` name and the
// `startup` section. Stored as JSON text and parsed when a message is built.
#include "app/startup_diagnostics/startup_messages.hpp"

namespace tarsk::app {
namespace {
// The raw string keeps each \n as a backslash and an n, and the JSON parser turns the pair into a
// line break; a real line break inside a value would be invalid JSON. A double quote inside a
// value needs its JSON escape even though C++ would accept it bare. The compiler sees one string,
// so a slip such as a trailing comma shows up at parsing, not at build time. The eleven documents
// hold the same eight texts, so a key added here belongs in the other ten too.
constexpr std::string_view kEnglish = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "Loading Tarsk…",
    "settingsFailed": "Could not load settings",
    "failed": "Tarsk startup failed",
    "logInstructions": "Restart Tarsk with TARSK_LOG_FILE set to a log file path and TARSK_LOG=debug, then attach the generated log file.",
    "nativeTitle": "Tarsk startup diagnostics",
    "slowStartup": "Tarsk has not finished starting, current stage: {{phase}}\n\nLog file: {{logPath}}\n\nClosing this message will not stop initialization",
    "nativeFailure": "Tarsk startup failed: {{error}}\n\nLog file: {{logPath}}"
  }
})json";

// Placeholders are matched by argument name, so {{phase}} and {{logPath}} keep their English names
// while the words around them are translated. The watchdog passes exactly those two for
// slowStartup.
constexpr std::string_view kSimplifiedChinese = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "正在加载 Tarsk…",
    "settingsFailed": "无法加载设置",
    "failed": "Tarsk 启动失败",
    "logInstructions": "请设置 TARSK_LOG_FILE 为日志文件路径并设置 TARSK_LOG=debug 后重新启动 Tarsk，然后附上生成的日志文件。",
    "nativeTitle": "Tarsk 启动诊断",
    "slowStartup": "Tarsk 启动尚未完成，当前阶段：{{phase}}\n\n日志文件：{{logPath}}\n\n关闭此提示不会终止初始化",
    "nativeFailure": "Tarsk 启动失败：{{error}}\n\n日志文件：{{logPath}}"
  }
})json";

// A full document of its own, not a set of differences from the simplified one: a change of
// wording there has to be carried over here by hand.
constexpr std::string_view kTraditionalChinese = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "正在載入 Tarsk…",
    "settingsFailed": "無法載入設定",
    "failed": "Tarsk 啟動失敗",
    "logInstructions": "請將 TARSK_LOG_FILE 設為日誌檔案路徑並設定 TARSK_LOG=debug 後重新啟動 Tarsk，然後附上產生的日誌檔案。",
    "nativeTitle": "Tarsk 啟動診斷",
    "slowStartup": "Tarsk 啟動尚未完成，目前階段：{{phase}}\n\n日誌檔案：{{logPath}}\n\n關閉此提示不會終止初始化",
    "nativeFailure": "Tarsk 啟動失敗：{{error}}\n\n日誌檔案：{{logPath}}"
  }
})json";

// The text is stored in reading order, so an editor that lays out right-to-left text may draw
// {{phase}} and {{logPath}} in a different place from where their bytes stand. Go by the byte
// order when editing around them.
constexpr std::string_view kArabic = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "جارٍ تحميل Tarsk…",
    "settingsFailed": "تعذر تحميل الإعدادات",
    "failed": "تعذر بدء Tarsk",
    "logInstructions": "أعد تشغيل Tarsk بعد تعيين TARSK_LOG_FILE إلى مسار ملف سجل و TARSK_LOG=debug، ثم أرفق ملف السجل الناتج.",
    "nativeTitle": "تشخيص بدء Tarsk",
    "slowStartup": "لم يكتمل بدء Tarsk بعد، المرحلة الحالية: {{phase}}\n\nملف السجل: {{logPath}}\n\nإغلاق هذه الرسالة لن يوقف التهيئة",
    "nativeFailure": "تعذر بدء Tarsk: {{error}}\n\nملف السجل: {{logPath}}"
  }
})json";

// The product name is written into the sentences and compound words rather than taken from
// app.name, so changing app.name leaves these messages as they are.
constexpr std::string_view kGerman = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "Tarsk wird geladen…",
    "settingsFailed": "Einstellungen konnten nicht geladen werden",
    "failed": "Tarsk konnte nicht gestartet werden",
    "logInstructions": "Starte Tarsk mit TARSK_LOG_FILE auf einen Protokollpfad und TARSK_LOG=debug neu und hänge anschließend die erzeugte Protokolldatei an.",
    "nativeTitle": "Tarsk-Startdiagnose",
    "slowStartup": "Tarsk ist noch nicht vollständig gestartet, aktueller Schritt: {{phase}}\n\nProtokolldatei: {{logPath}}\n\nDas Schließen dieser Meldung beendet die Initialisierung nicht",
    "nativeFailure": "Tarsk konnte nicht gestartet werden: {{error}}\n\nProtokolldatei: {{logPath}}"
  }
})json";

// TARSK_LOG_FILE and TARSK_LOG=debug in logInstructions are to be typed by the user as shown, so
// they stay untranslated in every document.
constexpr std::string_view kSpanish = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "Cargando Tarsk…",
    "settingsFailed": "No se pudo cargar la configuración",
    "failed": "No se pudo iniciar Tarsk",
    "logInstructions": "Reinicia Tarsk con TARSK_LOG_FILE apuntando a un archivo de registro y TARSK_LOG=debug, y adjunta el archivo de registro generado.",
    "nativeTitle": "Diagnóstico de inicio de Tarsk",
    "slowStartup": "Tarsk aún no ha terminado de iniciarse, etapa actual: {{phase}}\n\nArchivo de registro: {{logPath}}\n\nCerrar este mensaje no detendrá la inicialización",
    "nativeFailure": "No se pudo iniciar Tarsk: {{error}}\n\nArchivo de registro: {{logPath}}"
  }
})json";

constexpr std::string_view kFrench = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "Chargement d’Tarsk…",
    "settingsFailed": "Impossible de charger les paramètres",
    "failed": "Échec du démarrage d’Tarsk",
    "logInstructions": "Redémarrez Tarsk avec TARSK_LOG_FILE défini sur un chemin de fichier journal et TARSK_LOG=debug, puis joignez le fichier journal généré.",
    "nativeTitle": "Diagnostic du démarrage d’Tarsk",
    "slowStartup": "Tarsk n’a pas encore terminé son démarrage, étape actuelle : {{phase}}\n\nFichier journal : {{logPath}}\n\nFermer ce message n’interrompt pas l’initialisation",
    "nativeFailure": "Échec du démarrage d’Tarsk : {{error}}\n\nFichier journal : {{logPath}}"
  }
})json";

constexpr std::string_view kHindi = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "Tarsk लोड हो रहा है…",
    "settingsFailed": "सेटिंग्स लोड नहीं हो सकीं",
    "failed": "Tarsk शुरू नहीं हो सका",
    "logInstructions": "TARSK_LOG_FILE को लॉग फ़ाइल पथ पर और TARSK_LOG=debug सेट करके Tarsk को फिर से शुरू करें, फिर बनी हुई लॉग फ़ाइल संलग्न करें।",
    "nativeTitle": "Tarsk स्टार्टअप निदान",
    "slowStartup": "Tarsk अभी पूरी तरह शुरू नहीं हुआ है, वर्तमान चरण: {{phase}}\n\nलॉग फ़ाइल: {{logPath}}\n\nयह संदेश बंद करने से आरंभीकरण नहीं रुकेगा",
    "nativeFailure": "Tarsk शुरू नहीं हो सका: {{error}}\n\nलॉग फ़ाइल: {{logPath}}"
  }
})json";

constexpr std::string_view kJapanese = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "Tarsk を読み込んでいます…",
    "settingsFailed": "設定を読み込めませんでした",
    "failed": "Tarsk の起動に失敗しました",
    "logInstructions": "TARSK_LOG_FILE にログファイルのパスを、TARSK_LOG=debug を設定して Tarsk を再起動し、生成されたログファイルを添付してください。",
    "nativeTitle": "Tarsk の起動診断",
    "slowStartup": "Tarsk の起動がまだ完了していません、現在の段階: {{phase}}\n\nログファイル: {{logPath}}\n\nこのメッセージを閉じても初期化は停止しません",
    "nativeFailure": "Tarsk の起動に失敗しました: {{error}}\n\nログファイル: {{logPath}}"
  }
})json";

// watchdog_test.cpp compares the title and the slow-start text of this document word for word, so
// an edit to nativeTitle or slowStartup needs the same edit there. With phase setup.database and
// log path /x/t.log, the first paragraph ends in setup.database and the second in /x/t.log.
constexpr std::string_view kKorean = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "Tarsk 불러오는 중…",
    "settingsFailed": "설정을 불러올 수 없습니다",
    "failed": "Tarsk 시작 실패",
    "logInstructions": "TARSK_LOG_FILE을 로그 파일 경로로, TARSK_LOG=debug로 설정한 뒤 Tarsk를 다시 시작하고 생성된 로그 파일을 첨부하세요.",
    "nativeTitle": "Tarsk 시작 진단",
    "slowStartup": "Tarsk 시작이 아직 완료되지 않았습니다, 현재 단계: {{phase}}\n\n로그 파일: {{logPath}}\n\n이 메시지를 닫아도 초기화는 중단되지 않습니다",
    "nativeFailure": "Tarsk 시작 실패: {{error}}\n\n로그 파일: {{logPath}}"
  }
})json";

constexpr std::string_view kRussian = R"json({
  "app": {
    "name": "Tarsk"
  },
  "startup": {
    "loading": "Загрузка Tarsk…",
    "settingsFailed": "Не удалось загрузить настройки",
    "failed": "Не удалось запустить Tarsk",
    "logInstructions": "Перезапустите Tarsk, указав в TARSK_LOG_FILE путь к файлу журнала и TARSK_LOG=debug, затем приложите созданный файл журнала.",
    "nativeTitle": "Диагностика запуска Tarsk",
    "slowStartup": "Запуск Tarsk ещё не завершён, текущий этап: {{phase}}\n\nФайл журнала: {{logPath}}\n\nЗакрытие этого сообщения не остановит инициализацию",
    "nativeFailure": "Не удалось запустить Tarsk: {{error}}\n\nФайл журнала: {{logPath}}"
  }
})json";

}  // namespace

// Returns a view of one of the constants above. They have static storage, so the view stays valid
// for the whole run and the caller has nothing to free. The text comes back unparsed, with its
// placeholders still in place.
std::string_view startup_translation_document(StartupLanguage language) {
  // There is no default label, so a compiler that checks switches over enums can point out an
  // enumerator added without a document.
  switch (language) {
    case StartupLanguage::English:
      return kEnglish;
    case StartupLanguage::SimplifiedChinese:
      return kSimplifiedChinese;
    case StartupLanguage::TraditionalChinese:
      return kTraditionalChinese;
    case StartupLanguage::Arabic:
      return kArabic;
    case StartupLanguage::German:
      return kGerman;
    case StartupLanguage::Spanish:
      return kSpanish;
    case StartupLanguage::French:
      return kFrench;
    case StartupLanguage::Hindi:
      return kHindi;
    case StartupLanguage::Japanese:
      return kJapanese;
    case StartupLanguage::Korean:
      return kKorean;
    case StartupLanguage::Russian:
      return kRussian;
  }
  // Reached when the value matches none of the cases, for example an integer cast to
  // StartupLanguage. English then stands in, so the caller still gets a document with every key
  // rather than an empty view.
  return kEnglish;
}

}  // namespace tarsk::app
