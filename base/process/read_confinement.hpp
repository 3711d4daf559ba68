#pragma once

// What a child may read, held by the kernel (Landlock): files and folders
// beneath the folders given, the program it runs, the system's libraries
// its loader maps, and the ignore files of the folders above the first one
// given (so that a search started in a repository's subfolder still honours
// the repository's .gitignore). Nothing else can be opened for reading or
// listed, whatever a link or a rename on the way makes of a name: the rules
// hold the folders themselves (the descriptors they were made from), not
// their names.
//
//   auto confinement = ReadConfinement::make({.folders = {held_fd}, .program = "/usr/bin/rg"});
//   if (!confinement) return refuse(confinement.error());  // no Landlock here
//   ChildProcess::spawn({..., .read_confinement = confinement->ruleset()});
//
// Only reading is confined (opening a file to read it, listing a folder):
// the child may still write, execute and look paths up as the program may.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace tarsk::base::process {

struct ReadConfinementSpec {
  // Folders (descriptors, O_PATH will do) whose whole content may be read.
  // The first is the working folder: the ignore files of its ancestors
  // (named by `first_folder_path`) may be read too.
  std::vector<int> folders;
  std::filesystem::path first_folder_path;
  // The program the child executes (its file must be readable to be run).
  std::filesystem::path program;
};

class ReadConfinement {
 public:
  // The ruleset; the text says why none can be made (the system has no
  // Landlock, or refuses it).
  static std::expected<ReadConfinement, std::string> make(const ReadConfinementSpec& spec);

  // The ruleset's descriptor, for SpawnOptions::read_confinement.
  int ruleset() const { return ruleset_.get(); }

 private:
  explicit ReadConfinement(UniqueFd ruleset) : ruleset_(std::move(ruleset)) {}
  UniqueFd ruleset_;
};

}  // namespace tarsk::base::process
