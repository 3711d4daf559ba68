#pragma once

// `tarsk invoke <command> [json | - | @file]`: calls one command of the
// running program through its bridge (found through bridge.json in the home
// folder). The argument object is the word itself, standard input ("-") or
// the file's bytes ("@file"), so that it may be longer than a command line
// takes; either is read whole, up to the bridge's bound on a request.
//
// - The result goes to standard output as JSON text, exit code 0.
// - A failure (unknown command, an error of the command) writes the error
//   text to standard error, exit code 1.
// - No running instance (no bridge.json, nothing answers at its address, or
//   what answers is not the instance that wrote it: another program, which
//   does not name itself Tarsk, or another instance, which refuses the
//   token): a message on standard error, exit code 2; nothing it answered
//   is printed. Bad usage (an unknown option, a word after the arguments,
//   arguments that cannot be read): a message on standard error, exit code
//   2 as well; `--help`/`-h` prints the usage on standard output, exit 0.
// - `--list`: every command the program registers, one a line, from
//   `list_commands` (the program's own table: no instance needs to run).
// - Channel arguments: every string member of the argument object of the
//   form "channel:<id>" (at any depth) is a channel the caller picked. The
//   client subscribes to /events before calling, and prints each message of
//   those channels to standard error, one compact JSON document per line,
//   before the result.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace tarsk::app {

// The names `--list` prints, in their order.
using CommandNames = std::function<std::vector<std::string>()>;

// `args` are the words after "invoke"; `home` is the program's home folder
// ($HOME/.tarsk; empty when HOME is not set, which only a call to a command
// needs). Without `list_commands`, `--list` prints nothing.
// `in` is where "-" reads (std::cin when null).
int run_invoke(std::span<const std::string> args, const std::filesystem::path& home,
               std::ostream& out, std::ostream& err, const CommandNames& list_commands = {},
               std::istream* in = nullptr);

// For main(): argv[1] is "invoke". Uses $HOME/.tarsk, std::cout and std::cerr.
int invoke_main(int argc, char** argv, const CommandNames& list_commands);

}  // namespace tarsk::app
