#pragma once

// Prewarming: one initialized, idle process in the runtime's pool for each
// launchable agent, so that the first session of a thread finds its agent
// started.
//
// `trim_prewarm_pool` first brings the pool in line with the configuration:
// an entry whose process no session uses and nobody reserved is retired when
// no prewarm agent has its agent id, command, arguments and environment; then,
// with a process limit, unprotected entries go (the greatest `sort` of their
// agent first, then the one idle longest, then the one met last) until the
// pool fits or nothing unprotected is left.
//
// `prewarm_agent_process` reuses an equal process of the pool or of a
// session (never one being retired), else starts one when the pool has room
// ("maximum concurrent ACP processes reached ({limit})"); the decision and
// the insertion happen under the launch lock, the initialize wait without
// any lock. A new process that fails to initialize leaves the pool (and any
// session that took it meanwhile); a reused one is left where it is.
// `run_prewarm_batch` runs one per agent at once, on threads of their own,
// and answers in agent order.

#include <optional>
#include <string>
#include <vector>

#include "acp-client/runtime/acp_runtime.hpp"

namespace tarsk::acp {

struct PrewarmResult {
  std::string agent_id;
  bool ready = false;
  bool started = false;
  std::optional<std::string> error;  // none when ready

  bool operator==(const PrewarmResult&) const = default;
};

void trim_prewarm_pool(AcpRuntime& runtime, const std::vector<ConfiguredAgent>& agents,
                       bool auto_approve, const AcpRuntimeLimits& limits);
PrewarmResult prewarm_agent_process(AcpRuntime& runtime, const ConfiguredAgent& agent,
                                    bool auto_approve, const AcpRuntimeLimits& limits);
std::vector<PrewarmResult> run_prewarm_batch(AcpRuntime& runtime,
                                             const std::vector<ConfiguredAgent>& agents,
                                             bool auto_approve, const AcpRuntimeLimits& limits);

}  // namespace tarsk::acp
