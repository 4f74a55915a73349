// The command line: --config <CONFIG> (or BRINEWICK_CONFIG), -h, -V.
#pragma once

#include <iosfwd>
#include <string>

namespace brinewick::config {

struct Args {
  std::string config;
};

// Outcome of parsing argv. When `exit` is set the process ends with
// `exit_status` after the text has been printed (help and version on standard
// output with status 0; a usage error on standard error with status 2).
struct CliOutcome {
  Args args;
  bool exit = false;
  int exit_status = 0;
};

CliOutcome parse_command_line(int argc, char** argv);

// Same, printing help and version to `out` and usage errors to `err`.
CliOutcome parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace brinewick::config
