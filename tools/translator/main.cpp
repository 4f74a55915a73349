// brinewick-translator: reads a relay's repository event stream
// (com.atproto.sync.subscribeRepos over ws:// or wss://), turns every commit
// operation, identity and account message into one JSON event, and serves
// those events as length-prefixed link frames on a Unix socket that
// brinewick-server connects to.
//
// Exit statuses: 0 after SIGINT or SIGTERM, --help or --version; 1 for a
// start-up error (a configuration file that cannot be read or is wrong among
// them); 2 for a rejected command line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <iostream>

#include "config.h"
#include "server/logging/log.h"
#include "server/logging/unknown_keys.h"
#include "translator.h"

int main(int argc, char** argv) {
  using namespace brinewick;
  auto parsed = translator::parse_command_line(argc, argv);
  if (const int* rc = std::get_if<int>(&parsed)) return *rc;
  const translator::Config cfg = std::get<translator::Config>(std::move(parsed));

  try {
    log::install(cfg.log_level, cfg.log_format);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  // Unknown keys change nothing, but a typo should not pass unseen.
  log::warn_unknown_keys("brinewick_translator", cfg.unknown);
  // A server that goes away mid-write must not kill us.
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context ioc(1);
  std::optional<translator::Translator> t;
  try {
    t.emplace(ioc, cfg);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    BW_INFO("brinewick_translator", "received signal, stopping", log::integer("signal", sig));
    t->stop();
    ioc.stop();
  });
  t->start();
  try {
    ioc.run();
  } catch (const std::exception& e) {
    BW_ERROR("brinewick_translator", "fatal error", log::text("err", e.what()));
    t->stop();
    return 1;
  }
  return 0;
}
