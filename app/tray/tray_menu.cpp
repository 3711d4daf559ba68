/*
 * Builds the tray's menu from the settings and the recent conversations, and carries out the
 * clicks on it. refresh_tray_menu reads the database on the calling thread, builds a whole new
 * menu and hands it to the main loop to install. The ids given out by build_tray_menu are the ones
 * handle_tray_menu_event matches, so the two must change together. An action that finds no main
 * window is also parked in the application state, where take_pending_tray_action collects it.
 * Background syncs can be held and are then merged into one at the release.
 */
#include "app/tray/tray_menu.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <utility>

#include "app/commands/settings/settings_follow_ups.hpp"
#include "app/generated_context/app_config.hpp"
#include "app/tray/main_thread_task.hpp"
#include "app/tray/tray_icon.hpp"
#include "app/tray/tray_pictures.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "app/window_lifecycle/startup_presentation.hpp"
#include "base/image/image.hpp"
#include "base/image/transform.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/settings/selection_toolbar_validation.hpp"
#include "platform/event_sink.hpp"
#include "platform/main_loop.hpp"
#include "platform/opener.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kTrayMenuTarget = "tarsk_lib::tray";
constexpr std::size_t kTrayLabelChars = 40;
// Shared by the builder and the click handler: conversation "42" becomes the item id
// "conversation:42", and the handler cuts the prefix off again.
constexpr std::string_view kConversationPrefix = "conversation:";

// The texts are matched to the fields by position, so a translation must keep this order. The
// fourth one stands in for a conversation without a title.
constexpr TrayMenuLabels kEnglish{
    "Show", "Quit", "Recent", "New conversation", "Selection Toolbar", "Check for Updates"};
constexpr TrayMenuLabels kSimplifiedChinese{"显示主窗口", "退出 Tarsk", "最近对话",
                                            "新对话",     "划词工具栏", "检查更新"};
constexpr TrayMenuLabels kTraditionalChinese{"顯示主視窗", "退出 Tarsk", "最近對話",
                                             "新對話",     "劃詞工具列", "檢查更新"};

struct TwoLetterLabels {
  std::string_view code;
  TrayMenuLabels labels;
};
// Searched with a lowercased code, so the codes here must be lowercase. "zh" has no row because
// the fallback of tray_menu_labels already gives Simplified Chinese.
constexpr std::array<TwoLetterLabels, 9> kTwoLetter = {{
    {"en", kEnglish},
    {"ja",
     {"メインウィンドウを表示", "Tarsk を終了", "最近の会話", "新しい会話", "選択ツールバー",
      "更新を確認"}},
    {"ko",
     {"메인 창 표시", "Tarsk 종료", "최근 대화", "새 대화", "선택 도구 모음", "업데이트 확인"}},
    {"fr",
     {"Afficher", "Quitter Tarsk", "Récent", "Nouvelle conversation", "Barre de sélection",
      "Vérifier les mises à jour"}},
    {"de",
     {"Anzeigen", "Tarsk beenden", "Zuletzt", "Neue Unterhaltung", "Auswahl-Toolbar",
      "Nach Updates suchen"}},
    {"es",
     {"Mostrar", "Salir de Tarsk", "Recientes", "Nueva conversación", "Barra de selección",
      "Buscar actualizaciones"}},
    {"ru",
     {"Показать", "Выйти из Tarsk", "Недавние", "Новый диалог", "Панель выделения",
      "Проверить обновления"}},
    {"hi", {"दिखाएं", "Tarsk छोड़ें", "हालिया", "नई बातचीत", "चयन टूलबार", "अपडेट जांचें"}},
    {"ar",
     {"عرض", "إنهاء Tarsk", "الأخيرة", "محادثة جديدة", "شريط التحديد", "التحقق من التحديثات"}},
}};

// Changes A to Z alone, whatever the locale; other bytes, including those of UTF-8 sequences, stay
// as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

platform::TrayMenuItem item(std::string id, std::string_view text, bool enabled = true) {
  platform::TrayMenuItem out;
  out.id = std::move(id);
  out.text = std::string(text);
  out.enabled = enabled;
  return out;
}

std::optional<platform::RgbaImage> menu_icon() {
  auto decoded = base::image::decode_image(tray_menu_icon_png());
  if (!decoded) return std::nullopt;
  auto rgba = base::image::to_rgba(std::move(*decoded));
  return platform::RgbaImage{std::move(rgba.pixels), rgba.info.width, rgba.info.height};
}

// Runs on the main loop when there is one. The tray and its icon are looked up here, at install
// time, because the icon may have gone since the menu was built; in that case the menu is dropped
// silently.
void install_tray_menu(const AppHandle& app, std::vector<platform::TrayMenuItem> menu) {
  if (app.tray == nullptr || !app.tray->has_icon(kTrayIconId)) return;
  if (auto set = app.tray->set_menu(kTrayIconId, std::move(menu)); !set) {
    base::log::warn(kTrayMenuTarget, "Failed to set tray menu: {}", set.error());
  }
}

void emit_to_windows(const AppHandle& app, std::string_view event, const Json& payload) {
  if (app.events) app.events->emit(event, payload);
}

bool main_window_exists(const AppHandle& app) {
  return app.windows != nullptr && app.windows->get_window(kMainWindowLabel) != nullptr;
}

// The tray's switch of the selection toolbar, on a worker.
void toggle_selection_toolbar_from_tray(const AppHandle& app) {
  // Returns nothing, so `return fail(...)` logs and leaves this void function in one statement.
  const auto fail = [](std::string_view error) {
    base::log::warn(kTrayMenuTarget, "Failed to toggle selection toolbar from tray: {}", error);
  };
  auto state = managed<AppState>(app);
  if (!state) return fail("the application state is not ready");
  auto settings = core::load_settings(state->db);
  if (!settings) return fail(settings.error().display());
  // Flips the value just loaded from the database, not the check mark shown in the menu, which may
  // be out of date.
  settings->selection_toolbar.enabled = !settings->selection_toolbar.enabled;
  // Validated before storing, so settings that fail leave the database, the toolbar and the
  // windows as they were.
  if (auto valid = core::validate_selection_toolbar_settings(settings->selection_toolbar); !valid) {
    return fail(valid.error().message());
  }
  if (auto stored = core::store_settings(state->db, *settings); !stored) {
    return fail(stored.error().display());
  }
  // These steps follow the successful store on purpose: the toolbar and the windows hear of a
  // value that is already saved, and the menu refresh reads the settings again to set its check
  // mark.
  resolve_settings_follow_ups(app).toolbar->apply_selection_toolbar_settings(*settings);
  emit_to_windows(app, kTraySelectionToolbarChangedEvent,
                  Json(settings->selection_toolbar.enabled));
  if (auto refreshed = refresh_tray_menu(app); !refreshed) fail(refreshed.error());
}

void spawn_on_workers(const AppHandle& app, std::function<void()> task) {
  // The task is passed as a copy, so it can still be called here when the pool refuses it. Without
  // a pool, or after a refusal, it runs on the calling thread, which then waits for it.
  if (app.workers == nullptr || !app.workers->spawn(task)) task();
}

// The menu syncs held, and whether one was asked for meanwhile.
struct TrayMenuSyncHold {
  // Guards both flags, so a sync asked for during a release is either noted before the release
  // reads the flags or started by its own caller.
  std::mutex mutex;
  bool held = false;
  bool wanted = false;
};

// True when the sync is left to the release.
bool left_to_release(const AppHandle& app) {
  // The holder is created by the first hold; until then there is nothing to wait for.
  auto hold = managed<TrayMenuSyncHold>(app);
  if (!hold) return false;
  std::lock_guard lock(hold->mutex);
  if (!hold->held) return false;
  hold->wanted = true;
  return true;
}

void start_tray_menu_sync(const AppHandle& app) {
  // The handle is captured by value because the task may run after the caller has returned.
  spawn_on_workers(app, [app] {
    if (auto refreshed = refresh_tray_menu(app); !refreshed) {
      base::log::warn(kTrayMenuTarget, "Failed to sync tray menu: {}", refreshed.error());
    }
  });
}

}  // namespace

// Case does not matter: "EN-gb" gives English and "zh-TW" Traditional Chinese, while "zh", "zh-CN"
// and an empty string give Simplified Chinese. The references returned point at constants of this
// file, so they stay valid for callers.
const TrayMenuLabels& tray_menu_labels(std::string_view language) {
  const std::string lower = ascii_lower(language);
  if (lower.size() == 2) {
    // Must loop by reference: the returned labels belong to the array element, and a copy would be
    // gone after the return.
    for (const auto& entry : kTwoLetter) {
      if (entry.code == lower) return entry.labels;
    }
    return kSimplifiedChinese;
  }
  if (lower.size() > 2) {
    if (lower.starts_with("en-")) return kEnglish;
    if (lower == "zh-tw") return kTraditionalChinese;
  }
  return kSimplifiedChinese;
}

// Counts code points rather than bytes, so a multi-byte character is never cut in half. A title of
// 40 is kept whole; one of 41 becomes its first 39 and the ellipsis, again 40. A title of white
// space alone gets the untitled label.
std::string tray_conversation_label(std::string_view title, const TrayMenuLabels& labels) {
  const std::string_view trimmed = base::unicode::trim_white_space(title);
  if (trimmed.empty()) return std::string(labels.untitled);
  if (base::unicode::count_code_points(trimmed) <= kTrayLabelChars) return std::string(trimmed);
  return std::string(base::unicode::first_code_points(trimmed, kTrayLabelChars - 1)) + "…";
}

std::vector<platform::TrayMenuItem> build_tray_menu(
    std::string_view language, const std::vector<RecentTrayConversation>& recent,
    bool selection_toolbar_enabled) {
  const TrayMenuLabels& labels = tray_menu_labels(language);
  std::vector<platform::TrayMenuItem> menu;
  platform::TrayMenuItem show = item("show", labels.show);
  show.icon = menu_icon();  // a plain item when the icon does not decode
  menu.push_back(std::move(show));
  // Without recent conversations both the separator and the heading are left out, so no empty
  // section appears.
  if (!recent.empty()) {
    menu.push_back(platform::TrayMenuItem::separator());
    // The heading is disabled, and its id has no branch in handle_tray_menu_event, so it does
    // nothing even if an event arrives.
    menu.push_back(item("recent_header", labels.recent, false));
    for (const RecentTrayConversation& conversation : recent) {
      menu.push_back(item(std::string(kConversationPrefix) + conversation.id,
                          tray_conversation_label(conversation.title, labels)));
    }
  }
  menu.push_back(platform::TrayMenuItem::separator());
  platform::TrayMenuItem toolbar = item("toggle_selection_toolbar", labels.selection_toolbar);
  toolbar.kind = platform::TrayMenuItemKind::Check;
  toolbar.checked = selection_toolbar_enabled;
  menu.push_back(std::move(toolbar));
  menu.push_back(item("open_github", "GitHub"));
  menu.push_back(item("check_update", labels.check_update));
  menu.push_back(platform::TrayMenuItem::separator());
  menu.push_back(item("quit", labels.quit));
  return menu;
}

// Success means that the menu was installed directly or queued on the main loop, not that the tray
// accepted it; a failure in set_menu is just logged. Calling this directly goes past a hold, which
// affects spawn_tray_menu_sync alone.
std::expected<void, std::string> refresh_tray_menu(const AppHandle& app) {
  auto state = managed<AppState>(app);
  if (!state) return std::unexpected(std::string("the application state is not ready"));
  auto settings = core::load_settings(state->db);
  if (!settings) return std::unexpected(settings.error().display());
  std::vector<RecentTrayConversation> recent;
  // The lambda gives TRY a function to return from, so a failed acquire ends up in `rows` instead
  // of leaving the refresh. It also ends the lease before the menu is built and posted.
  auto rows = [&]() -> core::Result<std::vector<core::Conversation>> {
    auto lease = TRY(state->db.acquire());
    return core::list_recent_conversations(*lease, kTrayRecentConversations);
  }();
  // Failing to list conversations is not fatal: the menu is still built, without the recent
  // section, so that entries such as "quit" stay up to date.
  if (rows) {
    for (const auto& conversation : *rows) recent.push_back({conversation.id, conversation.title});
  } else {
    base::log::warn(kTrayMenuTarget, "Failed to load recent conversations for tray: {}",
                    rows.error().display());
  }
  auto menu = build_tray_menu(settings->language, recent, settings->selection_toolbar.enabled);
  if (app.loop == nullptr) {
    install_tray_menu(app, std::move(menu));
    return {};
  }
  // The lambda is mutable so that the menu can be moved out of its capture instead of copied. The
  // captured handle keeps its own copy until the loop gets to it.
  if (!app.loop->post(
          [app, menu = std::move(menu)]() mutable { install_tray_menu(app, std::move(menu)); })) {
    return std::unexpected(std::string(kMainLoopStopped));
  }
  return {};
}

void spawn_tray_menu_sync(const AppHandle& app) {
  if (!left_to_release(app)) start_tray_menu_sync(app);
}

// Holds are not counted: after two holds a single release lets the syncs run again.
void hold_tray_menu_syncs(const AppHandle& app) {
  if (auto hold = managed_or_new<TrayMenuSyncHold>(app)) {
    std::lock_guard lock(hold->mutex);
    hold->held = true;
  }
}

void release_tray_menu_syncs(const AppHandle& app) {
  auto hold = managed<TrayMenuSyncHold>(app);
  if (!hold) return;
  bool wanted = false;
  {
    std::lock_guard lock(hold->mutex);
    // Both flags are cleared under one lock. Three syncs asked for during a hold set `wanted`
    // three times and lead to one sync here.
    wanted = std::exchange(hold->wanted, false);
    hold->held = false;
  }
  // Started after the lock is given up, since without a worker pool the sync runs right here,
  // database reads included.
  if (wanted) start_tray_menu_sync(app);
}

// Ids that match no branch are ignored.
void handle_tray_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "show") {
    restore_main_window(app);
  } else if (id == "quit") {
    // The flag is set before the exit is requested, so code that runs during the exit can already
    // see that the user asked to quit.
    if (auto state = managed<AppState>(app)) state->quit_requested.store(true);
    if (app.loop) app.loop->request_exit(0);
  } else if (id == "open_github") {
    if (auto opened = platform::open_url(kProjectPageUrl); !opened) {
      base::log::warn(kTrayMenuTarget, "Failed to open GitHub from tray: {}", opened.error());
    }
  } else if (id == "check_update") {
    // Asked before restore_main_window, so the answer describes the moment of the click. Without a
    // window there is nobody to hear the event below, so the action is parked as well.
    if (!main_window_exists(app)) {
      set_pending_tray_action(app, {PendingTrayAction::Kind::CheckUpdate, {}});
    }
    restore_main_window(app);
    emit_to_windows(app, kTrayCheckUpdateEvent, Json(nullptr));
  } else if (id == "toggle_selection_toolbar") {
    // Sent to a worker because the switch loads and stores settings in the database, which would
    // otherwise hold up the thread that delivers the click.
    spawn_on_workers(app, [app] { toggle_selection_toolbar_from_tray(app); });
  } else if (id.starts_with(kConversationPrefix) && id.size() > kConversationPrefix.size()) {
    const std::string conversation(id.substr(kConversationPrefix.size()));
    if (!main_window_exists(app)) {
      set_pending_tray_action(app, {PendingTrayAction::Kind::OpenConversation, conversation});
    }
    restore_main_window(app);
    emit_to_windows(app, kTrayOpenConversationEvent, Json(conversation));
  }
}

void set_pending_tray_action(const AppHandle& app, PendingTrayAction action) {
  if (auto state = managed<AppState>(app)) {
    // There is one slot, so a later action replaces an earlier one that has not been taken: after
    // clicks on conversations "1" and "2", "2" is what remains.
    state->pending_tray_action.with([&](auto& slot) { slot = std::move(action); });
  }
}

// Conversation "42" gives type "open_conversation" with conversation_id "42"; the update check
// carries its type alone. Readers must look at the type before expecting an id.
Json pending_tray_action_json(const PendingTrayAction& action) {
  Json out = Json::object();
  if (action.kind == PendingTrayAction::Kind::OpenConversation) {
    out["type"] = "open_conversation";
    out["conversation_id"] = action.conversation_id;
  } else {
    out["type"] = "check_update";
  }
  return out;
}

std::vector<CommandSpec> tray_menu_commands() {
  return {
      task_command("refresh_tray_menu",
                   [](CommandContext& ctx) -> CommandResult {
                     if (auto refreshed = refresh_tray_menu(ctx.app()); !refreshed) {
                       return std::unexpected(CommandError(refreshed.error()));
                     }
                     return CommandOutput();
                   }),
      sync_command("take_pending_tray_action",
                   [](CommandContext& ctx) -> CommandResult {
                     auto state = TRY(ctx.app_state());
                     // Taking the action also empties the slot, so it is delivered once; a second
                     // call finds nothing and returns an empty output.
                     auto taken = state->pending_tray_action.with(
                         [](auto& slot) { return std::exchange(slot, std::nullopt); });
                     if (!taken) return CommandOutput();
                     return pending_tray_action_json(*taken);
                   }),
  };
}

}  // namespace tarsk::app
