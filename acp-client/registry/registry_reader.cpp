// The two readings of a registry document (registry_file.hpp).

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <array>

#include "acp-client/registry/registry_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_table.hpp"

namespace tarsk::acp {
namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::nested;
using json::ReadResult;

constexpr std::array<std::string_view, 3> kRegistrySourceNames = {"builtin", "cache", "live"};

// ---- The strict reading ---------------------------------------------------

}  // namespace

ReadResult<std::map<std::string, std::string>> read_string_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, std::string> env;
  for (const auto& [name, item] : value.items()) {
    if (!item.is_string()) return std::unexpected(json::invalid_type(item, "a string"));
    env.insert_or_assign(name, item.get<std::string>());
  }
  return env;
}

namespace {

ReadResult<std::optional<RegistrySource>> strict_source(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kRegistrySourceNames.size(); ++i)
    if (kRegistrySourceNames[i] == text) return static_cast<RegistrySource>(i);
  return std::unexpected(json::unknown_variant(text, kRegistrySourceNames));
}

constexpr auto kPackageDistTable = json::record_table<PackageDist>(
    "PackageDist",
    {
        member<&PackageDist::package, json::read_string>({"package", true}),
        member<&PackageDist::args, json::read_string_list>({"args"}),
        member<&PackageDist::env, read_string_map>({"env"}),
    },
    false);

constexpr auto kBinaryDistTable = json::record_table<BinaryDist>(
    "BinaryDist",
    {
        member<&BinaryDist::archive, json::read_optional_string>({"archive"}),
        member<&BinaryDist::cmd, json::read_string>({"cmd", true}),
        member<&BinaryDist::args, json::read_string_list>({"args"}),
        member<&BinaryDist::env, read_string_map>({"env"}),
        member<&BinaryDist::sha256, json::read_optional_string>({"sha256"}),
    },
    false);

// Platform key to entry; a key given twice keeps the later entry.
ReadResult<std::optional<std::map<std::string, BinaryDist>>> strict_binary(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, BinaryDist> binary;
  for (const auto& [platform, item] : value.items()) {
    auto entry = kBinaryDistTable.read(item);
    if (!entry) return std::unexpected(std::move(entry).error());
    binary.insert_or_assign(platform, std::move(*entry));
  }
  return binary;
}

constexpr auto kDistributionTable = json::record_table<RegistryDistribution>(
    "RegistryDistribution",
    {
        nested<&RegistryDistribution::npx, kPackageDistTable>({"npx"}),
        nested<&RegistryDistribution::uvx, kPackageDistTable>({"uvx"}),
        member<&RegistryDistribution::binary, strict_binary>({"binary"}),
    },
    false);

constexpr auto kRegistryAgentTable = json::record_table<RegistryAgent>(
    "RegistryAgent",
    {
        member<&RegistryAgent::id, json::read_string>({"id", true}),
        member<&RegistryAgent::name, json::read_string>({"name", true}),
        member<&RegistryAgent::version, json::read_optional_string>({"version"}),
        member<&RegistryAgent::description, json::read_optional_string>({"description"}),
        member<&RegistryAgent::repository, json::read_optional_string>({"repository"}),
        member<&RegistryAgent::website, json::read_optional_string>({"website"}),
        member<&RegistryAgent::icon, json::read_optional_string>({"icon"}),
        member<&RegistryAgent::license, json::read_optional_string>({"license"}),
        nested<&RegistryAgent::distribution, kDistributionTable>({"distribution"}),
        member<&RegistryAgent::quarantine_reason, json::read_optional_string>({"quarantineReason"}),
    },
    false);

ReadResult<std::vector<RegistryAgent>> strict_agents(const Json& value) {
  return json::read_list(value, [](const Json& item) { return kRegistryAgentTable.read(item); });
}

constexpr auto kRegistryFileTable = json::record_table<RegistryFile>(
    "RegistryFile",
    {
        member<&RegistryFile::version, json::read_string>({"version", true}),
        member<&RegistryFile::agents, strict_agents>({"agents", true}),
        member<&RegistryFile::source, strict_source>({"source"}),
        member<&RegistryFile::fetched_at, json::read_optional_string>({"fetchedAt"}),
    },
    false);

// ---- The lenient reading --------------------------------------------------

// " at line L, column C" of a byte offset (lines counted at "\n", columns
// in bytes, both from 1).
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {}, column {}", line, offset - line_start + 1);
}

// The parser names the line and column of a syntax error, but not of a number
// too large for a double ("number overflow parsing '1e400'"). This walks the
// refused text once more to learn where it stopped: the byte count read, the
// last byte of the offending token.
class StopFinder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    stopped_at = position;
    return false;
  }

  std::size_t stopped_at = 0;
};

// The parser's message, with the position added where it names none.
std::string refusal_text(std::string_view text, std::string message) {
  if (message.find(" line ") != std::string::npos || message == "recursion limit exceeded")
    return message;
  StopFinder finder;
  try {
    Json::sax_parse(text.begin(), text.end(), &finder);
  } catch (const Json::exception&) {
    return message;
  }
  return message + position_text(text, finder.stopped_at > 0 ? finder.stopped_at - 1 : 0);
}

// Where the members of the top-level object of a text start. Only called on
// a text the parser accepted, so it skips values without checking them.
class TopLevelScan {
 public:
  explicit TopLevelScan(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skip_space();
    value_ = pos_;
    if (pos_ >= text_.size() || text_[pos_] != '{') return;
    ++pos_;
    skip_space();
    while (pos_ < text_.size() && text_[pos_] == '"') {
      Member member{pos_, 0};
      skip_string();
      skip_space();
      ++pos_;  // ':'
      skip_space();
      member.value = pos_;
      members_.push_back(member);
      skip_value();
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        skip_space();
      }
    }
    close_ = pos_;
  }

  struct Member {
    std::size_t key;
    std::size_t value;
  };

  std::size_t value() const { return value_; }
  const std::vector<Member>& members() const { return members_; }
  std::size_t close() const { return close_; }

  std::string at(std::size_t offset) const { return position_text(text_, offset); }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  void skip_string() {
    ++pos_;  // the opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  void skip_value() {
    if (pos_ >= text_.size()) return;
    if (text_[pos_] == '"') {
      skip_string();
      return;
    }
    if (text_[pos_] == '{' || text_[pos_] == '[') {
      int depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          skip_string();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++pos_;
        if (depth == 0) return;
      }
      return;
    }
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
           text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != '\n' && text_[pos_] != '\r')
      ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t value_ = 0;
  std::size_t close_ = 0;
  std::vector<Member> members_;
};

std::optional<std::string> loose_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> loose_args(const Json& object) {
  std::vector<std::string> args;
  auto it = object.find("args");
  if (it == object.end() || !it->is_array()) return args;
  for (const auto& item : *it)
    if (item.is_string()) args.push_back(item.get<std::string>());
  return args;
}

std::map<std::string, std::string> loose_env(const Json& object) {
  std::map<std::string, std::string> env;
  auto it = object.find("env");
  if (it == object.end() || !it->is_object()) return env;
  for (const auto& [name, value] : it->items())
    if (value.is_string()) env.insert_or_assign(name, value.get<std::string>());
  return env;
}

std::optional<PackageDist> loose_package(const Json& distribution, std::string_view key) {
  auto it = distribution.find(key);
  if (it == distribution.end() || !it->is_object()) return std::nullopt;
  auto package = loose_text(*it, "package");
  if (!package) return std::nullopt;
  return PackageDist{std::move(*package), loose_args(*it), loose_env(*it)};
}

std::optional<std::map<std::string, BinaryDist>> loose_binary(const Json& distribution) {
  auto it = distribution.find("binary");
  if (it == distribution.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, BinaryDist> binary;
  for (const auto& [platform, item] : it->items()) {
    if (!item.is_object()) continue;
    auto cmd = loose_text(item, "cmd");
    if (!cmd) continue;
    binary.insert_or_assign(
        platform, BinaryDist{loose_text(item, "archive"), std::move(*cmd), loose_args(item),
                             loose_env(item), loose_text(item, "sha256")});
  }
  if (binary.empty()) return std::nullopt;
  return binary;
}

// One element of `agents`, with repeated keys already merged (last value).
std::optional<RegistryAgent> loose_agent(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = loose_text(element, "id");
  if (!id || id->empty()) return std::nullopt;
  RegistryAgent agent;
  agent.id = std::move(*id);
  agent.name = loose_text(element, "name").value_or(agent.id);
  agent.version = loose_text(element, "version");
  agent.description = loose_text(element, "description");
  agent.repository = loose_text(element, "repository");
  agent.website = loose_text(element, "website");
  agent.icon = loose_text(element, "icon");
  agent.license = loose_text(element, "license");
  if (auto it = element.find("distribution"); it != element.end()) {
    RegistryDistribution distribution;
    if (it->is_object()) {
      distribution.npx = loose_package(*it, "npx");
      distribution.uvx = loose_package(*it, "uvx");
      distribution.binary = loose_binary(*it);
    }
    agent.distribution = std::move(distribution);
  }
  return agent;
}

std::expected<RegistryFile, std::string> read_lenient(std::string_view text, const Json& document) {
  const TopLevelScan scan(text);
  if (!document.is_object())
    return std::unexpected(json::invalid_type(document, "struct RawFile").message +
                           scan.at(scan.value()));
  std::optional<std::string> version;
  const Json* agents = nullptr;
  std::size_t index = 0;
  for (const auto& [key, value] : document.items()) {
    const auto& place = scan.members()[index++];
    if (key == "version") {
      if (version) return std::unexpected(json::duplicate_field(key).message + scan.at(place.key));
      if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "a string").message +
                               scan.at(place.value));
      version = value.get<std::string>();
    } else if (key == "agents") {
      if (agents) return std::unexpected(json::duplicate_field(key).message + scan.at(place.key));
      if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a sequence").message +
                               scan.at(place.value));
      agents = &value;
    }
  }
  if (!version)
    return std::unexpected(json::missing_field("version").message + scan.at(scan.close()));
  if (!agents)
    return std::unexpected(json::missing_field("agents").message + scan.at(scan.close()));

  RegistryFile file;
  file.version = std::move(*version);
  for (const auto& element : *agents)
    if (auto agent = loose_agent(json::read_any(element))) file.agents.push_back(std::move(*agent));
  return file;
}

}  // namespace

std::expected<RegistryFile, std::string> parse_registry_snapshot(std::string_view text,
                                                                 RegistrySource source) {
  // Both readings see the same value; a text the parser refuses is refused by
  // both, with the parser's message and where it stopped.
  auto document = json::parse(text);
  if (!document) return std::unexpected(refusal_text(text, std::move(document).error().message));
  auto file = kRegistryFileTable.read(*document);
  if (!file) {
    auto lenient = read_lenient(text, *document);
    if (!lenient) return std::unexpected(std::move(lenient).error());
    file = std::move(*lenient);
  }
  for (auto& agent : file->agents) agent.quarantine_reason = official_quarantine_reason(agent.id);
  file->source = source;
  return std::move(*file);
}

}  // namespace tarsk::acp
