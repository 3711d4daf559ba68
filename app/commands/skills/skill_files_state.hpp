#pragma once

// The state record of the skill commands, registered at start-up: installs
// and removals in the managed roots take `lock`, so they run one at a time.

#include <mutex>

namespace tarsk::app {

struct SkillFilesState {
  std::mutex lock;
};

}  // namespace tarsk::app
