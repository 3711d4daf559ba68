/*
 * Runs the program through a shell under a chosen HOME and returns its exit code with both output
 * streams, standard error by way of a file.
 */
#include "tests/e2e_support/invoke.hpp"

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::testing {

Invoked run_program(const std::filesystem::path& home, const std::string& words,
                    const std::filesystem::path& err_file) {
  // Paths are quoted here, while `words` is spliced in unchanged so that it can hold several
  // arguments.
  auto result =
      run_command("( HOME=" + shell_quote(home.string()) + " " + shell_quote(tarsk_program()) +
                  " " + words + " 2>" + shell_quote(err_file.string()) + " )");
  return {result.exit_code, result.output, read_file(err_file)};
}

Invoked invoke_program(const std::filesystem::path& home, const std::string& words,
                       const std::filesystem::path& err_file) {
  return run_program(home, "invoke " + words, err_file);
}

}  // namespace tarsk::testing
