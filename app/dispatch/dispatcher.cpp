/*
 * Takes a call from the interface to its command and brings the answer back. The handler that
 * `make_invoke_handler` builds sends task and thread commands straight to `start_command` and
 * posts the rest to the main loop, where `Dispatcher::dispatch` looks the name up. `start_command`
 * picks the thread for `run_command`, which wraps the invocation in a `CommandContext`, checks its
 * arguments, calls the command's handler and turns a result, error or exception into an answer for
 * the responder. The table has to be filled first and to outlive the tasks under way, since they
 * refer to its rows.
 */
#include "app/dispatch/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <unordered_map>

#include "app/dispatch/command_suggestions.hpp"
#include "app/dispatch/readiness_gate.hpp"
#include "app/state/app_state.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/text_hash.hpp"
#include "base/unicode.hpp"
#include "platform/bridge.hpp"
#include "platform/event_sink.hpp"
#include "platform/main_loop.hpp"
#include "platform/task_threads.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {

namespace {

constexpr std::string_view kTarget = "tarsk_lib";
constexpr std::string_view kChannelPrefix = "channel:";
constexpr std::size_t kMaxChannelId = 128;

// The length counts the id without its prefix: 128 characters pass, 129 do not, and a bare
// "channel:" fails as an empty id.
bool valid_channel_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxChannelId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// ':' is outside the set, so no row of the table can bear a "plugin:" name; `dispatch` and
// `find_task` skip the lookup for those.
bool valid_command_name(std::string_view name) {
  if (name.size() < 8 || name.size() > 46) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, whatever the locale; other bytes must be equal as they are.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A null `sink` is no error here: the channel is still made, and its `send` then drops every
// message. The id is copied out of `value`, so the channel may outlive the arguments it was read
// from.
base::json::ReadResult<Channel> read_channel(const Json& value, platform::EventSink* sink) {
  if (!value.is_string()) return std::unexpected(base::json::invalid_type(value, "a channel"));
  const auto& text = value.get_ref<const std::string&>();
  std::string_view view(text);
  if (!view.starts_with(kChannelPrefix) || !valid_channel_id(view.substr(kChannelPrefix.size()))) {
    return std::unexpected(base::json::invalid_value(value, "a channel \"channel:<id>\""));
  }
  return Channel(sink, std::string(view.substr(kChannelPrefix.size())));
}

}  // namespace

// ---------------------------------------------------------------- output

CommandOutput::CommandOutput() : body_("null") {}

// The value is written out as text at once, so a later change to it does not reach the answer.
CommandOutput::CommandOutput(const Json& value) : body_(base::json::compact(value)) {}

CommandOutput CommandOutput::bytes(std::string body) {
  CommandOutput out;
  out.body_ = std::move(body);
  out.bytes_ = true;
  return out;
}

// The text becomes the body unparsed; the caller answers for its being valid JSON.
CommandOutput CommandOutput::json_text(std::string text) {
  CommandOutput out;
  out.body_ = std::move(text);
  return out;
}

// ---------------------------------------------------------------- texts

CommandError CommandError::json(const Json& value, std::string text) {
  // Both forms are kept, but `run_command` sends `json_text` when it is set, so `text` then does
  // not reach the caller.
  CommandError error(std::move(text));
  error.json_text = base::json::compact(value);
  return error;
}

CommandError missing_key_error(std::string_view command, std::string_view key) {
  return CommandError(
      fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                  command, command, key));
}

CommandError invalid_arg_error(std::string_view command, std::string_view key,
                               std::string_view message) {
  return CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

CommandError bytes_payload_error(std::string_view command, std::string_view key) {
  return CommandError(fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC "
      "call used a bytes payload",
      key, command, command, key));
}

// For a fault of the arguments as a whole, where no single key can be named.
CommandError arguments_error(std::string_view command, std::string_view message) {
  return CommandError(fmt::format("invalid args for command `{}`: {}", command, message));
}

CommandError state_not_registered_error(std::string_view command, std::string_view param) {
  return CommandError(
      fmt::format("state `{}` of command `{}` is not registered with the shell", param, command));
}

// ---------------------------------------------------------------- channel

std::string Channel::event_name() const { return std::string(kChannelPrefix) + id_; }

void Channel::send(const Json& message) const {
  if (sink_) sink_->emit(event_name(), message);
}

// ---------------------------------------------------------------- context

CommandContext::CommandContext(std::string command, const Json* args, const std::string* bytes,
                               const AppHandle& app, std::string window_label,
                               const std::vector<std::pair<std::string, std::string>>* headers)
    : command_(std::move(command)),
      args_(args),
      bytes_(bytes),
      app_(app),
      window_label_(std::move(window_label)),
      headers_(headers) {}

// Keeps pointers into `invocation` (payload and headers), so the context must not outlive it.
// Exactly one of `bytes_` and `text_` is set, and `args_` stays null, which is what makes the
// readers below parse the text when they first need it.
CommandContext::CommandContext(const platform::Invocation& invocation, const AppHandle& app)
    : command_(invocation.command),
      args_(nullptr),
      bytes_(invocation.bytes_payload ? &invocation.payload : nullptr),
      text_(invocation.bytes_payload ? nullptr : &invocation.payload),
      app_(app),
      window_label_(invocation.window_label),
      headers_(&invocation.headers),
      responder_(invocation.responder) {}

namespace {

// A handler's success as the answer its invocation is sent.
platform::InvokeAnswer output_answer(CommandOutput output) {
  if (output.is_bytes()) return platform::InvokeAnswer::bytes(std::move(output).body());
  return platform::InvokeAnswer::json(std::move(output).body());
}

}  // namespace

// False when there is no responder, as in a context built from ready arguments. Answering here
// does not end the command: the handler still returns a result, and `start_command` passes that to
// the same responder.
bool CommandContext::answer_now(CommandOutput output) {
  if (!responder_) return false;
  return responder_->answer(output_answer(std::move(output)));
}

// The first header that matches wins when a name occurs twice.
std::optional<std::string> CommandContext::header(std::string_view name) const {
  if (!headers_) return std::nullopt;
  for (const auto& [key, value] : *headers_) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

bool CommandContext::is_null(const Json& value) { return value.is_null(); }

ArgResult<std::shared_ptr<AppState>> CommandContext::app_state() const {
  return state<AppState>("state");
}

// Parses at most once: the first call leaves either `parsed_` or `parse_error_` set, and later
// calls return at the guard. It does nothing when the arguments came ready-made or as bytes, so
// callers may call it without checking for those first.
void CommandContext::parse_text() const {
  if (args_ || !text_ || parsed_ || parse_error_) return;
  std::string_view text = *text_;
  // `all_of` is true for an empty range, so an empty payload counts as blank too and reads as an
  // object without keys.
  bool blank = std::all_of(text.begin(), text.end(),
                           [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (blank) {
    parsed_ = std::make_shared<const Json>(Json::object());
  } else if (auto plain = base::json::parse_plain_object(text)) {
    // The usual arguments, read without the full parser: the same value.
    parsed_ = std::make_shared<const Json>(std::move(*plain));
  } else if (auto parsed = base::json::parse(text)) {
    parsed_ = std::make_shared<const Json>(std::move(*parsed));
  } else {
    parse_error_ = std::move(parsed.error().message);
  }
}

// Lets a bytes payload through, because a handler may want the raw bytes; reading a key from one
// fails later, in `member`. Text has to parse to an object: a payload of `[1]` parses, yet is
// refused here before the handler could take it for an object with no keys.
ArgResult<void> CommandContext::check_arguments() const {
  if (bytes_ || args_) return {};
  parse_text();
  if (parse_error_) return std::unexpected(arguments_error(command_, *parse_error_));
  if (parsed_ && !parsed_->is_object()) {
    return std::unexpected(arguments_error(
        command_, base::json::invalid_type(*parsed_, "a JSON object of arguments").message));
  }
  return {};
}

// For commands without parameters. No arguments and an empty object both pass; otherwise the error
// names the first key the object yields, not all of them.
ArgResult<void> CommandContext::refuse_arguments() const {
  if (bytes_) return std::unexpected(bytes_payload_error(command_, "arguments"));
  const Json* args = args_;
  if (!args && text_) {
    parse_text();
    if (parse_error_) return std::unexpected(arguments_error(command_, *parse_error_));
    args = parsed_.get();
  }
  if (args && args->is_object() && !args->empty()) {
    return std::unexpected(invalid_arg_error(
        command_, args->begin().key(), fmt::format("command {} takes no arguments", command_)));
  }
  return {};
}

// Keeps three outcomes apart: an error when the payload cannot be read by key, a null pointer when
// the key is absent, and a pointer to the value, which may itself be a JSON null. The pointer
// leads into the parsed arguments without a copy, so it is good only as long as they are.
ArgResult<const Json*> CommandContext::member(std::string_view key) const {
  if (bytes_) return std::unexpected(bytes_payload_error(command_, key));
  const Json* args = args_;
  if (!args && text_) {
    parse_text();
    if (parse_error_) return std::unexpected(invalid_arg_error(command_, key, *parse_error_));
    args = parsed_.get();
  }
  if (!args || !args->is_object()) return static_cast<const Json*>(nullptr);
  auto found = args->find(key);
  if (found == args->end()) return static_cast<const Json*>(nullptr);
  return &*found;
}

// The typed readers from here on differ only in the base::json function they hand to `read` or
// `read_optional`; rules on type and range belong in that function, so that they hold for both
// forms.
ArgResult<std::string> CommandContext::string(std::string_view key) const {
  return read(key, base::json::read_string);
}
ArgResult<std::optional<std::string>> CommandContext::optional_string(std::string_view key) const {
  return read_optional(key, base::json::read_string);
}
ArgResult<bool> CommandContext::boolean(std::string_view key) const {
  return read(key, base::json::read_bool);
}
ArgResult<std::optional<bool>> CommandContext::optional_boolean(std::string_view key) const {
  return read_optional(key, base::json::read_bool);
}
ArgResult<std::int32_t> CommandContext::i32(std::string_view key) const {
  return read(key, base::json::read_i32);
}
ArgResult<std::optional<std::int32_t>> CommandContext::optional_i32(std::string_view key) const {
  return read_optional(key, base::json::read_i32);
}
ArgResult<std::int64_t> CommandContext::i64(std::string_view key) const {
  return read(key, base::json::read_i64);
}
ArgResult<std::optional<std::int64_t>> CommandContext::optional_i64(std::string_view key) const {
  return read_optional(key, base::json::read_i64);
}
ArgResult<std::uint32_t> CommandContext::u32(std::string_view key) const {
  return read(key, base::json::read_u32);
}
ArgResult<std::optional<std::uint32_t>> CommandContext::optional_u32(std::string_view key) const {
  return read_optional(key, base::json::read_u32);
}
ArgResult<std::uint64_t> CommandContext::u64(std::string_view key) const {
  return read(key, base::json::read_u64);
}
ArgResult<std::optional<std::uint64_t>> CommandContext::optional_u64(std::string_view key) const {
  return read_optional(key, base::json::read_u64);
}
ArgResult<float> CommandContext::f32(std::string_view key) const {
  return read(key, base::json::read_f32);
}
ArgResult<std::optional<float>> CommandContext::optional_f32(std::string_view key) const {
  return read_optional(key, base::json::read_f32);
}
ArgResult<double> CommandContext::f64(std::string_view key) const {
  return read(key, base::json::read_f64);
}
ArgResult<std::optional<double>> CommandContext::optional_f64(std::string_view key) const {
  return read_optional(key, base::json::read_f64);
}
ArgResult<std::vector<std::string>> CommandContext::string_list(std::string_view key) const {
  return read(key, base::json::read_string_list);
}
ArgResult<std::optional<std::vector<std::string>>> CommandContext::optional_string_list(
    std::string_view key) const {
  return read_optional(key, base::json::read_string_list);
}

ArgResult<Json> CommandContext::value(std::string_view key) const {
  return read(
      key, [](const Json& v) -> base::json::ReadResult<Json> { return base::json::read_any(v); });
}

ArgResult<std::optional<Json>> CommandContext::optional_value(std::string_view key) const {
  return read_optional(
      key, [](const Json& v) -> base::json::ReadResult<Json> { return base::json::read_any(v); });
}

ArgResult<Channel> CommandContext::channel(std::string_view key) const {
  // The lambda captures the sink's pointer rather than the context, so the channel it makes does
  // not depend on the context's life.
  auto* sink = app_.events;
  return read(key, [sink](const Json& v) { return read_channel(v, sink); });
}

ArgResult<std::optional<Channel>> CommandContext::optional_channel(std::string_view key) const {
  auto* sink = app_.events;
  return read_optional(key, [sink](const Json& v) { return read_channel(v, sink); });
}

// ---------------------------------------------------------------- table

struct CommandTable::Rows {
  // The transparent hash and comparison let `find` look up a `string_view` without building a
  // string. The map also keeps each element in place when it grows or is moved, and pointers from
  // `CommandTable::find` rely on that; a container that relocates its elements would leave them
  // dangling.
  std::unordered_map<std::string, CommandSpec, base::TextHash, std::equal_to<>> by_name;
};

CommandTable::CommandTable() : rows_(std::make_unique<Rows>()) {}
// Defaulted here and not in the class, because destroying the `unique_ptr` needs `Rows` to be
// complete.
CommandTable::~CommandTable() = default;
CommandTable::CommandTable(CommandTable&&) noexcept = default;
CommandTable& CommandTable::operator=(CommandTable&&) noexcept = default;

// Every check comes before the insertion, so a refused spec leaves the table as it was, and on a
// duplicate name the earlier command stays.
std::expected<void, std::string> CommandTable::add(CommandSpec spec) {
  if (!valid_command_name(spec.name)) {
    return std::unexpected(
        fmt::format("command name `{}` is not a snake_case name of 8 to 46 characters", spec.name));
  }
  if (!spec.handler) return std::unexpected(fmt::format("command `{}` has no handler", spec.name));
  if (rows_->by_name.contains(spec.name)) {
    return std::unexpected(fmt::format("command `{}` is registered twice", spec.name));
  }
  // The key is copied out before `spec` is moved, so it does not depend on the order in which the
  // map builds key and value.
  std::string name = spec.name;
  rows_->by_name.emplace(std::move(name), std::move(spec));
  return {};
}

// Stops at the first refusal: specs before it stay registered, those after it are not tried.
std::expected<void, std::string> CommandTable::add_all(std::vector<CommandSpec> specs) {
  for (auto& spec : specs) {
    auto added = add(std::move(spec));
    if (!added) return added;
  }
  return {};
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto found = rows_->by_name.find(name);
  return found == rows_->by_name.end() ? nullptr : &found->second;
}

// Sorted because the map's own order is unspecified and may change as it grows.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_->by_name.size());
  for (const auto& [name, spec] : rows_->by_name) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t CommandTable::size() const { return rows_->by_name.size(); }

// ---------------------------------------------------------------- running

namespace {

// Answers of this size or more are followed by returning free heap memory
// to the system.
constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;

// An error text that quotes what it was given (an id that names nothing, a
// value of the wrong type) would send a large argument back whole: it is cut
// at a character boundary and says how long it was.
platform::InvokeAnswer error_answer(std::string text) {
  // A text of exactly the limit goes out whole. The total is taken before the cut, since `resize`
  // loses it, and the note comes on top of the limit, so the answer may be a little longer than
  // `kMaxErrorTextBytes`.
  if (text.size() > kMaxErrorTextBytes) {
    const std::size_t total = text.size();
    text.resize(base::unicode::cut_utf8(text, kMaxErrorTextBytes).size());
    text += fmt::format("… (cut: {} bytes in all)", total);
  }
  return platform::InvokeAnswer::error(std::move(text));
}

}  // namespace

// Exceptions of the handler end here as error answers, so none reaches the worker or the main loop
// and the caller still hears back. The context lives on this stack frame: a handler must not keep
// a reference to it for later work.
platform::InvokeAnswer run_command(const CommandSpec& spec, const platform::Invocation& invocation,
                                   const AppHandle& app) {
  using platform::InvokeAnswer;
  try {
    CommandContext ctx(invocation, app);
    // Checked before the handler runs, so malformed arguments are reported even by a command that
    // reads none of them.
    if (auto checked = ctx.check_arguments(); !checked)
      return error_answer(std::move(checked.error().text));
    auto result = spec.handler(ctx);
    // A structured error is sent whole; cutting it as `error_answer` cuts plain text could leave
    // invalid JSON.
    if (!result && result.error().json_text) {
      return InvokeAnswer::error_json(std::move(*result.error().json_text));
    }
    if (!result) return error_answer(std::move(result.error().text));
    return output_answer(std::move(*result));
  } catch (const std::exception& error) {
    base::log::error(kTarget, "command {} threw: {}", spec.name, error.what());
    return error_answer(
        fmt::format("Command {} failed with an internal error: {}", spec.name, error.what()));
  } catch (...) {
    base::log::error(kTarget, "command {} threw an unknown exception", spec.name);
    return InvokeAnswer::error(fmt::format("Command {} failed with an internal error", spec.name));
  }
}

// A Sync command runs on the calling thread before this returns, and so does every other command
// when there are no workers. The rest run as a task that holds `spec` by reference, hence the
// table's rows must stay until it ends; `app` is copied, but the services it points to must live
// as long.
void start_command(const CommandSpec& spec, platform::Invocation invocation, const AppHandle& app) {
  // Kept apart because `invocation` is moved away below, while a failed spawn still has to be
  // answered.
  auto responder = invocation.responder;
  if (spec.mode == CommandMode::Sync || app.workers == nullptr) {
    auto answer = run_command(spec, invocation, app);
    if (responder) responder->answer(std::move(answer));
    if (spec.releases_memory_after_answer) base::release_free_memory();
    return;
  }
  // The invocation moves into the task; its argument object is parsed there,
  // off the main loop.
  auto shared = std::make_shared<platform::Invocation>(std::move(invocation));
  // The invocation sits behind a `shared_ptr` because `std::function` needs a closure it can copy.
  std::function<void()> task = [&spec, shared, app] {
    auto answer = run_command(spec, *shared, app);
    // Measured before the answer is moved into the responder. One MiB (1,048,576 bytes) already
    // counts as large.
    const bool large = answer.body.size() >= kLargeAnswerBytes;
    if (shared->responder) shared->responder->answer(std::move(answer));
    // What a large answer or large work took (rows, records, text) is free
    // again but would stay with this worker's heap: give it back, the
    // caller answered already.
    if (large || spec.releases_memory_after_answer) base::release_free_memory();
  };
  // A Thread command falls back to the worker pool when the handle has no task threads.
  const bool own_thread = spec.mode == CommandMode::Thread && app.threads != nullptr;
  // A task command read by a worker that runs the bridge's loop while
  // another is free to take the loop over runs on the worker that read it.
  if (!own_thread && platform::run_here_once_the_loop_moves(task)) return;
  const bool spawned =
      own_thread ? app.threads->spawn(std::move(task)) : app.workers->spawn(std::move(task));
  // A task that was not accepted will never run, so its caller would wait for ever without this
  // answer.
  if (!spawned && responder) {
    responder->answer(platform::InvokeAnswer::error("the program is shutting down"));
  }
}

Dispatcher::Dispatcher(const CommandTable& table, AppHandle app,
                       std::vector<std::string> other_names)
    : table_(table), app_(app), other_names_(std::move(other_names)) {}

// False means no such command; the caller has then been answered already, if it has a responder.
// True means only that the command was started: its answer may come later, from another thread.
bool Dispatcher::dispatch(platform::Invocation invocation) const {
  const CommandSpec* spec = nullptr;
  if (!std::string_view(invocation.command).starts_with("plugin:")) {
    spec = table_.find(invocation.command);
  }
  if (!spec) {
    if (invocation.responder) {
      // The list of names is copied and sorted only for an unknown command, so known ones do not
      // pay for it.
      std::vector<std::string> names = table_.names();
      names.insert(names.end(), other_names_.begin(), other_names_.end());
      invocation.responder->answer(platform::InvokeAnswer::not_found(
          command_not_found_text(invocation.command, invocation.command, names)));
    }
    return false;
  }
  start_command(*spec, std::move(invocation), app_);
  return true;
}

// Null does not mean the name is unknown: Sync commands, plugin names and all commands of a handle
// without workers give null too. `make_invoke_handler` then takes the way through the main loop,
// where `dispatch` looks again.
const CommandSpec* Dispatcher::find_task(std::string_view name) const {
  if (app_.workers == nullptr || name.starts_with("plugin:")) return nullptr;
  const CommandSpec* spec = table_.find(name);
  return spec != nullptr && spec->mode != CommandMode::Sync ? spec : nullptr;
}

// The handler holds `loop` and `dispatcher` by reference, so both must outlive it and its copies.
// `filter` is asked only about invocations that go through the loop, whereas `watch` sees task
// commands as well, on the thread that handed the invocation on.
platform::InvokeHandler make_invoke_handler(platform::MainLoop& loop, const Dispatcher& dispatcher,
                                            InvokeFilter filter,
                                            std::shared_ptr<ReadinessGate> readiness,
                                            InvocationWatch watch) {
  // Shared so that copies of the handler and the posted closures use one filter object; null
  // stands for no filter.
  std::shared_ptr<const InvokeFilter> taken_first;
  if (filter) taken_first = std::make_shared<const InvokeFilter>(std::move(filter));
  platform::InvokeHandler hand_on = [&loop, &dispatcher, taken_first,
                                     watch = std::move(watch)](platform::Invocation invocation) {
    if (watch) watch(invocation);
    if (const CommandSpec* spec = dispatcher.find_task(invocation.command)) {
      // Task commands do not pass through `loop.post`, whose refusal turns the others away, so the
      // stopped loop has to be checked here.
      if (loop.stopped()) {
        if (invocation.responder) {
          invocation.responder->answer(
              platform::InvokeAnswer::error("the program is shutting down"));
        }
        return;
      }
      start_command(*spec, std::move(invocation), dispatcher.app());
      return;
    }
    auto shared = std::make_shared<platform::Invocation>(std::move(invocation));
    bool posted = loop.post([&dispatcher, taken_first, shared] {
      // A filter that returns true has taken the invocation over, its answer included; `dispatch`
      // is then skipped.
      if (taken_first && (*taken_first)(*shared, dispatcher.app())) return;
      dispatcher.dispatch(std::move(*shared));
    });
    // `*shared` may be read here only when posting failed: once posted, the closure may already be
    // moving it away on the loop's thread.
    if (!posted && shared->responder) {
      shared->responder->answer(platform::InvokeAnswer::error("the program is shutting down"));
    }
  };
  // With a gate, the invocation goes to it together with `hand_on`, and the gate decides when to
  // hand it on, so `watch` is not called before that either.
  if (!readiness) return hand_on;
  return [readiness = std::move(readiness), hand_on](platform::Invocation invocation) {
    readiness->pass(std::move(invocation), hand_on);
  };
}

}  // namespace tarsk::app
