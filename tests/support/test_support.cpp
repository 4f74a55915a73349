/*
 * Lets a test run a server binary as a child process and talk to it over real sockets, with reads
 * bounded by deadlines. ServerUnderTest writes a config into its own temporary directory, picks
 * ports and forks the child; start returns right after the fork, so a test calls wait_ready before
 * it connects. The HTTP helpers and the WebSocket client share connect_tcp, send_all and
 * read_head. read_head hands back the bytes that came in behind the header block, so that the
 * start of a body or a first frame is not lost.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/link_frame.h"

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "bw-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory, so it needs the string's own
  // writable buffer, and path_ is taken afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string. Process::out relies on this while the child
// has not yet created its file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t free_port() {
  // Below the kernel's ephemeral range (32768 and up by default), so that the
  // many client connections of other tests running at the same time cannot
  // take the port as their local end before the server binds it.
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  // A port counts as free when a bind to it succeeds. The socket is closed again, so nothing
  // reserves the port until the server binds it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  // After 200 failed tries, binding to port 0 lets the kernel choose, and getsockname reads its
  // choice back into a.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- Process

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, bool clear_env,
                 const std::vector<ResourceLimit>& limits) {
  const std::string out = dir_.file("stdout"), err = dir_.file("stderr");
  // The parent returns at once, without knowing whether the program could be started. A failure in
  // the child shows up later as exit status 126 or 127 from wait.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The two variables below are removed even when the rest of the environment is inherited. This
    // happens before the loop over env, so a test can still set them.
    if (clear_env) ::clearenv();
    ::unsetenv("BRINEWICK_LOG");
    ::unsetenv("BRINEWICK_CONFIG");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // Soft and hard limit get the same value, so an unprivileged program cannot raise it again.
    // The limits stay in force across execv.
    for (const auto& l : limits) {
      const rlimit r{static_cast<rlim_t>(l.value), static_cast<rlim_t>(l.value)};
      if (::setrlimit(l.resource, &r) != 0) ::_exit(126);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. It returns only on failure, and
    // _exit then skips the exit handlers that the child copied from the test program.
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so no
  // signal is sent. Otherwise the blocking waitpid after the kill leaves no zombie and makes sure
  // the child is gone before dir_ is deleted.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

// Polls waitpid without blocking. The kernel hands out an exit status once, so the first result is
// kept in status_ and later calls return it from there.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checked at least once, so that a zero timeout polls.
  do {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (timeout.count() > 0) std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(5ms, timeout));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Not const, because finding that the child has ended also reaps it and fills status_.
bool Process::running() { return !wait(0ms).has_value(); }

std::string Process::out() const { return read_file(dir_.file("stdout")); }
std::string Process::err() const { return read_file(dir_.file("stderr")); }

bool Process::wait_until_catching(int sig, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream status(read_file(path));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // The mask is hexadecimal and follows the seven characters of the label; stoull skips the
      // white space between them. Signal n is bit n - 1, so SIGTERM, 15, is bit 14, or 0x4000.
      const auto mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask >> (sig - 1) & 1) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---- ServerUnderTest

void ServerUnderTest::start(const std::string& server_extra, const std::string& logging,
                            std::map<std::string, std::string> env) {
  socket_path = dir.file("translator.sock");
  // The two ports come from separate draws and can be equal; the loop below then redraws the
  // metrics port and leaves ws_port alone.
  if (ws_port == 0) ws_port = free_port();
  if (metrics_port == 0) metrics_port = free_port();
  while (metrics_port == ws_port) metrics_port = free_port();
  std::ostringstream cfg;
  // In TOML a line belongs to the nearest table header above it, so server_extra has to come
  // before [server.metrics] and metrics_extra before [logging].
  cfg << "[server]\n"
      << "ipc_socket_path = \"" << socket_path << "\"\n"
      << "ws_bind = \"" << ws_ip << ":" << ws_port << "\"\n"
      << server_extra << "\n"
      << "[server.metrics]\n"
      << "bind = \"127.0.0.1:" << metrics_port << "\"\n"
      << metrics_extra << "\n"
      << "[logging]\n"
      << logging << "\n";
  dir.write("config.toml", cfg.str());
  // On a second start, emplace destroys the old Process first, which kills and reaps that server,
  // so it no longer holds the ports when the new one is forked.
  process.emplace(BRINEWICK_SERVER_BIN, std::vector<std::string>{"--config", dir.file("config.toml")}, env, false,
                  limits);
}

bool ServerUnderTest::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Until a listener is up, its request comes back with status 0 and the loop tries again. The
    // deadline is checked between rounds, so a slow answer can carry the call past it.
    if (http_request_at(ws_ip, ws_port, "GET", "/metrics").status == 200 &&
        http_request(metrics_port, "GET", "/metrics").status == 200)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---- FakeTranslator

FakeTranslator::FakeTranslator(const std::string& path) : path_(path) {
  ::unlink(path.c_str());
  // The unlink above clears a socket file left at this path, because bind fails when one exists.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0)
    throw std::runtime_error("cannot listen on " + path);
}

FakeTranslator::~FakeTranslator() {
  close_client();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::unlink(path_.c_str());
}

bool FakeTranslator::accept(std::chrono::milliseconds timeout) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  // client_fd_ holds one connection, so call close_client before accepting another. The poll above
  // keeps this call from blocking past the timeout.
  client_fd_ = ::accept(listen_fd_, nullptr, nullptr);
  return client_fd_ >= 0;
}

bool FakeTranslator::send_frame(const std::string& body) {
  return brinewick::link::write_link_frame_blocking(client_fd_, body).ok();
}

// Adds no framing, unlike send_frame, so a test can send a frame in pieces or a malformed one.
bool FakeTranslator::send_raw(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed peer into an error; SIGPIPE would by default end the test program.
    ssize_t n = ::send(client_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void FakeTranslator::close_client() {
  if (client_fd_ >= 0) ::close(client_fd_);
  client_fd_ = -1;
}

// ---- HTTP

int connect_tcp(std::uint16_t port, const std::string& ip) {
  // Close-on-exec keeps a child started later from inheriting the connection and holding it open
  // after the test has closed its end.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the header block is complete; returns the parsed head and any
// bytes that followed it.
bool read_head(int fd, HttpResult& r, std::string& rest, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  std::size_t end;
  // The whole buffer is searched each time, because the blank line can be split between two reads.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  std::istringstream head(buf.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9. A shorter line leaves the
  // status at 0.
  if (line.size() > 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    // getline leaves the carriage return in place, except on the last header, whose line end was
    // cut off with the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value.
    r.headers[name] = value;
  }
  rest = buf.substr(end + 4);
  return true;
}

// Completes r.body up to the length that content-length announces.
void read_body(int fd, HttpResult& r, std::chrono::milliseconds timeout) {
  // Without content-length nothing more is read, and r.body stays at what came in with the head.
  // Chunked bodies are not decoded.
  const std::size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (r.body.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check the deadline while the peer is silent.
    if (::poll(&p, 1, 100) != 1) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    r.body.append(tmp, static_cast<std::size_t>(n));
  }
}

// Appends everything until the peer closes the connection.
void read_to_end(int fd, std::string& out, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    out.append(tmp, static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace {

HttpResult request_at(const std::string& ip, std::uint16_t port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& extra_headers) {
  HttpResult r;
  int fd = connect_tcp(port, ip);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  req += "\r\n";
  std::string rest;
  if (send_all(fd, req) && read_head(fd, r, rest, 5s)) {
    r.body = rest;
    // An answer to HEAD may announce a length without sending a body, so content-length is no
    // guide. Reading until the close catches body bytes that should not be there.
    if (method == "HEAD") {
      read_to_end(fd, r.body, 5s);
    } else {
      read_body(fd, r, 5s);
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::string>& extra_headers) {
  return request_at("127.0.0.1", port, method, target, extra_headers);
}

HttpResult http_request_at(const std::string& ip, std::uint16_t port, const std::string& method,
                           const std::string& target) {
  return request_at(ip, port, method, target, {});
}

HttpResult http_send(std::uint16_t port, const std::string& request) {
  HttpResult r;
  int fd = connect_tcp(port);
  if (fd < 0) return r;
  std::string rest;
  if (send_all(fd, request) && read_head(fd, r, rest, 5s)) {
    r.body = rest;
    // A hand-written request may leave the connection open, so nothing is read after a HEAD
    // answer: read_body would wait five seconds for the announced bytes.
    if (request.rfind("HEAD ", 0) == 0) {
      r.body.clear();
    } else {
      read_body(fd, r, 5s);
    }
  }
  ::close(fd);
  return r;
}

std::string http_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  std::string out;
  int fd = connect_tcp(port);
  if (fd < 0) return out;
  if (send_all(fd, bytes)) read_to_end(fd, out, timeout);
  ::close(fd);
  return out;
}

std::optional<std::int64_t> metric_value(const std::string& page, const std::string& series) {
  const std::string needle = series + " ";
  std::size_t pos = 0;
  while ((pos = page.find(needle, pos)) != std::string::npos) {
    // The match must start a line and end in a space. For series "x", the page "# TYPE x counter"
    // and then "x 5" gives 5: the first hit follows a space and is skipped. "x_total 7" does not
    // match at all.
    if (pos == 0 || page[pos - 1] == '\n') {
      const std::size_t start = pos + needle.size();
      const std::size_t end = page.find('\n', start);
      return std::stoll(page.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    pos += needle.size();
  }
  return std::nullopt;
}

bool wait_for_metric(std::uint16_t port, const std::string& series, std::int64_t value,
                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto page = http_request(port, "GET", "/metrics");
    // The status check keeps a failed request from passing as an absent series, which counts as 0.
    // The value must be equal, so a counter that jumps past it between two polls is missed.
    if (page.status == 200 && metric_value(page.body, series).value_or(0) == value) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool wait_for_http(std::uint16_t port, const std::string& target, const std::string& text,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (http_request(port, "GET", target).body.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---- WebSocket

HttpResult WsClient::connect(std::uint16_t port, const std::string& target,
                             const std::vector<std::string>& extra_headers) {
  // The accept value in the answer is not checked here; a test compares that header with kWsAccept
  // itself. Extra headers are added to the fixed ones and do not replace them.
  std::string req = "GET " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + std::string(kWsKey) + "\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  req += "\r\n";
  return connect_raw(port, req);
}

HttpResult WsClient::connect_raw(std::uint16_t port, const std::string& req) {
  HttpResult r;
  close_socket();
  buf_.clear();
  fd_ = connect_tcp(port, ip_);
  if (fd_ < 0) return r;
  // Frames that the server sends right behind its 101 answer can arrive with the head. They land
  // in buf_, where read_frame starts.
  if (!send_all(fd_, req) || !read_head(fd_, r, buf_, 5s)) return r;
  // A refusal carries an ordinary HTTP body, which is moved from buf_ to r.body. If it does not
  // arrive in full within the five seconds, the part that came is returned.
  if (r.status != 101) {
    std::size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    fill(want, std::chrono::steady_clock::now() + 5s);
    r.body = buf_.substr(0, want);
    buf_.clear();
  }
  return r;
}

WsClient::~WsClient() { close_socket(); }

void WsClient::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WsClient::limit_receive_buffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::string client_frame(int opcode, const std::string& payload, bool fin, bool mask, std::uint8_t rsv) {
  std::string f;
  // The top bit is fin, the next three are rsv and the low four the opcode: a final text frame,
  // opcode 1, starts with 0x81.
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  const std::uint8_t m = mask ? 0x80 : 0;
  const std::size_t n = payload.size();
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a length of two or eight
  // bytes, high byte first. A masked payload of 300 bytes gives 0xFE 0x01 0x2C.
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(key, 4);
  // The key repeats every four bytes, so byte 5 uses key[1]. 'H', 0x48, at index 0 becomes 0x48 ^
  // 0x12 = 0x5A. A fixed key makes frames repeatable.
  for (std::size_t i = 0; i < n; ++i) f += mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return f;
}

void WsClient::send_frame(int opcode, const std::string& payload, bool fin, bool mask, std::uint8_t rsv) {
  send_all(fd_, client_frame(opcode, payload, fin, mask, rsv));
}

void WsClient::send_raw(const std::string& bytes) { send_all(fd_, bytes); }

// n is the total that buf_ must hold, not the number of bytes to add. What arrives beyond n stays
// for the next call, and so does a part that came before a timeout.
bool WsClient::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char tmp[65536];
    ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
    if (r <= 0) {
      buf_ += std::string();  // unchanged
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(r));
  }
  return true;
}

WsClient::Frame WsClient::read_frame(std::chrono::milliseconds timeout) {
  Frame f;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tells a closed connection from a silent one. MSG_PEEK leaves the byte in the socket, so a
  // frame that is just arriving is not damaged.
  auto ended = [&] {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char c;
      if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return true;
    }
    return false;
  };
  if (!fill(2, deadline)) {
    f.opcode = ended() ? -2 : -1;
    return f;
  }
  const auto b0 = static_cast<std::uint8_t>(buf_[0]), b1 = static_cast<std::uint8_t>(buf_[1]);
  std::size_t hdr = 2;
  std::uint64_t len = b1 & 0x7f;
  if (len == 126) hdr = 4;
  if (len == 127) hdr = 10;
  // If the rest of the frame does not come in time, the opcode stays -1 and the bytes stay in
  // buf_, so a later call starts again at the same frame.
  if (!fill(hdr, deadline)) return f;
  if (len == 126) len = (std::uint64_t(std::uint8_t(buf_[2])) << 8) | std::uint8_t(buf_[3]);
  if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(buf_[2 + i]);
  }
  if (!fill(hdr + len, deadline)) return f;
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  f.payload = buf_.substr(hdr, len);
  buf_.erase(0, hdr + len);
  return f;
}

// One deadline covers all n frames. Control frames and fragments count too, and a short result
// does not tell a timeout from a closed connection.
std::vector<WsClient::Frame> WsClient::read_messages(std::size_t n, std::chrono::milliseconds timeout) {
  std::vector<Frame> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Frame f = read_frame(left);
    if (f.opcode < 0) break;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace testing_support
