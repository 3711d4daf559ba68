/*
 * Converts an agent's capability object between JSON and plain structs, using one constexpr table
 * per struct for reading and a hand-written function for writing. The top-level table passes each
 * nested object to that object's own table, and a failure there is contained as a default value. A
 * member added to a struct therefore needs an entry in its table and a line in the writer, or it
 * is lost in one direction.
 */
#include "acp-client/schema/agent_capabilities.hpp"

#include <nlohmann/json.hpp>

#include "base/json/record_table.hpp"

namespace tarsk::acp::schema {
namespace {

using json::member;
using json::nested;

// The nested tables stand before `kCapabilitiesTable` because it takes them by reference as
// template arguments, which also requires them to have static storage.
constexpr auto kPromptTable = json::record_table<PromptCapabilities>(
    "PromptCapabilities",
    {
        member<&PromptCapabilities::image, lenient_bool>({"image"}),
        member<&PromptCapabilities::audio, lenient_bool>({"audio"}),
        member<&PromptCapabilities::embedded_context, lenient_bool>({"embeddedContext"}),
        member<&PromptCapabilities::meta, lenient_object>({"_meta"}),
    },
    false);

constexpr auto kMcpTable = json::record_table<McpCapabilities>(
    "McpCapabilities",
    {
        member<&McpCapabilities::http, lenient_bool>({"http"}),
        member<&McpCapabilities::sse, lenient_bool>({"sse"}),
        member<&McpCapabilities::meta, lenient_object>({"_meta"}),
    },
    false);

// These are objects and not booleans, so an empty {} still means the ability is offered. `delete_`
// has its underscore because `delete` is a C++ keyword; the wire name has none.
constexpr auto kSessionTable = json::record_table<SessionCapabilities>(
    "SessionCapabilities",
    {
        member<&SessionCapabilities::list, lenient_object>({"list"}),
        member<&SessionCapabilities::delete_, lenient_object>({"delete"}),
        member<&SessionCapabilities::additional_directories, lenient_object>(
            {"additionalDirectories"}),
        member<&SessionCapabilities::system_prompt, lenient_object>({"systemPrompt"}),
        member<&SessionCapabilities::resume, lenient_object>({"resume"}),
        member<&SessionCapabilities::close, lenient_object>({"close"}),
        member<&SessionCapabilities::meta, lenient_object>({"_meta"}),
    },
    false);

constexpr auto kAuthTable = json::record_table<AgentAuthCapabilities>(
    "AgentAuthCapabilities",
    {
        member<&AgentAuthCapabilities::logout, lenient_object>({"logout"}),
        member<&AgentAuthCapabilities::meta, lenient_object>({"_meta"}),
    },
    false);

// A nested capability object: read through its table, or its default when
// it is not an object (or fails, which the lenient members never do).
template <auto Member, const auto& Table>
ReadResult<void> read_nested_or_default(AgentCapabilities& record, const Json& value) {
  auto read = Table.read(value);
  // Assigns a whole value in both cases, so no partly read struct is left behind. `decltype` of a
  // `.*` expression is a reference type, which has to be stripped before a default can be built.
  record.*Member = read ? std::move(*read) : std::remove_reference_t<decltype(record.*Member)>{};
  // Success is reported even after a failed read, which keeps one bad group from spoiling the
  // rest: with {"loadSession":true,"promptCapabilities":"yes"}, `load_session` is still true and
  // the prompt flags are false.
  return {};
}

constexpr auto kCapabilitiesTable = json::record_table<AgentCapabilities>(
    "AgentCapabilities",
    {
        member<&AgentCapabilities::load_session, lenient_bool>({"loadSession"}),
        {{"promptCapabilities"},
         &read_nested_or_default<&AgentCapabilities::prompt_capabilities, kPromptTable>},
        {{"mcpCapabilities"},
         &read_nested_or_default<&AgentCapabilities::mcp_capabilities, kMcpTable>},
        {{"sessionCapabilities"},
         &read_nested_or_default<&AgentCapabilities::session_capabilities, kSessionTable>},
        {{"auth"}, &read_nested_or_default<&AgentCapabilities::auth, kAuthTable>},
        member<&AgentCapabilities::meta, lenient_object>({"_meta"}),
    },
    false);

}  // namespace

// Callers get no error to handle: a value that is not an object gives the same result as an agent
// that declares nothing.
AgentCapabilities read_agent_capabilities(const Json& value) {
  auto read = kCapabilitiesTable.read(value);
  return read ? std::move(*read) : AgentCapabilities{};
}

// A default record gives {"loadSession":false}, plus the prompt and MCP objects with their flags
// false, and empty objects for the session and auth groups.
Json agent_capabilities_json(const AgentCapabilities& c) {
  Json out = Json::object();
  out["loadSession"] = c.load_session;
  Json prompt = Json::object();
  prompt["image"] = c.prompt_capabilities.image;
  prompt["audio"] = c.prompt_capabilities.audio;
  prompt["embeddedContext"] = c.prompt_capabilities.embedded_context;
  put_optional(prompt, "_meta", c.prompt_capabilities.meta);
  // Each group is completed before it is moved into `out`; the local is not to be used after that.
  out["promptCapabilities"] = std::move(prompt);
  Json mcp = Json::object();
  mcp["http"] = c.mcp_capabilities.http;
  mcp["sse"] = c.mcp_capabilities.sse;
  put_optional(mcp, "_meta", c.mcp_capabilities.meta);
  out["mcpCapabilities"] = std::move(mcp);
  const auto& s = c.session_capabilities;
  Json session = Json::object();
  put_optional(session, "list", s.list);
  put_optional(session, "delete", s.delete_);
  put_optional(session, "additionalDirectories", s.additional_directories);
  put_optional(session, "systemPrompt", s.system_prompt);
  put_optional(session, "resume", s.resume);
  put_optional(session, "close", s.close);
  put_optional(session, "_meta", s.meta);
  out["sessionCapabilities"] = std::move(session);
  Json auth = Json::object();
  put_optional(auth, "logout", c.auth.logout);
  put_optional(auth, "_meta", c.auth.meta);
  out["auth"] = std::move(auth);
  put_optional(out, "_meta", c.meta);
  return out;
}

}  // namespace tarsk::acp::schema
