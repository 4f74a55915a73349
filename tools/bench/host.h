// The machine side of brinewick-bench: CPU pinning, the server process it
// starts and watches, free loopback ports.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brinewick::bench {

// Pins the calling thread (and the threads it starts later) to one CPU.
bool pin_self(int cpu, std::string& why);
// Pins every thread of a running process to these CPUs.
bool pin_process(pid_t pid, const cpu_set_t& cpus, std::string& why);

// A list of CPUs such as "3", "0,2" or "4-7" into a set; false, with why
// saying so, for anything else or a CPU past the set's size.
bool parse_cpu_list(std::string_view text, cpu_set_t& cpus, std::string& why);

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

// True once something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

// Starts `/bin/sh -c 'exec <command>'` in its own process group, with its
// output going to log_path, pinned to `cpus` when given and otherwise allowed
// on all the CPUs in `allowed`. Returns its pid or -1 (why says why).
pid_t spawn(const std::string& command, const std::string& log_path, const cpu_set_t* cpus, const cpu_set_t& allowed,
            std::string& why);

// Nothing when it still runs; otherwise how it ended ("exited with status 1").
std::optional<std::string> child_ended(pid_t pid);

// SIGTERM, then SIGKILL after grace_ms; reaps it.
void stop_child(pid_t pid, int grace_ms);

// CPU time (user + system, all threads) in seconds; nothing once it is gone.
std::optional<double> process_cpu_seconds(pid_t pid);
// VmHWM (peak resident set) or VmRSS, in bytes.
std::optional<std::uint64_t> process_status_bytes(pid_t pid, const char* field);

// This process: CPU seconds, all threads; and the calling thread's.
double self_cpu_seconds();
double thread_cpu_seconds();

// The last max_bytes of a file, for error reports.
std::string file_tail(const std::string& path, std::size_t max_bytes);

// The body of GET path from 127.0.0.1:port (HTTP/1.1, connection closed
// after the answer); nothing on any failure, a status other than 200, or
// when the whole exchange takes longer than timeout_ms.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path, int timeout_ms);

// The value of an unlabelled metric in a Prometheus text page.
std::optional<double> metric_value(std::string_view page, std::string_view name);

// Bytes in the regular files under a directory; nothing when it cannot be read.
std::optional<std::uint64_t> directory_bytes(const std::string& path);

// Quotes a string for /bin/sh.
std::string shell_quote(const std::string& s);

}  // namespace brinewick::bench
