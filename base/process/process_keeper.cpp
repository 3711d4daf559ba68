/*
 * Finds the keeper program beside the running executable and packs a failed step together with its
 * errno into one std::error_code. The category unpacks that value again, for the message text and
 * for comparison with ordinary errno conditions.
 */
#include "base/process/process_keeper.hpp"

#include <cstring>
#include <string>

namespace tarsk::base::process {

namespace {

// An errno is far below this, so division gives back the step and the remainder the errno: step 3
// with errno 2 is 196610.
constexpr int kStepShift = 65536;

const char* step_text(int step) {
  switch (static_cast<KeeperStep>(step)) {
    case KeeperStep::ParentDeathSignal:
      return "could not be tied to the program";
    case KeeperStep::Subreaper:
      return "could not become the subreaper of the command's processes";
    case KeeperStep::ProcessTable:
      return "cannot read the process table (/proc), so it could not end what the command starts";
    case KeeperStep::Fork:
      return "could not start the command";
    case KeeperStep::CommandGroup:
      return "could not give the command a process group of its own";
    case KeeperStep::ReadConfinement:
      return "could not confine the command's reads";
    case KeeperStep::Cgroup:
      return "could not put the command in its cgroup";
    case KeeperStep::Spawn:
    case KeeperStep::Exec:
      break;
  }
  return "failed";
}

class KeeperCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "process keeper"; }
  std::string message(int value) const override {
    return std::string("process keeper: ") + step_text(value / kStepShift) + ": " +
           std::strerror(value % kStepShift);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    // Dropping the step lets callers compare with std::errc whichever step failed.
    return std::error_condition(value % kStepShift, std::generic_category());
  }
};

}  // namespace

const std::filesystem::path& process_keeper_path() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // An unreadable link gives an empty path, kept for the life of the process like a good one.
    if (error) return std::filesystem::path();
    return self.parent_path() / "tarsk-process-keeper";
  }();
  return path;
}

const std::error_category& keeper_error_category() {
  // Categories compare by address, so all codes must share this one object.
  static const KeeperCategory category;
  return category;
}

std::error_code keeper_error(KeeperStep step, int error) {
  if (step == KeeperStep::Spawn || step == KeeperStep::Exec)
    return std::error_code(error, std::generic_category());
  return std::error_code(static_cast<int>(step) * kStepShift + error, keeper_error_category());
}

}  // namespace tarsk::base::process
