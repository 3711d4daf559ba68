#pragma once

// The tray icon's menu and what its items do.
//
// Items, top to bottom: "show" (with the program's small icon), then, when
// there are recent conversations, a separator, the disabled "recent_header"
// and one "conversation:{id}" item each (5 at most, the last updated first,
// archived ones never); a separator, the check item
// "toggle_selection_toolbar", "open_github", "check_update", a separator and
// "quit". Labels come in eleven languages, chosen from the `language`
// setting; titles are trimmed and cut to 40 characters ("…" ends a cut one).
//
// A chosen item that needs the interface while the main window does not
// exist (it was released to the tray) is also kept as the pending tray
// action, which the re-created interface takes with
// `take_pending_tray_action`. The menu is replaced as a whole, on the main
// loop; a refresh reads the database on the caller's thread and hands the
// rest to the loop without waiting. Warnings go to the target
// `tarsk_lib::tray`.

#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr std::string_view kTrayOpenConversationEvent = "tray-open-conversation";
inline constexpr std::string_view kTrayCheckUpdateEvent = "tray-check-update";
inline constexpr std::string_view kTraySelectionToolbarChangedEvent =
    "tray-selection-toolbar-changed";
inline constexpr std::size_t kTrayRecentConversations = 5;

struct RecentTrayConversation {
  std::string id;
  std::string title;
};

struct TrayMenuLabels {
  std::string_view show, quit, recent, untitled, selection_toolbar, check_update;
};

// The labels of the language a `language` setting chooses: after ASCII
// lower-casing, a two-byte value names English, Japanese, Korean, French,
// German, Spanish, Russian, Hindi or Arabic ("en", "ja", …, other two-byte
// values Simplified Chinese); a longer one beginning "en-" English, exactly
// "zh-tw" Traditional Chinese, anything else Simplified Chinese.
const TrayMenuLabels& tray_menu_labels(std::string_view language);

// A conversation's item label: the title trimmed, the untitled label when
// nothing is left, at most 40 characters (39 and "…").
std::string tray_conversation_label(std::string_view title, const TrayMenuLabels& labels);

std::vector<platform::TrayMenuItem> build_tray_menu(
    std::string_view language, const std::vector<RecentTrayConversation>& recent,
    bool selection_toolbar_enabled);

// Rebuilds the menu from the stored settings and the recent conversations
// and hands it to the main loop; an error text when the settings cannot be
// read or the loop takes no more tasks. A missing tray icon is no error.
std::expected<void, std::string> refresh_tray_menu(const AppHandle& app);
// `refresh_tray_menu` on the worker pool, its failure logged ("Failed to
// sync tray menu: {}"); returns at once.
void spawn_tray_menu_sync(const AppHandle& app);
// From `hold_tray_menu_syncs` to `release_tray_menu_syncs` (start-up, up to
// its first answer), the syncs asked for are gathered into one, started by
// the release: its reads of the settings and the recent conversations do not
// take the database from set-up and the first command.
void hold_tray_menu_syncs(const AppHandle& app);
void release_tray_menu_syncs(const AppHandle& app);

// The tray's menu handler (main loop).
void handle_tray_menu_event(const AppHandle& app, std::string_view id);

// Replaces the pending action; `take` answers and empties it.
void set_pending_tray_action(const AppHandle& app, PendingTrayAction action);
Json pending_tray_action_json(const PendingTrayAction& action);

// refresh_tray_menu, take_pending_tray_action.
std::vector<CommandSpec> tray_menu_commands();

}  // namespace tarsk::app
