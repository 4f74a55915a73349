/*
 * Drives a hiredis context for one connection. open() connects, then sends AUTH and SELECT through
 * command(), which is append() followed by next_reply(). Each reply is wrapped in a Reply whose
 * elements share ownership of the whole tree. Once broken_ is set, next_reply() returns an error
 * without waiting on the socket.
 */
#include "core/redis/client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <hiredis/hiredis.h>

namespace brinewick::redis {

namespace {

// Splits into whole seconds and a microsecond rest below one million: 2500 ms gives 2 s and 500000
// us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string context_error(const redisContext* c) {
  if (c == nullptr) return "out of memory";
  std::string text = c->errstr[0] != '\0' ? c->errstr : "connection error";
  // hiredis reports a reply timeout as an I/O error with errno's text.
  return text;
}

}  // namespace

Reply::Reply(redisReply* r) : root_(r, [](redisReply* p) { freeReplyObject(p); }), r_(r) {}

Reply::Kind Reply::kind() const {
  if (r_ == nullptr) return Kind::Other;
  switch (r_->type) {
    case REDIS_REPLY_STRING: return Kind::String;
    case REDIS_REPLY_ARRAY: return Kind::Array;
    case REDIS_REPLY_INTEGER: return Kind::Integer;
    case REDIS_REPLY_NIL: return Kind::Nil;
    case REDIS_REPLY_STATUS: return Kind::Status;
    case REDIS_REPLY_ERROR: return Kind::Error;
    default: return Kind::Other;
  }
}

// The view takes its length from the reply, so text with NUL bytes comes through whole.
std::string_view Reply::str() const {
  if (r_ == nullptr) return {};
  switch (r_->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: return std::string_view(r_->str, r_->len);
    default: return {};
  }
}

// A reply of another kind also gives 0; kind() tells it from a real 0.
std::int64_t Reply::integer() const { return r_ != nullptr && r_->type == REDIS_REPLY_INTEGER ? r_->integer : 0; }

std::size_t Reply::size() const { return r_ != nullptr && r_->type == REDIS_REPLY_ARRAY ? r_->elements : 0; }

// The element shares root_ instead of owning itself: freeing the root frees its elements too, so a
// second owner would free them twice. An index out of range gives an empty Reply of kind Other.
Reply Reply::at(std::size_t i) const {
  if (i >= size()) return Reply{};
  return Reply(root_, r_->element[i]);
}

Result<std::unique_ptr<Connection>> Connection::open(const Url& url, const ConnectOptions& options) {
  const timeval tv = to_timeval(options.connect_timeout);
  redisContext* c = url.socket.empty() ? redisConnectWithTimeout(url.host.c_str(), url.port, tv)
                                       : redisConnectUnixWithTimeout(url.socket.c_str(), tv);
  if (c == nullptr || c->err != 0) {
    std::string err = "connect: " + context_error(c);
    // A failed connect can still return a context, which no Connection owns yet.
    if (c != nullptr) redisFree(c);
    return Status::unavailable(std::move(err));
  }
  // From here conn owns the context, so each early return below closes it.
  std::unique_ptr<Connection> conn(new Connection(c));
  // Set before the first command, so the waits for AUTH and SELECT are bounded too.
  conn->set_io_timeout(options.io_timeout);
  if (url.socket.empty()) redisEnableKeepAlive(c);

  // Folds both ways a step can fail, a lost connection and an error reply from the server, into
  // one Status that names the step.
  auto step = [&](std::string_view what, std::initializer_list<std::string_view> args) -> Status {
    auto r = conn->command(args);
    if (!r) return Status::unavailable(std::string(what) + ": " + r.error().message());
    if (r->is_error()) return Status::unavailable(std::string(what) + ": " + std::string(r->str()));
    return Status();
  };
  if (!url.password.empty()) {
    auto err = url.user.empty() ? step("AUTH", {"AUTH", url.password}) : step("AUTH", {"AUTH", url.user, url.password});
    if (!err.ok()) return err;
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (url.db != 0) {
    const std::string db = std::to_string(url.db);
    if (Status err = step("SELECT", {"SELECT", db}); !err.ok()) return err;
  }
  return conn;
}

Connection::~Connection() { redisFree(ctx_); }

void Connection::set_io_timeout(std::chrono::milliseconds timeout) {
  redisSetTimeout(ctx_, to_timeval(timeout));
}

void Connection::interrupt() {
  // Only the socket's state changes here: the descriptor stays open (hiredis
  // closes it with the context), so no other file can take its number.
  ::shutdown(ctx_->fd, SHUT_RDWR);
}

std::string Connection::failure() {
  broken_ = true;
  return context_error(ctx_);
}

// hiredis copies the arguments into its output buffer, so the views need to live only for this
// call. The two vectors are members so that their storage is reused.
void Connection::append(std::span<const std::string_view> args) {
  argv_.clear();
  argvlen_.clear();
  for (std::string_view a : args) {
    argv_.push_back(a.data());
    argvlen_.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(argv_.size()), argv_.data(), argvlen_.data()) != REDIS_OK)
    broken_ = true;
}

// Asking for a reply is also what sends the queued commands. A failed append() shows up here,
// through broken_.
Result<Reply> Connection::next_reply() {
  if (broken_) return Status::unavailable(context_error(ctx_));
  void* raw = nullptr;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return Status::unavailable(failure());
  return Reply(static_cast<redisReply*>(raw));
}

Result<Reply> Connection::command(std::span<const std::string_view> args) {
  append(args);
  return next_reply();
}

}  // namespace brinewick::redis
