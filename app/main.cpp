/*
 * Tries the words after the program name as a command line to answer at once, then the invoke
 * client, and starts the app itself when neither takes the call.
 */
#include <cstring>
#include <iostream>
#include <string_view>
#include <vector>

#include "app/invoke/invoke_client.hpp"
#include "app/startup/command_line.hpp"
#include "app/startup/command_table.hpp"
#include "app/startup/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  if (auto code = tarsk::app::answer_command_line(words, std::cout, std::cerr,
                                                  tarsk::app::registered_command_names))
    return *code;
  if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0)
    return tarsk::app::invoke_main(argc, argv, tarsk::app::registered_command_names);
  tarsk::app::run(argc, argv);
}
