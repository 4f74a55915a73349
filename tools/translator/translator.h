// The running translator: the relay connection, the bounded queue, the Unix
// socket the server reads, the metrics listener and the state file, all on
// one I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "config.h"

namespace brinewick::translator {

class Translator {
 public:
  // Throws std::runtime_error for a start-up failure: an unusable relay URL,
  // an unreadable state file, a socket path that is taken, a metrics address
  // that cannot be bound.
  Translator(boost::asio::io_context& ioc, Config config);
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Starts the tasks on the I/O context.
  void start();

  // Writes the state file one last time and closes the listeners and
  // connections; the I/O context then runs out of work.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brinewick::translator
