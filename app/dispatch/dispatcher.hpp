#pragma once

// Commands: how a handler is declared, how it reads its arguments, and the
// dispatcher that starts it.
//
// A handler is a function of one `CommandContext&` returning a
// `CommandResult`: a JSON value (or a byte body), or an error whose text the
// interface receives as a JSON string.
//
//   CommandResult get_thing(CommandContext& ctx) {
//     auto state = TRY(ctx.app_state());                      // AppState
//     auto id = TRY(ctx.string("conversationId"));            // required
//     auto limit = TRY(ctx.optional_u32("limit"));            // null = absent
//     auto row = TRY(core::load_thing(*state->db.acquire(), id));  // CoreError converts
//     return thing_json(row);                                 // ordered_json converts
//   }
//
//   std::vector<CommandSpec> thing_commands() {
//     return {task_command("get_thing", get_thing)};
//   }
//
// and the area's list is joined into the program's table at the composition
// root, app/startup/command_table.cpp.
//
// Argument accessors read the member of the argument object under its
// camelCase key and produce the exact texts of the interface:
//   missing required key:
//     invalid args `{key}` for command `{command}`: command {command} missing required key {key}
//   wrong JSON type or shape:
//     invalid args `{key}` for command `{command}`: {reader's message}
//   byte payload:
//     invalid args `{key}` for command `{command}`: command {command} expected a value for key
//     {key} but the IPC call used a bytes payload
// Optional accessors treat a missing key and null alike; members under other
// keys are ignored.
//
// Before any handler runs, the payload itself is checked: it must be blank
// (standing for {}) or a JSON object, whatever the command reads:
//   not JSON:
//     invalid args for command `{command}`: {parser's message}
//   JSON, but not an object:
//     invalid args for command `{command}`: invalid type: {found}, expected a JSON object
//     of arguments
//
// Modes: a task command runs on the worker pool, off the main loop; a
// synchronous command runs on the main loop thread inside the dispatch call
// and must not wait on the worker pool, the database or the network; a
// thread command runs on a thread of its own (`AppHandle::threads`), for a
// command that may wait long for a lock or an outside program: it never
// takes one of the pool's few workers while it waits, so the commands that
// would end its wait (a cancel, an answer) still find one.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/state/managed_state.hpp"
#include "base/json/error.hpp"
#include "base/result.hpp"
#include "core/error.hpp"
#include "platform/invocation.hpp"

namespace tarsk::app {

struct AppState;
class ReadinessGate;

using Json = nlohmann::ordered_json;

// A failure answered to the interface: its display text, sent as a JSON
// string; or, for the few commands whose failures are objects, a JSON value
// sent as it is (`text` then holds a plain description for logs and tests).
struct CommandError {
  std::string text;
  std::optional<std::string> json_text;  // compact JSON, sent in place of `text`

  CommandError(std::string text_) : text(std::move(text_)) {}
  CommandError(const char* text_) : text(text_) {}
  CommandError(const core::CoreError& error) : text(error.display()) {}
  // A failure answered as this JSON value.
  static CommandError json(const Json& value, std::string text);
  bool operator==(const CommandError&) const = default;
};

// A success: JSON text, or a byte body passed on unchanged.
class CommandOutput {
 public:
  CommandOutput();  // null
  CommandOutput(const Json& value);
  static CommandOutput bytes(std::string body);
  // Already-encoded JSON text (not checked).
  static CommandOutput json_text(std::string text);

  bool is_bytes() const { return bytes_; }
  // JSON text, or the bytes.
  const std::string& body() const& { return body_; }
  std::string body() && { return std::move(body_); }

 private:
  std::string body_;
  bool bytes_ = false;
};

using CommandResult = std::expected<CommandOutput, CommandError>;

template <typename T>
using ArgResult = std::expected<T, CommandError>;

// The texts of a parameter that cannot be extracted.
CommandError missing_key_error(std::string_view command, std::string_view key);
CommandError invalid_arg_error(std::string_view command, std::string_view key,
                               std::string_view message);
CommandError bytes_payload_error(std::string_view command, std::string_view key);
// The payload as a whole is not an argument object.
CommandError arguments_error(std::string_view command, std::string_view message);
CommandError state_not_registered_error(std::string_view command, std::string_view param);

// A channel argument: the interface passes the string "channel:<id>" with an
// id it picked; each message sent on the channel reaches the interface as the
// event named "channel:<id>" with the message as payload.
class Channel {
 public:
  Channel(platform::EventSink* sink, std::string id) : sink_(sink), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // "channel:<id>"
  std::string event_name() const;
  // Sends one message; dropped when the program has no event sink.
  void send(const Json& message) const;

 private:
  platform::EventSink* sink_;
  std::string id_;
};

// What one invocation gives its handler.
class CommandContext {
 public:
  // `args`: the parsed argument object (null for a byte payload or when the
  // payload was not an object); `bytes`: the byte body, when that is the
  // payload.
  CommandContext(std::string command, const Json* args, const std::string* bytes,
                 const AppHandle& app, std::string window_label = "main",
                 const std::vector<std::pair<std::string, std::string>>* headers = nullptr);
  // For an invocation: its JSON text is parsed by `check_arguments` or the
  // first argument read (blank text stands for {}); text that is not JSON
  // fails the first argument read with the parser's message. The invocation
  // must outlive the context.
  CommandContext(const platform::Invocation& invocation, const AppHandle& app);

  // Parses the payload and refuses one that is neither blank nor a JSON
  // object (the texts above). A byte payload passes. `run_command` calls it
  // before the handler.
  ArgResult<void> check_arguments() const;

  const std::string& command() const { return command_; }
  const AppHandle& app() const { return app_; }
  // Label of the window that sent the invocation.
  const std::string& window_label() const { return window_label_; }
  // A request header (name compared without case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // The byte body when the payload is one.
  const std::string* bytes_body() const { return bytes_; }

  // Sends `output` as the command's answer now, before the handler returns
  // (what the handler returns afterwards goes nowhere): for a command whose
  // work goes on past its answer, such as a restore that restarts the
  // program. False when there is no one to answer (a context made without
  // an invocation) or the command has answered already.
  bool answer_now(CommandOutput output);

  // ---- state records registered with the shell
  template <typename T>
  ArgResult<std::shared_ptr<T>> state(std::string_view param = "state") const {
    std::shared_ptr<T> value = app_.states ? app_.states->template get<T>() : nullptr;
    if (!value) return std::unexpected(state_not_registered_error(command_, param));
    return value;
  }
  // `state<AppState>("state")`.
  ArgResult<std::shared_ptr<AppState>> app_state() const;

  // ---- arguments
  // For a command that takes none: any member refused, "invalid args
  // `{key}` for command `{command}`: command {command} takes no arguments"
  // (the first one); a byte payload likewise, as `bytes_payload_error`
  // words it for the key "arguments".
  ArgResult<void> refuse_arguments() const;
  // The member under `key`: null pointer when absent. An error only for a
  // byte payload.
  ArgResult<const Json*> member(std::string_view key) const;

  // Reads a required argument with any reader of base/json/read.hpp (or one
  // of the same shape: `ReadResult<T>(const Json&)`).
  template <typename Read>
  auto read(std::string_view key, Read&& reader) const
      -> ArgResult<typename std::invoke_result_t<Read, const Json&>::value_type> {
    auto found = member(key);
    if (!found) return std::unexpected(std::move(found).error());
    if (*found == nullptr) return std::unexpected(missing_key_error(command_, key));
    auto value = std::forward<Read>(reader)(**found);
    if (!value) return std::unexpected(invalid_arg_error(command_, key, value.error().message));
    return std::move(*value);
  }
  // The same for an optional argument: absent and null give no value.
  template <typename Read>
  auto read_optional(std::string_view key, Read&& reader) const
      -> ArgResult<std::optional<typename std::invoke_result_t<Read, const Json&>::value_type>> {
    auto found = member(key);
    if (!found) return std::unexpected(std::move(found).error());
    if (*found == nullptr || is_null(**found)) return std::nullopt;
    auto value = std::forward<Read>(reader)(**found);
    if (!value) return std::unexpected(invalid_arg_error(command_, key, value.error().message));
    return std::optional(std::move(*value));
  }

  ArgResult<std::string> string(std::string_view key) const;
  ArgResult<std::optional<std::string>> optional_string(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  ArgResult<std::optional<bool>> optional_boolean(std::string_view key) const;
  ArgResult<std::int32_t> i32(std::string_view key) const;
  ArgResult<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
  ArgResult<std::int64_t> i64(std::string_view key) const;
  ArgResult<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  ArgResult<std::uint32_t> u32(std::string_view key) const;
  ArgResult<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  ArgResult<std::uint64_t> u64(std::string_view key) const;
  ArgResult<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  ArgResult<float> f32(std::string_view key) const;
  ArgResult<std::optional<float>> optional_f32(std::string_view key) const;
  ArgResult<double> f64(std::string_view key) const;
  ArgResult<std::optional<double>> optional_f64(std::string_view key) const;
  ArgResult<std::vector<std::string>> string_list(std::string_view key) const;
  ArgResult<std::optional<std::vector<std::string>>> optional_string_list(
      std::string_view key) const;
  // Any JSON value, repeated object keys merged (null is a value here).
  ArgResult<Json> value(std::string_view key) const;
  // Any JSON value; absent and null give no value.
  ArgResult<std::optional<Json>> optional_value(std::string_view key) const;
  // A channel argument ("channel:<id>").
  ArgResult<Channel> channel(std::string_view key) const;
  ArgResult<std::optional<Channel>> optional_channel(std::string_view key) const;

 private:
  static bool is_null(const Json& value);
  // Parses the invocation's text once (no-op for other payloads).
  void parse_text() const;

  std::string command_;
  const Json* args_;
  const std::string* bytes_;
  const std::string* text_ = nullptr;           // JSON text not parsed yet
  mutable std::shared_ptr<const Json> parsed_;  // parsed from text_
  mutable std::optional<std::string> parse_error_;
  AppHandle app_;
  std::string window_label_;
  const std::vector<std::pair<std::string, std::string>>* headers_;
  std::shared_ptr<platform::Responder> responder_;
};

using CommandHandler = std::function<CommandResult(CommandContext& ctx)>;

enum class CommandMode { Task, Sync, Thread };

struct CommandSpec {
  std::string name;
  CommandMode mode = CommandMode::Task;
  CommandHandler handler;
  // Large work (an import, a large file read): once its answer is sent,
  // the allocator's free pages go back to the system
  // (base::release_free_memory), so that the caller does not wait for it.
  bool releases_memory_after_answer = false;
};

inline CommandSpec task_command(std::string name, CommandHandler handler) {
  return {std::move(name), CommandMode::Task, std::move(handler)};
}
// A task command whose work is large: see releases_memory_after_answer.
inline CommandSpec large_task_command(std::string name, CommandHandler handler) {
  return {std::move(name), CommandMode::Task, std::move(handler), true};
}
inline CommandSpec sync_command(std::string name, CommandHandler handler) {
  return {std::move(name), CommandMode::Sync, std::move(handler)};
}
inline CommandSpec thread_command(std::string name, CommandHandler handler) {
  return {std::move(name), CommandMode::Thread, std::move(handler)};
}

// The fixed table of commands. Names are snake_case (lower-case ASCII
// letters, digits, underscores), 8 to 46 characters, unique; lookup is an
// exact byte match that allocates nothing.
class CommandTable {
 public:
  CommandTable();
  ~CommandTable();
  CommandTable(CommandTable&&) noexcept;
  CommandTable& operator=(CommandTable&&) noexcept;

  // Refuses a malformed name, a missing handler or a name already present
  // (the first registration stays), with a text naming the command.
  std::expected<void, std::string> add(CommandSpec spec);
  // Adds each in order; stops at the first refusal.
  std::expected<void, std::string> add_all(std::vector<CommandSpec> specs);

  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted
  std::size_t size() const;

 private:
  struct Rows;
  std::unique_ptr<Rows> rows_;
};

// Starts commands. Runs on the main loop thread; never waits for a task.
class Dispatcher {
 public:
  // The table must outlive the dispatcher. Task commands go to
  // `app.workers`; when it is null they run inline (tests). `other_names`
  // are the commands the shell answers before the dispatcher (its plugins'
  // "plugin:{plugin}|{command}"): offered beside the table's when a name is
  // not found.
  Dispatcher(const CommandTable& table, AppHandle app, std::vector<std::string> other_names = {});

  // Looks the name up and starts the command. An unknown name (or a name
  // beginning "plugin:", which belongs to the shell and never reaches the
  // table) is answered "Command {name} not found", followed by the nearest
  // registered names (command_suggestions.hpp), and gives false. A
  // synchronous command has answered before this returns; a task command
  // answers from its worker. A handler that throws is answered with an
  // error text and logged.
  bool dispatch(platform::Invocation invocation) const;

  // The table's task or thread command of that name when task commands go
  // to a worker pool, else null. Only reads the table: safe on any thread.
  const CommandSpec* find_task(std::string_view name) const;

  const AppHandle& app() const { return app_; }

 private:
  const CommandTable& table_;
  AppHandle app_;
  std::vector<std::string> other_names_;
};

// The longest error text answered; a longer one is cut to it (followed by
// "… (cut: {n} bytes in all)").
inline constexpr std::size_t kMaxErrorTextBytes = 16 * 1024;

// Runs one command to its answer on the calling thread: extraction, handler,
// encoding. Exposed for the dispatcher's tests and the benchmark.
platform::InvokeAnswer run_command(const CommandSpec& spec, const platform::Invocation& invocation,
                                   const AppHandle& app);

// Starts a command that has been looked up: a synchronous one (any one when
// `app.workers` is null) runs here and has answered on return; a task
// command goes to the worker pool and answers from there, a thread command
// to a thread of its own (the worker pool when `app.threads` is null); either
// is answered "the program is shutting down" when no more tasks are taken.
void start_command(const CommandSpec& spec, platform::Invocation invocation, const AppHandle& app);

// Sees, on the main loop, each invocation that is not a task command of the
// table, before the dispatcher does: returns true when it took the
// invocation (and answers it), false to pass it on. The shell's own
// "plugin:" commands (never names of the table) are taken here.
using InvokeFilter = std::function<bool(platform::Invocation& invocation, const AppHandle& app)>;

// Sees every invocation on the bridge's thread before it is handed on, task
// commands included (it may wrap the responder, to learn of the answer).
using InvocationWatch = std::function<void(platform::Invocation& invocation)>;

// The bridge's invoke handler, called on the bridge's thread. A task
// command of the table goes from there straight to the worker pool, where it
// would have gone from the main loop (one hand-off between threads less, and
// the main loop is not woken for it); every other invocation is posted to the
// main loop, where `filter` (when given) and then `dispatcher` start it. Once
// the loop has stopped, invocations are answered with an error at once.
// With a `readiness` gate, every invocation first passes it (waiting while
// set-up runs); `watch` (when given) then sees it, whatever its kind.
platform::InvokeHandler make_invoke_handler(platform::MainLoop& loop, const Dispatcher& dispatcher,
                                            InvokeFilter filter = {},
                                            std::shared_ptr<ReadinessGate> readiness = nullptr,
                                            InvocationWatch watch = {});

}  // namespace tarsk::app
