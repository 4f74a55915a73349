// An HAProxy of the test's own in front of brinewick-servers, as a
// deployment of several hosts runs it (deploy/haproxy/haproxy.cfg), with
// health checks fast enough for tests.
//
//   Haproxy proxy({.backends = {"127.0.0.1:" + std::to_string(a.ws_port()), ...}, .tls = true});
//   ASSERT_TRUE(proxy.started()) << proxy.err();
//   ASSERT_TRUE(proxy.wait_backends_up(2));
//   ... brinewick-tail --url proxy.url() --ca-file proxy.ca_file() ...
//
// What it runs: /usr/sbin/haproxy -f <config> -db (in the foreground), with
// its config, certificate and stats socket in a temporary directory of its
// own; the destructor ends it by its PID. The config (config() shows it):
//   - frontend `subscribers` on 127.0.0.1:<port()>, plain HTTP, or TLS with
//     a server certificate for IP 127.0.0.1 signed by a throwaway CA
//     (ca_file()), made with the openssl command;
//   - backend `servers`: `balance leastconn`, servers s0, s1, ... in the
//     order given, each checked with GET /health every 200 ms, down after 2
//     failed checks, up after 1 good one (status 200 expected);
//   - a connection that a server refuses is tried again, the last time on
//     another server (`retries 3`, `option redispatch`);
//   - mode http with `option forwardfor`, and `timeout tunnel 1h` for the
//     upgraded WebSocket connections (client and server timeouts of 30 s
//     apply only before the upgrade).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

// A CA and a server certificate it signed, made by the openssl command in
// dir: ca_file is the CA's certificate (what a client trusts), server_pem the
// server's certificate followed by its key (what HAProxy's `crt` takes).
// alt_names is the certificate's subjectAltName, as openssl writes it.
struct TestCertificates {
  std::string ca_file;
  std::string server_pem;
};

inline TestCertificates make_test_certificates(const TempDir& dir, const std::string& alt_names = "IP:127.0.0.1") {
  dir.write("ca.cnf",
            "[req]\nprompt = no\ndistinguished_name = dn\nx509_extensions = ext\n[dn]\nCN = brinewick test CA\n"
            "[ext]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
            "subjectKeyIdentifier = hash\n");
  dir.write("server.cnf", "[req]\nprompt = no\ndistinguished_name = dn\n[dn]\nCN = brinewick test server\n");
  dir.write("server.ext", "basicConstraints = critical, CA:FALSE\nextendedKeyUsage = serverAuth\nsubjectAltName = " +
                              alt_names + "\n");
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-config", dir.file("ca.cnf"), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem"), "-days", "2"},
      {"req", "-new", "-config", dir.file("server.cnf"), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir.file("server.key"), "-out", dir.file("server.csr")},
      {"x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.pem"), "-CAkey", dir.file("ca.key"),
       "-set_serial", "2", "-days", "2", "-extfile", dir.file("server.ext"), "-out", dir.file("server.crt")},
  };
  for (const auto& args : steps) {
    Process openssl("/usr/bin/openssl", args);
    if (openssl.wait(std::chrono::seconds(20)) != 0) throw std::runtime_error("openssl " + args[0] + ": " + openssl.err());
  }
  dir.write("server.pem", read_file(dir.file("server.crt")) + read_file(dir.file("server.key")));
  return {dir.file("ca.pem"), dir.file("server.pem")};
}

class Haproxy {
 public:
  struct Options {
    std::vector<std::string> backends;  // host:port of each server's ws_bind
    bool tls = false;                   // the frontend terminates TLS
    std::uint16_t port = 0;             // the frontend's port on 127.0.0.1; 0: a free one
  };

  explicit Haproxy(Options options) : options_(std::move(options)) {
    if (options_.port == 0) options_.port = free_port();
    if (options_.tls) certificates_ = make_test_certificates(dir_);
    std::ostringstream cfg;
    cfg << "global\n"
        << "    stats socket " << stats_socket() << " mode 600 level admin\n"
        << "    maxconn 4096\n"
        << "    nbthread 2\n\n"
        << "defaults\n"
        << "    mode http\n"
        << "    option forwardfor\n"
        << "    option redispatch\n"
        << "    retries 3\n"
        << "    timeout connect 2s\n"
        << "    timeout client 30s\n"
        << "    timeout server 30s\n"
        << "    timeout http-request 5s\n"
        << "    timeout tunnel 1h\n\n"
        << "frontend subscribers\n"
        << "    bind 127.0.0.1:" << options_.port << (options_.tls ? " ssl crt " + certificates_.server_pem : "")
        << "\n"
        << "    default_backend servers\n\n"
        << "backend servers\n"
        << "    balance leastconn\n"
        << "    option httpchk GET /health\n"
        << "    http-check expect status 200\n"
        << "    default-server check inter 200ms fall 2 rise 1\n";
    for (std::size_t i = 0; i < options_.backends.size(); ++i) {
      cfg << "    server s" << i << " " << options_.backends[i] << "\n";
    }
    config_ = cfg.str();
    dir_.write("haproxy.cfg", config_);
    process_ = std::make_unique<Process>("/usr/sbin/haproxy",
                                         std::vector<std::string>{"-f", dir_.file("haproxy.cfg"), "-db"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      if (!command("show info").empty()) {
        started_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Haproxy() = default;  // the Process ends it by its PID

  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  // The config was taken and the stats socket answers.
  bool started() const { return started_; }
  std::uint16_t port() const { return options_.port; }
  std::string url(const std::string& target = "/subscribe") const {
    return (options_.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(options_.port) + target;
  }
  // With tls: the CA that signed the frontend's certificate.
  const std::string& ca_file() const { return certificates_.ca_file; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  const std::string& config() const { return config_; }
  // HAProxy's standard error: its alerts and warnings.
  std::string err() const { return process_->err(); }

  // One command on the stats socket (level admin, e.g. "show stat" or
  // "disable server servers/s0") and HAProxy's answer; empty when the
  // socket does not answer within 2 s.
  std::string command(const std::string& line) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, stats_socket().c_str(), sizeof a.sun_path - 1);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    const std::string request = line + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  // The servers of the backend whose last health check passed (GET /health
  // answered 200) and that HAProxy sends connections to; -1 when the stats
  // socket does not answer.
  int backends_up() const {
    const std::string stat = command("show stat");
    if (stat.empty()) return -1;
    std::istringstream lines(stat);
    std::string line;
    std::vector<std::string> header;
    int up = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("# ", 0) == 0) {
        header = split(line.substr(2));
        continue;
      }
      const auto row = split(line);
      const auto field = [&](const std::string& name) -> std::string {
        for (std::size_t i = 0; i < header.size() && i < row.size(); ++i) {
          if (header[i] == name) return row[i];
        }
        return {};
      };
      if (field("pxname") != "servers" || field("svname") == "BACKEND") continue;
      if (field("status").rfind("UP", 0) == 0 && field("check_status") == "L7OK") ++up;
    }
    return up;
  }

  // Waits until exactly n servers are up (see backends_up).
  bool wait_backends_up(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (backends_up() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string stats_socket() const { return dir_.file("stats.sock"); }

  static std::vector<std::string> split(const std::string& csv_line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(csv_line);
    while (std::getline(in, field, ',')) out.push_back(field);
    return out;
  }

  Options options_;
  TempDir dir_;
  TestCertificates certificates_;
  std::string config_;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

}  // namespace testing_support
