// Helpers for tests that run the real server: temporary directories, a child
// process with captured output, a translator stand-in on a Unix socket, and
// small blocking HTTP and WebSocket clients. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// A resource limit set in the child before it runs the program (setrlimit).
struct ResourceLimit {
  int resource;
  std::uint64_t value;
};

// A child process with standard output and standard error captured in files.
class Process {
 public:
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, bool clear_env = false,
          const std::vector<ResourceLimit>& limits = {});
  ~Process();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Exit status, or 128+signal; nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  bool running();
  std::string out() const;
  std::string err() const;
  // Waits until the process has a handler installed for the signal (Linux:
  // the SigCgt mask of /proc/<pid>/status).
  bool wait_until_catching(int sig, std::chrono::milliseconds timeout = 10s) const;
  // Waits until standard output contains the text.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The server binary with a config file written for it.
struct ServerUnderTest {
  TempDir dir;
  std::string socket_path;
  // The WebSocket listener's loopback address.
  std::string ws_ip = "127.0.0.1";
  // 0 until start picks a free port; a port set before start is kept, so a
  // restart comes back where it was.
  std::uint16_t ws_port = 0;
  std::uint16_t metrics_port = 0;
  std::optional<Process> process;
  // Set in the server process before it starts.
  std::vector<ResourceLimit> limits;
  // Lines added to the [server.metrics] table.
  std::string metrics_extra;

  // Writes a config (ipc socket in the temp dir, free ports, the extra text
  // appended to the [server] table) and starts the server with it.
  void start(const std::string& server_extra = "", const std::string& logging = "level = \"debug\"\nformat = \"pretty\"",
             std::map<std::string, std::string> env = {{"NO_COLOR", "1"}});
  // Waits until both listeners accept connections.
  bool wait_ready(std::chrono::milliseconds timeout = 10s);
};

// A translator stand-in: listens on a Unix socket and writes frames to the
// one client it accepts.
class FakeTranslator {
 public:
  explicit FakeTranslator(const std::string& path);
  ~FakeTranslator();
  bool accept(std::chrono::milliseconds timeout = 10s);
  bool send_frame(const std::string& body);
  bool send_raw(const std::string& bytes);
  void close_client();

 private:
  std::string path_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
};

// A blocking TCP connection to ip:port (a loopback address) with
// TCP_NODELAY, or -1.
int connect_tcp(std::uint16_t port, const std::string& ip = "127.0.0.1");

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
// Sends one request with "Connection: close". For HEAD the body holds every
// byte the server sent after the head until it closed the connection (none
// from a correct server).
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::string>& extra_headers = {});
// The same to another loopback address than 127.0.0.1.
HttpResult http_request_at(const std::string& ip, std::uint16_t port, const std::string& method,
                           const std::string& target);

// Sends a hand-written request (request line, headers and the blank line) and
// reads one answer: the head, then the body that content-length announces
// (none for a HEAD request).
HttpResult http_send(std::uint16_t port, const std::string& request);

// Sends raw bytes (one or more requests) and returns everything the server
// writes until it closes the connection.
std::string http_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout = 5s);

// The value of one sample on a metrics page, the series written as it appears
// there (name, or name with its label set); nullopt when the page lacks it.
std::optional<std::int64_t> metric_value(const std::string& page, const std::string& series);

// Polls GET /metrics until the series has the value (an absent series counts
// as 0).
bool wait_for_metric(std::uint16_t port, const std::string& series, std::int64_t value,
                     std::chrono::milliseconds timeout = 10s);

// Polls GET target until the body contains the text.
bool wait_for_http(std::uint16_t port, const std::string& target, const std::string& text,
                   std::chrono::milliseconds timeout = 10s);

// The key that WsClient::connect sends, and the accept value that answers it
// (SHA-1 of the key and the RFC 6455 GUID, in base64).
inline constexpr const char* kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr const char* kWsAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A client frame (RFC 6455): masked unless told otherwise.
std::string client_frame(int opcode, const std::string& payload, bool fin = true, bool mask = true,
                         std::uint8_t rsv = 0);

// A minimal blocking WebSocket client that can also misbehave on purpose.
class WsClient {
 public:
  struct Frame {
    int opcode = -1;  // -1: nothing before the timeout; -2: connection ended
    bool fin = false;
    std::string payload;
  };

  // Connects to ip (127.0.0.1 unless told otherwise).
  explicit WsClient(std::string ip = "127.0.0.1") : ip_(std::move(ip)) {}

  // Connects and sends the upgrade request for the target; returns the HTTP
  // answer (101 on success).
  HttpResult connect(std::uint16_t port, const std::string& target, const std::vector<std::string>& extra_headers = {});
  // Sends a hand-written upgrade request instead; same answer.
  HttpResult connect_raw(std::uint16_t port, const std::string& request);
  ~WsClient();

  void send_frame(int opcode, const std::string& payload, bool fin = true, bool mask = true, std::uint8_t rsv = 0);
  void send_raw(const std::string& bytes);
  Frame read_frame(std::chrono::milliseconds timeout = 5s);
  // Reads data frames until n arrived (skipping nothing); stops early on timeout.
  std::vector<Frame> read_messages(std::size_t n, std::chrono::milliseconds timeout = 5s);
  void close_socket();
  // Caps the kernel's receive buffer, so that a client that stops reading
  // holds back the server after a known amount of data.
  void limit_receive_buffer(int bytes);
  int fd() const { return fd_; }

 private:
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  std::string ip_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace testing_support
