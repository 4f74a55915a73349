/*
 * Wraps the Linux calls the bench needs to place, start, watch and stop a server process, and to
 * read figures from /proc, its files and its HTTP port. The functions share no state: a pid or a
 * port links them, so the pid from spawn goes on to the pinning, CPU and stop functions. Asking
 * whether a child has ended also reaps it, so how it ended can be learned just once. Failures come
 * back in the return value, with a text in why where there is one.
 */
#include "host.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/util/os_error.h"

namespace brinewick::bench {

namespace {

// A tid of 0 means the calling thread, which is how pin_self gets here. The set is turned back
// into a list for the message, so CPUs 0 and 2 read as "0,2".
bool set_cpus(pid_t tid, const cpu_set_t& set, std::string& why) {
  if (::sched_setaffinity(tid, sizeof set, &set) != 0) {
    std::string list;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) list += fmt::format("{}{}", list.empty() ? "" : ",", c);
    why = fmt::format("cannot pin to CPU {}: {}", list, util::os_error_description(errno));
    return false;
  }
  return true;
}

bool set_cpu(pid_t tid, int cpu, std::string& why) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set_cpus(tid, set, why);
}

// Reads to end of file instead of asking for the size, which /proc reports as 0. A file that
// cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

bool pin_self(int cpu, std::string& why) { return set_cpu(0, cpu, why); }

// Linux keeps affinity per thread, so this walks the process's task directory, where each numeric
// name is a thread id.
bool pin_process(pid_t pid, const cpu_set_t& cpus, std::string& why) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(dir.c_str());
  // Without the directory the call is still tried on the pid itself, so that why carries the
  // kernel's reason.
  if (d == nullptr) return set_cpus(pid, cpus, why);
  bool ok = true;
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // The call stands left of && so that one thread's failure does not keep the rest from being
    // pinned; why holds the last failure.
    ok = set_cpus(static_cast<pid_t>(std::atoi(e->d_name)), cpus, why) && ok;
  }
  ::closedir(d);
  return ok;
}

// "0,4-6" sets CPUs 0, 4, 5 and 6. The set is cleared first, and after a failure it may hold the
// items read before the bad one.
bool parse_cpu_list(std::string_view text, cpu_set_t& cpus, std::string& why) {
  CPU_ZERO(&cpus);
  auto number = [](std::string_view t, int& out) {
    // Six digits at most keep the sum below a million, so the int cannot overflow before the range
    // check. Refusing empty text rejects "3," and "-4" too.
    if (t.empty() || t.size() > 6) return false;
    out = 0;
    for (const char ch : t) {
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    return out < CPU_SETSIZE;
  };
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    int lo = 0, hi = 0;
    // An item without a dash is a range of one: the same digits are read into both ends.
    const bool ok = dash == std::string_view::npos ? number(item, lo) && number(item, hi)
                                                   : number(item.substr(0, dash), lo) && number(item.substr(dash + 1), hi);
    if (!ok || hi < lo) {
      why = fmt::format("'{}' is not a list of CPUs (such as 3, 0,2 or 4-7)", text);
      return false;
    }
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &cpus);
    // Must come before the step past the comma: npos + 1 wraps to 0, and the loop would read the
    // same item forever.
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// Binding with port 0 lets the kernel choose, and getsockname tells which one it chose. Returns 0
// on failure.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Waits at most 200 ms. A socket also turns writable when its connect failed, so SO_ERROR has
    // to decide.
    if (::poll(&p, 1, 200) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// A command that cannot be run still yields a pid here; the failure shows later as an exit status
// from child_ended.
pid_t spawn(const std::string& command, const std::string& log_path, const cpu_set_t* cpus, const cpu_set_t& allowed,
            std::string& why) {
  // Close-on-exec applies to this descriptor but not to its dup2 copies, so the server keeps just
  // 1 and 2.
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    why = fmt::format("cannot create {}: {}", log_path, util::os_error_description(errno));
    return -1;
  }
  // Built before the fork because the child must not allocate. The exec makes the shell replace
  // itself, so the pid is the command's own and signals reach it directly.
  const std::string script = "exec " + command;
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = fmt::format("fork: {}", util::os_error_description(errno));
    ::close(out);
    return -1;
  }
  // Its own process group keeps a terminal's Ctrl-C from reaching the child. An ignored SIGPIPE
  // would survive exec, hence the reset to the default. _exit is reached if the shell cannot be
  // started, and skips the exit handlers copied from the parent.
  if (pid == 0) {
    // The child: only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    // The child inherits the mask of the thread that forked, which may be pinned, so a mask is set
    // in both cases.
    if (cpus != nullptr) {
      ::sched_setaffinity(0, sizeof *cpus, cpus);
    } else {
      ::sched_setaffinity(0, sizeof allowed, &allowed);
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

// WNOHANG makes this a poll. Once it has reported an end the child is reaped, and a further call
// gets "is gone".
std::optional<std::string> child_ended(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return std::string("is gone");
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("was killed by signal {}", WTERMSIG(status));
  return std::string("ended");
}

void stop_child(pid_t pid, int grace_ms) {
  // Covers the -1 of a failed spawn; kill with 0 or -1 would signal a whole group or every process
  // it may.
  if (pid <= 0) return;
  if (child_ended(pid)) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_ended(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait can block until the child is reaped.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::optional<double> process_cpu_seconds(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The command name may itself contain spaces and brackets, so the last ')' marks its end.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command name: state is field 3; utime and stime are 14 and 15.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && (in >> field); ++k) {
    if (k == 14) utime = std::stoull(field);
    if (k == 15) stime = std::stoull(field);
  }
  // The times are in clock ticks: at 100 per second, 250 user and 50 system ticks make 3.0
  // seconds.
  const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(utime + stime) / static_cast<double>(hz > 0 ? hz : 100);
}

std::optional<std::uint64_t> process_status_bytes(pid_t pid, const char* field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  // The colon makes the match cover the whole field name. The kernel gives these values in kB, so
  // 2048 becomes 2097152 bytes.
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream in(line.substr(key.size()));
      std::uint64_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
  }
  return std::nullopt;
}

double self_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Must be called on the thread being measured.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string file_tail(const std::string& path, std::size_t max_bytes) {
  const std::string all = read_file(path);
  return all.size() <= max_bytes ? all : all.substr(all.size() - max_bytes);
}

// One deadline covers connecting, sending and receiving; each poll gets what is left of it.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    // Clamped at 0 because a negative timeout would make poll wait without limit.
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) <= 0) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::nullopt;
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  std::size_t sent = 0;
  // send may take just part of the request, so it goes on from what was sent.
  for (int guard = 0; sent < request.size() && guard < 1000; ++guard) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, left_ms()) <= 0) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
  if (sent < request.size()) return std::nullopt;

  // Until the server closes: it then keeps the closed connection's
  // TIME_WAIT, not us, so many polls do not use up our ephemeral ports.
  std::string answer;
  char buf[16384];
  std::size_t body_at = std::string::npos, body_len = std::string::npos;
  for (int guard = 0; guard < 100'000; ++guard) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms()) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (body_at == std::string::npos) {
      // Searches the whole answer again, since the blank line may be split across two reads.
      const std::size_t end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      std::string head = answer.substr(0, end);
      // Header names are case-insensitive, so a lower-case copy is searched; the 17 below is the
      // length of the text sought.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) body_len = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    }
  }
  if (body_at == std::string::npos || answer.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
  // With a declared length, a body cut short is a failure and bytes past it are dropped. Otherwise
  // the body is what came before the close.
  if (body_len != std::string::npos) {
    if (answer.size() < body_at + body_len) return std::nullopt;
    return answer.substr(body_at, body_len);
  }
  return answer.substr(body_at);
}

std::optional<double> metric_value(std::string_view page, std::string_view name) {
  for (std::size_t at = 0; at < page.size();) {
    std::size_t end = page.find('\n', at);
    if (end == std::string_view::npos) end = page.size();
    const std::string_view line = page.substr(at, end - at);
    at = end + 1;
    // The space must follow the name at once, which passes over longer names with the same start
    // and lines with labels.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ' ') {
      const std::string value(line.substr(name.size() + 1));
      char* stop = nullptr;
      const double v = std::strtod(value.c_str(), &stop);
      if (stop == value.c_str()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> directory_bytes(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  std::uint64_t total = 0;
  // Files come and go while the server compacts: what vanishes is skipped.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // Kept apart from ec so that a failed look at one file skips that file and does not end the
    // walk.
    std::error_code fe;
    if (it->is_regular_file(fe)) {
      const auto size = it->file_size(fe);
      if (!fe) total += size;
    }
  }
  return total;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

}  // namespace brinewick::bench
