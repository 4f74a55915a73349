/*
 * Turns argv into a CliOutcome: CLI11 parses, and its exceptions become printed text plus an exit
 * status, so nothing here ends the process itself. The overload without streams forwards to the
 * other with the standard ones. Callers must check `exit` before using `args`, whose config stays
 * empty whenever `exit` is set.
 */
#include "server/config/cli.h"

#include <iostream>
#include <ostream>

#include <CLI/CLI.hpp>

namespace brinewick::config {

namespace {

constexpr const char* kProgram = "brinewick-server";
constexpr const char* kVersionText = "brinewick-server " BRINEWICK_VERSION;
constexpr const char* kConfigEnv = "BRINEWICK_CONFIG";
constexpr const char* kUsage = "Usage: brinewick-server [OPTIONS] --config <CONFIG>";
constexpr const char* kFooter =
    "The configuration file (TOML) is described key by key in the README's \"Configuration reference\"\n"
    "(/usr/local/share/doc/brinewick/README.md where installed by the deployment guide) and, with every\n"
    "key commented, in deploy/brinewick.toml of the source tree.";

// Shows the same usage line in the help as in usage errors.
class HelpFormatter : public CLI::Formatter {
 public:
  // Both arguments are ignored, so a new option shows up in this line only once kUsage is edited
  // too.
  std::string make_usage(const CLI::App*, std::string) const override { return std::string(kUsage) + "\n"; }
};

CliOutcome usage_error(std::ostream& err, const std::string& problem) {
  err << "error: " << problem << "\n\n" << kUsage << "\n\nFor more information, try '--help'.\n";
  err.flush();
  CliOutcome o;
  o.exit = true;
  o.exit_status = 2;
  return o;
}

}  // namespace

CliOutcome parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"brinewick server", kProgram};
  app.formatter(std::make_shared<HelpFormatter>());
  app.footer(kFooter);
  std::string config;
  // Parsing writes through a reference to the local `config`, which must therefore outlive
  // app.parse.
  CLI::Option* config_opt = app.add_option("--config", config)->type_name("<CONFIG>")->envname(kConfigEnv);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", kVersionText, "Print version");

  // CLI11 derives the help and version exceptions from ParseError, so their handlers must stay
  // ahead of the general one, or --help would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return CliOutcome{{}, true, 0};
  } catch (const CLI::CallForVersion& v) {
    out << v.what() << '\n';
    out.flush();
    return CliOutcome{{}, true, 0};
  } catch (const CLI::ParseError& e) {
    return usage_error(err, e.what());
  }

  // The environment fills the option only when --config is absent; an empty
  // variable counts as absent.
  if (config_opt->count() == 0) {
    // The option is not marked required in CLI11, so its absence passes the parse and is reported
    // here, naming the variable as well.
    return usage_error(err, std::string("the following required arguments were not provided: --config <CONFIG> "
                                        "(or the environment variable ") +
                                kConfigEnv + ")");
  }
  CliOutcome o;
  o.args.config = std::move(config);
  return o;
}

CliOutcome parse_command_line(int argc, char** argv) {
  return parse_command_line(argc, argv, std::cout, std::cerr);
}

}  // namespace brinewick::config
