/*
 * Implements the toolbar's commands as thin handlers: each reads its arguments, calls the shared
 * controller or the settings store, and turns the outcome into JSON, bytes or an error text. State
 * reached through the controller is read and changed under its lock, and clipboard writes happen
 * after that lock is released. The search, copy and stop handlers also share the controller's
 * interaction_locked flag, which a failed search or copy lowers and a successful one leaves
 * raised. Two text helpers, one for the search address and one for the copied result, sit outside
 * the handlers so that they can be called on their own.
 */
#include "app/selection_toolbar/toolbar_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>

#include "app/selection_toolbar/app_filter.hpp"
#include "app/selection_toolbar/selection_controller.hpp"
#include "app/selection_toolbar/toolbar_log.hpp"
#include "app/selection_toolbar/toolbar_trigger.hpp"
#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/content_cleaning.hpp"
#include "core/types/settings/selection_toolbar_validation.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"

namespace tarsk::app {

namespace {

using Controller = SelectionToolbarController;

constexpr std::string_view kOwnWindowOnly =
    "Selection toolbar input is only available to its own window";
constexpr std::string_view kResultUnavailable =
    "The selection toolbar result is no longer available";
constexpr std::string_view kSelectedTextInactive = "The selected text is no longer active";
constexpr std::string_view kRequestInactive = "The selection toolbar request is no longer active";
constexpr std::string_view kNoClipboard = "the clipboard is not available";

// Looks the controller up by type among the registered state records; the handlers wrap the call
// in TRY, so a failed lookup ends the command with its error.
ArgResult<std::shared_ptr<Controller>> controller_of(CommandContext& ctx) {
  return ctx.state<Controller>("controller");
}

// Guards the two commands that hand out the selected text or screenshot, and the one that clears
// the capture error. Other windows get a fixed refusal, whichever selection they name.
ArgResult<void> own_window(CommandContext& ctx) {
  if (ctx.window_label() != kToolbarWindowLabel) {
    return std::unexpected(CommandError(std::string(kOwnWindowOnly)));
  }
  return {};
}

CommandResult failed(std::string text) { return std::unexpected(CommandError(std::move(text))); }

Json placement_json(core::ToolbarPlacement placement) {
  return Json(std::string(core::as_str(placement)));
}

// Loads the settings from the database at each call instead of keeping a copy, so a switch turned
// off in the store is honoured by the very next trigger or search. Both ways to fail, no
// application state and a failed load, are reduced to plain text for the caller to wrap.
std::expected<core::AppSettings, std::string> stored_settings(CommandContext& ctx) {
  auto state = ctx.app_state();
  if (!state) return std::unexpected(state.error().text);
  auto settings = core::load_settings((*state)->db);
  if (!settings) return std::unexpected(settings.error().display());
  return std::move(*settings);
}

// A clipboard write through the program's clipboard; its failure text.
std::optional<std::string> write_clipboard(const AppHandle& app, std::string text) {
  // An application without a clipboard is an ordinary failure with its own text, so the pointer is
  // tested before it is used.
  if (!app.clipboard) return std::string(kNoClipboard);
  auto written = app.clipboard->write_text(std::move(text));
  if (!written) return std::move(written).error();
  return std::nullopt;
}

// ---------------------------------------------------------------- monitoring

CommandResult retry_monitoring_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  auto status = controller->retry_monitoring();
  if (!status) return failed(std::move(status).error());
  return serialize_runtime_status(*status);
}

CommandResult trigger_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  auto settings = stored_settings(ctx);
  if (!settings) return failed(std::move(settings).error());
  // The cached selection stays: a second press acts on it again.
  auto cached = controller->recent_selection.with(
      [](const std::optional<RecentSelection>& slot) -> std::optional<SelectionObservation> {
        if (!slot) return std::nullopt;
        return slot->observation;
      });
  // An empty cache is passed on too and not refused here; the choice is made from the toolbar
  // settings and the cached selection together.
  auto chosen = selection_for_trigger(settings->selection_toolbar, cached);
  if (!chosen) return failed(std::move(chosen).error());
  if (auto shown = controller->reanchor_live_selection(*settings, std::move(*chosen)); !shown) {
    return failed(std::move(shown).error());
  }
  return Json(nullptr);
}

// ---------------------------------------------------------------- window

CommandResult frontend_ready_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  controller->report_frontend_ready();
  return Json(nullptr);
}

CommandResult set_pinned_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string selection_id = TRY(ctx.string("selectionId"));
  const bool pinned = TRY(ctx.boolean("pinned"));
  auto set = controller->set_pinned(selection_id, pinned);
  if (!set) return failed(std::move(set).error());
  // Answers with the value the controller returned, not with the argument.
  return Json(*set);
}

CommandResult prepare_overflow_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const double height = TRY(ctx.f64("overflowHeight"));
  auto side = controller->prepare_overflow(height);
  if (!side) return failed(std::move(side).error());
  return placement_json(*side);
}

// The names are the spellings the page may send. They also appear, in this order, in the error for
// an unknown surface.
base::json::ReadResult<ToolbarSurface> read_surface(const Json& value) {
  static constexpr std::array<std::string_view, 3> kNames = {"toolbar", "overflow", "result"};
  return base::json::read_enum<ToolbarSurface>(value, kNames);
}

CommandResult set_surface_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const ToolbarSurface requested = TRY(ctx.read("surface", read_surface));
  // The height may be left out or sent as null; both reach the controller as an empty optional.
  const std::optional<double> height = TRY(ctx.optional_f64("overflowHeight"));
  auto side = controller->present_toolbar_surface(requested, height);
  if (!side) return failed(std::move(side).error());
  // There are two layers to unwrap: the outer one tells failure from success, the inner one
  // whether the surface has a side at all. A surface without a side answers null, which is not an
  // error.
  if (!*side) return Json(nullptr);
  return placement_json(**side);
}

// ---------------------------------------------------------------- status

CommandResult get_runtime_status_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  return serialize_runtime_status(refresh_runtime_status(controller->state));
}

CommandResult get_snapshot_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  // The snapshot is a local value, so it is written out as text without touching the live state.
  // The writer's text is passed on as finished JSON and no Json tree is built.
  const ToolbarStateSnapshot snapshot = controller->selection_toolbar_snapshot();
  base::json::JsonTextWriter out;
  write_toolbar_snapshot(snapshot, out);
  return CommandOutput::json_text(out.take());
}

CommandResult get_input_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string selection_id = TRY(ctx.string("selectionId"));
  // Checked after the arguments are read, so a call with a missing selectionId gets the argument
  // error first, from any window.
  TRY(own_window(ctx));
  Json answer = Json::object();
  {
    // The lock spans the whole block because input points at data in the shared state. The text
    // and the sizes are copied into answer before the lock goes.
    auto lock = controller->state.lock();
    auto input = require_session_input(controller->state.state(), selection_id);
    if (!input) return failed(std::move(input).error());
    if (const auto* text = std::get_if<SelectionObservation>(*input)) {
      answer["kind"] = "text";
      // The image bytes have no such entry in the other branch: a screenshot answers with its size
      // alone, and read_image_command delivers the data.
      answer["text"] = text->text;
    } else {
      const auto& shot = std::get<ScreenshotInput>(**input);
      answer["kind"] = "screenshot";
      answer["width"] = shot.width;
      answer["height"] = shot.height;
    }
  }
  return answer;
}

CommandResult read_image_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string selection_id = TRY(ctx.string("selectionId"));
  TRY(own_window(ctx));
  // Declared outside the locked block so that this shared pointer outlives it. It keeps the image
  // alive even if the state takes another input right after the lock is released.
  std::shared_ptr<const std::string> png;
  {
    auto lock = controller->state.lock();
    auto input = require_session_input(controller->state.state(), selection_id);
    if (!input) return failed(std::move(input).error());
    const auto* shot = std::get_if<ScreenshotInput>(*input);
    // A text selection is a valid session input but has no image, hence an error of its own after
    // the session check has passed.
    if (!shot) return failed("The current input is not an image");
    png = shot->png;
  }
  // Copied once the lock is released: a large screenshot does not hold it.
  return CommandOutput::bytes(png ? *png : std::string());
}

CommandResult clear_capture_error_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  TRY(own_window(ctx));
  // Held to the end of the function, which covers the reset on the next line. Clearing an error
  // that is not set does nothing and still answers null.
  auto lock = controller->state.lock();
  controller->state.state().capture_error.reset();
  return Json(nullptr);
}

// A constant answer: no permission is asked for, and neither the controller nor the calling window
// is looked at.
CommandResult request_permission_command(CommandContext&) { return Json("not_required"); }

CommandResult open_permission_settings_command(CommandContext&) {
  return Json{{"kind", "permission_pane_opened"}};
}

// ---------------------------------------------------------------- actions

// A job of the blocking kind run where the command runs (a worker): its
// failure is answered as the command's error.
CommandResult blocking_job(const std::function<CommandResult()>& job) {
  try {
    // The exception is caught here and its message becomes the command's error. Exceptions not
    // derived from std::exception pass through.
    return job();
  } catch (const std::exception& error) {
    return failed(error.what());
  }
}

CommandResult resolve_app_icons_command(CommandContext& ctx) {
  (void)TRY(ctx.string_list("ids"));
  // The list was read just to refuse a missing or malformed argument; the answer is an empty
  // object whatever the ids are.
  return blocking_job([] { return CommandResult(Json::object()); });
}

CommandResult resolve_app_paths_command(CommandContext& ctx) {
  const std::vector<std::string> paths = TRY(ctx.string_list("paths"));
  // Capturing paths by reference is fine because blocking_job runs the lambda before it returns.
  return blocking_job([&] { return CommandResult(app_entries_json(resolve_app_entries(paths))); });
}

CommandResult close_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string reason = TRY(ctx.string("reason"));
  if (auto closed = controller->close_selection_toolbar(reason); !closed) {
    return failed(std::move(closed).error());
  }
  return Json(nullptr);
}

CommandResult copy_result_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string request_id = TRY(ctx.string("requestId"));
  std::optional<std::string> output;
  {
    auto lock = controller->state.lock();
    // Takes a copy of the output, so that cleaning the text and writing the clipboard, which may
    // be slow, run without the lock.
    output = toolbar_run_output(controller->state.state(), request_id);
  }
  if (!output) return failed(std::string(kResultUnavailable));
  // The clipboard gets the cleaned answer: for "Hello <think>still going" that is "Hello".
  if (auto failure = write_clipboard(ctx.app(), copyable_result_text(*output))) {
    return failed(std::move(*failure));
  }
  return Json(nullptr);
}

CommandResult search_selection_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string selection_id = TRY(ctx.string("selectionId"));
  // Raised after both arguments have been read. A TRY that returned later than this would bypass
  // refuse and leave the flag up.
  controller->interaction_locked = true;
  // Every failure from here on lowers the flag again.
  auto refuse = [&](std::string text) {
    controller->interaction_locked = false;
    return failed(std::move(text));
  };
  auto text = controller->selection_text_for(selection_id);
  // The selection is checked before the settings, so an outdated id is reported as such even when
  // the toolbar or the search tool is off.
  if (!text) return refuse(std::string(kSelectedTextInactive));
  auto settings = stored_settings(ctx);
  if (!settings) return refuse(std::move(settings).error());
  const auto& toolbar = settings->selection_toolbar;
  if (!toolbar.enabled) return refuse("Selection toolbar is disabled");
  // A list with no search tool ends like one whose search tool is off: the flag stays false and
  // the search is refused.
  bool search_enabled = false;
  for (const auto& tool : toolbar.tools) {
    // The tools are variants; get_if gives null for those that are not built-in actions, and the
    // test below skips them.
    const auto* action = std::get_if<core::SelectionToolbarTool::BuiltinAction>(&tool.value);
    if (action && action->builtin_key == core::BuiltinActionKey::Search && action->enabled) {
      search_enabled = true;
      break;
    }
  }
  if (!search_enabled) return refuse("The search tool is disabled");
  // The view points into settings, which lives to the end of the function. Validation therefore
  // sees the template without its outer white space, the same form the address is built from.
  const std::string_view url_template = base::unicode::trim_white_space(toolbar.search_url);
  if (!core::is_valid_search_url_template(url_template)) {
    return refuse("Selection toolbar search URL is invalid");
  }
  if (auto opened = platform::open_url(selection_search_url(url_template, *text)); !opened) {
    return refuse(std::move(opened).error());
  }
  // The flag is still raised here: a successful search does not lower it.
  return Json(nullptr);
}

CommandResult copy_selection_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string selection_id = TRY(ctx.string("selectionId"));
  // Follows the same rule as the search: raised after the arguments, lowered on each of the two
  // failures, left raised on success.
  controller->interaction_locked = true;
  auto text = controller->selection_text_for(selection_id);
  if (!text) {
    controller->interaction_locked = false;
    return failed(std::string(kSelectedTextInactive));
  }
  // The text goes out exactly as selected, with its outer white space; copyable_result_text is for
  // results and is not applied.
  if (auto failure = write_clipboard(ctx.app(), std::move(*text))) {
    controller->interaction_locked = false;
    return failed(std::move(*failure));
  }
  return Json(nullptr);
}

CommandResult stop_generation_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string request_id = TRY(ctx.string("requestId"));
  {
    auto lock = controller->state.lock();
    ToolbarState& s = controller->state.state();
    // All three must hold: there is a run, it is the one named, and it has not ended. A second
    // stop of the same run is refused because its status is Stopped by then.
    const bool running = s.run && s.run->request_id == request_id &&
                         (s.run->status == ToolbarRunStatus::Started ||
                          s.run->status == ToolbarRunStatus::Streaming);
    if (!running) return failed(std::string(kRequestInactive));
    // The check and these three steps share one lock, so the run cannot end or be replaced in
    // between. The status is changed before archiving, so that archive_toolbar_run meets the run
    // as Stopped.
    s.run->cancel->store(true);
    s.run->status = ToolbarRunStatus::Stopped;
    archive_toolbar_run(s, request_id);
  }
  // Reached for an accepted stop only; a refused one leaves the flag as it was.
  controller->interaction_locked = false;
  const ToolbarStateSnapshot snapshot = controller->selection_toolbar_snapshot();
  // The lock was released above, so the run may have been cleared since. Without it there is no
  // selection id for the event, and the command fails although the run was stopped.
  if (!snapshot.run) return failed(std::string(kRequestInactive));
  SelectionToolbarRunEvent stopped;
  stopped.kind = SelectionToolbarRunEvent::Kind::Stopped;
  stopped.request_id = request_id;
  // The event names the request and its selection but carries no output text.
  stopped.selection_id = snapshot.run->selection_id;
  (void)emit_toolbar_run_event(ctx.app().events, stopped);
  return Json(nullptr);
}

CommandResult set_translate_target_command(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::optional<std::string> language = TRY(ctx.optional_string("language"));
  // Works on the store and does not involve the controller: the whole settings are loaded, one
  // field is changed, and the whole is validated before it is written back. A refused language
  // leaves the stored one in place.
  auto settings = core::load_settings(state->db);
  if (!settings) return failed(settings.error().display());
  auto& target = settings->selection_toolbar.translate_target_language;
  // A missing, null, empty or blank language clears the target. Trimming serves this test alone,
  // so " ja " keeps its spaces in the store.
  if (language && !base::unicode::trim_white_space(*language).empty()) {
    target = *language;  // stored as given
  } else {
    target.reset();
  }
  if (auto valid = core::validate_selection_toolbar_settings(settings->selection_toolbar); !valid) {
    return failed(valid.error().message());
  }
  if (auto stored = core::store_settings(state->db, *settings); !stored) {
    return failed(stored.error().display());
  }
  return Json(nullptr);
}

CommandResult drag_ended_command(CommandContext& ctx) {
  auto controller = TRY(controller_of(ctx));
  const std::string selection_id = TRY(ctx.string("selectionId"));
  if (auto ended = controller->drag_ended(selection_id); !ended) {
    return failed(std::move(ended).error());
  }
  return Json(nullptr);
}

}  // namespace

// Encodes the text once, then walks the template and pastes the encoded form at each placeholder.
// The scan reads the template and not the growing address, so a "%s" inside the selected text is
// never taken for a placeholder; its percent sign is written as "%25" anyway.
std::string selection_search_url(std::string_view url_template, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Three bytes for one is the worst case, reached when each byte is escaped.
  encoded.reserve(text.size() * 3);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and the
  // shift below would index outside kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      // High half first, then the low half: 0xC3 gives "C" and "3", so "é", bytes C3 A9, becomes
      // "%C3%A9".
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  const std::string_view trimmed = base::unicode::trim_white_space(url_template);
  std::string url;
  for (std::size_t at = 0; at < trimmed.size();) {
    // At the last character compare sees one byte, which cannot equal "%s", so a lone trailing "%"
    // is copied. In "%%s" the first "%" is copied and the rest is replaced.
    if (trimmed.compare(at, 2, "%s") == 0) {
      url += encoded;
      at += 2;
    } else {
      url.push_back(trimmed[at++]);
    }
  }
  return url;
}

// Closed sections go first, so an opening tag still found afterwards is one without an end, as in
// a run copied while it streams. For "Hello <think>still going" the tag is found at 6, the
// character at 12 is ">", and "Hello " is kept and trimmed to "Hello".
std::string copyable_result_text(std::string_view output) {
  std::string text = core::strip_think_blocks(output);
  const std::size_t open = text.find("<think");
  // The next character tells the tag from a longer word: "<thinkingly>" has "i" there and stays.
  // The length test comes first, so a text that ends in "<think" is not read past its end and is
  // kept whole.
  if (open != std::string::npos && open + 6 < text.size() &&
      (text[open + 6] == '>' || text[open + 6] == ' ')) {
    std::string_view kept(text.data(), open);
    // Goes backwards one character at a time. The inner loop steps over continuation bytes, those
    // of the form 10xxxxxx, to the lead byte: U+3000 is E3 80 80, so it moves back two bytes
    // before decoding. An empty remainder ends the loop, and the result is then empty.
    while (!kept.empty()) {
      // Trailing white space, Unicode's included.
      std::size_t start = kept.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) --start;
      auto decoded = base::unicode::decode_utf8(kept, start);
      if (!base::unicode::is_white_space(decoded.code_point)) break;
      kept = kept.substr(0, start);
    }
    // kept is a view into the local text, so it must be copied before the function returns.
    return std::string(kept);
  }
  return text;
}

// The strings are the names by which the page and the tests call the commands, so renaming one
// here breaks its callers. A handler that is not listed cannot be reached, since the handlers are
// private to this source.
std::vector<CommandSpec> selection_toolbar_commands() {
  return {
      task_command("selection_toolbar_retry_monitoring", retry_monitoring_command),
      task_command("selection_toolbar_trigger", trigger_command),
      task_command("selection_toolbar_frontend_ready", frontend_ready_command),
      task_command("selection_toolbar_set_pinned", set_pinned_command),
      task_command("selection_toolbar_prepare_overflow", prepare_overflow_command),
      task_command("selection_toolbar_set_surface", set_surface_command),
      task_command("selection_toolbar_get_runtime_status", get_runtime_status_command),
      task_command("selection_toolbar_get_snapshot", get_snapshot_command),
      task_command("selection_toolbar_get_input", get_input_command),
      task_command("selection_toolbar_read_image", read_image_command),
      task_command("selection_toolbar_clear_capture_error", clear_capture_error_command),
      task_command("selection_toolbar_request_permission", request_permission_command),
      task_command("selection_toolbar_open_permission_settings", open_permission_settings_command),
      task_command("selection_toolbar_resolve_app_icons", resolve_app_icons_command),
      task_command("selection_toolbar_resolve_app_paths", resolve_app_paths_command),
      task_command("selection_toolbar_close", close_command),
      task_command("selection_toolbar_copy_result", copy_result_command),
      task_command("selection_toolbar_search_selection", search_selection_command),
      task_command("selection_toolbar_copy_selection", copy_selection_command),
      task_command("selection_toolbar_stop_generation", stop_generation_command),
      task_command("selection_toolbar_set_translate_target", set_translate_target_command),
      task_command("selection_toolbar_drag_ended", drag_ended_command),
  };
}

}  // namespace tarsk::app
