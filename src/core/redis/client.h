// A blocking connection to one Redis server, over hiredis. Commands are sent
// as argument vectors (binary-safe; nothing is formatted into a command
// line). Several commands can be appended and their replies read afterwards,
// which is how writes are pipelined.
//
// A Connection belongs to one thread. Any failure of the connection itself
// (refused, timed out, closed by the server) leaves it broken(): the caller
// drops it and connects again.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/redis/url.h"
#include "core/result.h"

struct redisContext;
struct redisReply;

namespace brinewick::redis {

// One reply, read-only. Views into it live as long as the Reply.
class Reply {
 public:
  enum class Kind { String, Array, Integer, Nil, Status, Error, Other };

  Reply() = default;
  // Takes ownership of a reply hiredis returned.
  explicit Reply(redisReply* r);

  Kind kind() const;
  bool is_error() const { return kind() == Kind::Error; }
  bool is_nil() const { return kind() == Kind::Nil; }
  // The text of a string, status or error reply; empty otherwise.
  std::string_view str() const;
  std::int64_t integer() const;
  std::size_t size() const;  // elements of an array
  // Element i of an array; it keeps the whole reply alive.
  Reply at(std::size_t i) const;

 private:
  Reply(std::shared_ptr<redisReply> root, redisReply* r) : root_(std::move(root)), r_(r) {}
  std::shared_ptr<redisReply> root_;
  redisReply* r_ = nullptr;
};

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{2000};
  // Longest wait for a reply (a blocking read asks for less than this).
  std::chrono::milliseconds io_timeout{5000};
};

class Connection {
 public:
  // Connects, authenticates and selects the database. The error says which
  // step failed and why.
  static Result<std::unique_ptr<Connection>> open(const Url& url, const ConnectOptions& options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its reply. An error reply from the
  // server is a Reply of kind Error, not a failure; a failure means the
  // connection is broken.
  Result<Reply> command(std::span<const std::string_view> args);
  Result<Reply> command(std::initializer_list<std::string_view> args) {
    return command(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Queues one command without waiting; read its reply with next_reply(), in
  // the order they were appended.
  void append(std::span<const std::string_view> args);
  void append(std::initializer_list<std::string_view> args) {
    append(std::span<const std::string_view>(args.begin(), args.size()));
  }
  Result<Reply> next_reply();

  // Changes the reply timeout (for a blocking read that asks for longer).
  void set_io_timeout(std::chrono::milliseconds timeout);

  bool broken() const { return broken_; }

  // Makes a blocking call of the connection's own thread (a long XREAD
  // BLOCK) fail at once, from any thread: the socket is shut down and the
  // connection is broken() from then on. The caller keeps the connection
  // alive meanwhile.
  void interrupt();

 private:
  explicit Connection(redisContext* c) : ctx_(c) {}
  std::string failure();

  redisContext* ctx_;
  bool broken_ = false;
  std::vector<const char*> argv_;
  std::vector<std::size_t> argvlen_;
};

}  // namespace brinewick::redis
