// A scripted FTP server on loopback for exact command sequences and odd or hostile replies.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftp/ftp.hpp"

namespace varnel_test::scripted {

// Runs a one-client FTP server on its own thread, so that a test can dictate the replies and read
// back the commands. The constructor listens and starts run, which accepts one control connection,
// logs each command, asks the handler for its reply and passes file data to transfer after a 150.
// table makes a handler from a map, and login connects an FtpTransport to the server. The command
// log and the uploaded bytes are shared under mu_; the public fields have no lock, so set them
// before the client connects. Listeners bind port 0 and report the port the system chose.
inline int listen_loopback(std::uint16_t& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 4);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// Gives up after ms milliseconds with -1, so the server thread cannot hang in accept when no
// client comes.
inline int accept_within(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// MSG_NOSIGNAL keeps a client that has already closed its end from killing the test process with
// SIGPIPE.
inline void send_all(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Answers each command with the handler's reply. An empty reply to EPSV or PASV opens a data
// listener and names its port. A "150" reply to a transfer command opens the passive data
// connection: RETR, LIST and MLSD get `downloads[command]` or else `download`, STOR and APPE are
// stored in `uploaded`, then the closing reply `closing` follows.
class ScriptedServer {
 public:
  using Handler = std::function<std::string(const std::string& command)>;

  ScriptedServer(std::string greeting, Handler handler) : greeting_(std::move(greeting)), handler_(std::move(handler)) {
    // Must come before the thread, which polls the listener at once. It also sets port_, so a
    // client can connect as soon as the constructor returns.
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loops in run, join waits for the thread, and only then
  // may the listener close, since run may still be polling it.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> l(mu_);
    return commands_;
  }
  std::string uploaded() {
    std::lock_guard<std::mutex> l(mu_);
    return uploaded_;
  }

  std::string download;
  std::map<std::string, std::string> downloads;
  std::string closing = "226 Transfer complete.";
  std::string pasv_host = "127,0,0,1";

  // The user name and the default password match the "USER u" and "PASS secret" rows of table.
  varnel_core::Credentials credentials(varnel_core::Auth a = varnel_core::auth::Password{"secret"}) const {
    varnel_core::Credentials c;
    c.protocol = varnel_core::Protocol::Ftp;
    c.host = "127.0.0.1";
    c.port = port_;
    c.username = "u";
    c.auth = std::move(a);
    return c;
  }

 private:
  void run() {
    int conn = -1;
    while (!stop_ && conn < 0) conn = accept_within(listener_, 50);
    if (conn < 0) return;
    // With an empty greeting nothing is sent: the server accepts and stays silent.
    if (!greeting_.empty()) send_all(conn, greeting_ + "\r\n");
    std::string buf;
    int data_listener = -1;
    while (!stop_) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char chunk[4096];
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      // One read can bring several commands or a part of one. Complete lines are taken, and the
      // rest waits in buf for the next read.
      for (std::size_t lf; (lf = buf.find("\r\n")) != std::string::npos;) {
        const std::string cmd = buf.substr(0, lf);
        buf.erase(0, lf + 2);
        {
          // Logged before the reply is sent, so a client that has its answer finds the command in
          // the list.
          std::lock_guard<std::mutex> l(mu_);
          commands_.push_back(cmd);
        }
        if (cmd == "PASV" || cmd == "EPSV") {
          const std::string reply = handler_(cmd);
          if (!reply.empty()) {
            send_all(conn, reply + "\r\n");
            continue;
          }
          std::uint16_t dp = 0;
          if (data_listener >= 0) ::close(data_listener);
          data_listener = listen_loopback(dp);
          // A 227 reply carries the port as two bytes: 50000 becomes 195,80.
          send_all(conn, cmd == "EPSV" ? "229 Entering Extended Passive Mode (|||" + std::to_string(dp) + "|)\r\n"
                                       : "227 Entering Passive Mode (" + pasv_host + "," + std::to_string(dp / 256) +
                                             "," + std::to_string(dp % 256) + ").\r\n");
          continue;
        }
        const std::string reply = handler_(cmd);
        send_all(conn, reply + "\r\n");
        // Without an earlier passive request, a 150 moves no data and gets no closing reply.
        if (reply.starts_with("150") && data_listener >= 0) {
          transfer(cmd, data_listener);
          send_all(conn, closing + "\r\n");
        }
      }
    }
    if (data_listener >= 0) ::close(data_listener);
    ::close(conn);
  }

  void transfer(const std::string& cmd, int data_listener) {
    const int d = accept_within(data_listener, 5000);
    // The caller still sends the closing reply when no data connection came.
    if (d < 0) return;
    if (cmd.starts_with("STOR") || cmd.starts_with("APPE")) {
      char chunk[65536];
      // The client marks the end of an upload by closing the data connection, which makes recv
      // return 0.
      for (ssize_t n; (n = ::recv(d, chunk, sizeof chunk, 0)) > 0;) {
        std::lock_guard<std::mutex> l(mu_);
        uploaded_.append(chunk, static_cast<std::size_t>(n));
      }
    } else {
      const auto it = downloads.find(cmd);
      send_all(d, it != downloads.end() ? it->second : download);
    }
    ::close(d);
  }

  std::string greeting_;
  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::string uploaded_;
};

// A server that logs anyone in and then answers from the table; unknown commands get 502.
inline ScriptedServer::Handler table(std::map<std::string, std::string> replies) {
  // emplace leaves an existing key alone, so a reply given by the test wins over these defaults.
  replies.emplace("USER u", "331 Password required");
  replies.emplace("PASS secret", "230 Logged in");
  replies.emplace("TYPE I", "200 Binary");
  replies.emplace("NOOP", "200 ok");
  replies.emplace("EPSV", "");  // the server answers with its data port
  replies.emplace("PASV", "");
  return [replies](const std::string& cmd) {
    // An exact key is tried before the patterns ending in "*", so one path can have its own reply
    // beside "LIST*".
    const auto it = replies.find(cmd);
    if (it != replies.end()) return it->second;
    for (const auto& [prefix, reply] : replies)
      if (prefix.ends_with("*") && cmd.starts_with(prefix.substr(0, prefix.size() - 1))) return reply;
    return std::string("502 Command not implemented");
  };
}

inline std::unique_ptr<varnel_core::ftp::FtpTransport> login(ScriptedServer& s) {
  auto t = varnel_core::ftp::FtpTransport::connect(s.credentials());
  if (!t) {
    ADD_FAILURE() << t.error().display();
    return nullptr;
  }
  return std::move(*t);
}

// The commands after the login exchange (USER, PASS, TYPE I, FEAT).
inline std::vector<std::string> after_login(ScriptedServer& s) {
  auto c = s.commands();
  // The min keeps the range valid when fewer than four commands arrived.
  c.erase(c.begin(), c.begin() + std::min<std::size_t>(4, c.size()));
  return c;
}

using Commands = std::vector<std::string>;

}  // namespace varnel_test::scripted
