// The reader of the external-agent registry document (downloaded, cached or
// built in), and the launch plans made from what it reads.
//
// Whatever the input: a snapshot or an error that names where it stopped (a
// line and column; the nesting limit has none). A snapshot carries the source
// it was read for and the official quarantine reason of each id; its compact
// and indented JSON read back strictly as the same snapshot. Every entry
// plans without failing: quarantined exactly when the list names it, an
// installer plan names the package spec it runs, and its approval token is
// accepted once for the same plan.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acp-client/registry/installer_approval.hpp"
#include "acp-client/registry/launch_plan.hpp"
#include "acp-client/registry/registry_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::acp_registry_target {
namespace {

using namespace tarsk;
using acp::RegistrySource;

// Program lookups see no PATH and no home folder, so planning looks only at
// the fixed system folders.
bool quiet_environment() {
  ::setenv("PATH", "", 1);
  ::unsetenv("HOME");
  return true;
}

void check_plan(const acp::RegistryAgent& agent) {
  const auto plan = acp::plan_registry_launch(agent);
  FUZZ_CHECK((plan.outcome == acp::PlanOutcome::Quarantined) ==
             agent.quarantine_reason.has_value());
  FUZZ_CHECK(plan.catalog_version == agent.version);
  if (plan.outcome == acp::PlanOutcome::InstallRequired) {
    const auto& dist = *agent.distribution;
    const auto& package = plan.installer_kind == "npx" ? dist.npx->package : dist.uvx->package;
    FUZZ_CHECK(plan.installer_spec == package);
    FUZZ_CHECK(plan.command == *plan.installer_kind);
    FUZZ_CHECK(base::json::parse(acp::installer_plan_canonical_text(plan, agent.id)).has_value());
    const std::string token = acp::issue_installer_approval(plan, agent.id);
    FUZZ_CHECK(acp::check_installer_approval(agent.id, plan, token).has_value());
    FUZZ_CHECK(!acp::check_installer_approval(agent.id, plan, token).has_value());
  }
  if (agent.distribution && agent.distribution->npx) {
    const std::string& spec = agent.distribution->npx->package;
    if (auto split = acp::split_package_version(spec)) {
      FUZZ_CHECK(std::string(split->first) + "@" + std::string(split->second) == spec);
      FUZZ_CHECK(acp::is_exact_semver(split->second));
    }
  }
  if (agent.distribution && agent.distribution->uvx) {
    const std::string& spec = agent.distribution->uvx->package;
    if (auto version = acp::uvx_exact_version(spec)) {
      FUZZ_CHECK(spec.ends_with(*version));
      FUZZ_CHECK(acp::is_exact_semver(*version));
    }
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(acp_registry)(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = quiet_environment();
  (void)quiet;
  const std::string_view text = fuzz::as_text(data, size);
  auto file = acp::parse_registry_snapshot(text, RegistrySource::Cache);
  if (!file) {
    FUZZ_CHECK(!file.error().empty());
    FUZZ_CHECK(file.error().find(" line ") != std::string::npos ||
               file.error() == "recursion limit exceeded");
    return 0;
  }
  FUZZ_CHECK(file->source == RegistrySource::Cache);
  for (const auto& agent : file->agents) {
    FUZZ_CHECK(agent.quarantine_reason == acp::official_quarantine_reason(agent.id));
    check_plan(agent);
  }
  const auto json = acp::registry_file_json(*file);
  for (const std::string& written : {base::json::compact(json), base::json::pretty(json, 2)}) {
    auto again = acp::parse_registry_snapshot(written, RegistrySource::Cache);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *file);
  }
  return 0;
}

}  // namespace tarsk::fuzz::acp_registry_target
