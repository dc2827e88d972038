/*
 * Drives net::tcp_connect against loopback ports and one unresolvable name, and compares the error
 * texts users see with exact strings. The failing cases cover a closed port, a name that does not
 * resolve and a peer that stays silent until the time limit. The last case inspects the options of
 * a connected socket. Listeners bind to port 0 and read the chosen port back with getsockname, so
 * runs do not collide on a fixed number.
 */
#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/harness.hpp"

using namespace varnel_core;

TEST(TcpConnect, ClosedPortGivesRefusedTextWithPortTwice) {
  const auto port = varnel_test::free_port();
  auto r = net::tcp_connect("127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  const std::string p = std::to_string(port);
  EXPECT_EQ(r.error().display(),
            "connection failed: 127.0.0.1:" + p + " refused the connection \u2014 nothing is listening on port " + p);
}

TEST(TcpConnect, UnresolvableHostNamesTheHost) {
  auto r = net::tcp_connect("no-such-host.invalid", 22);
  ASSERT_FALSE(r.ok());
  // Just the start is compared, since what follows the host name may carry the resolver's own
  // wording.
  EXPECT_EQ(r.error().display().rfind("connection failed: cannot resolve host \u201cno-such-host.invalid\u201d", 0),
            0u);
}

namespace {

// A listener that never accepts, with its backlog already full, so new attempts get no answer.
struct FullBacklog {
  int listener = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;
  FullBacklog() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Backlog 0 can still queue a connection, so several attempts are made. They are non-blocking
    // because a blocking connect would hang here once the queue is full.
    for (int i = 0; i < 8; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(s);
    }
    // Non-blocking connects return before their handshakes finish; the pause lets the queue fill
    // before the test makes its own attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullBacklog() {
    for (int s : fillers) ::close(s);
    ::close(listener);
  }
};

}  // namespace

TEST(TcpConnect, NoAnswerGivesTheDidNotRespondText) {
  FullBacklog full;
  // The limit of 1000 ms must come back as "1 s" in the text.
  auto r = net::tcp_connect("127.0.0.1", full.port, std::chrono::milliseconds(1000));
  ASSERT_FALSE(r.ok());
  const std::string p = std::to_string(full.port);
  EXPECT_EQ(r.error().display(), "connection failed: 127.0.0.1:" + p +
                                     " did not respond within 1 s \u2014 the host may be down, unreachable from "
                                     "this network, or the port is firewalled");
}

TEST(TcpConnect, StreamIsTunedForDeadLinks) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 4);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  // No accept is needed: the kernel completes the handshake for a connection waiting in the
  // backlog.
  auto r = net::tcp_connect("127.0.0.1", ntohs(a.sin_port));
  ASSERT_TRUE(r.ok()) << r.error().display();
  int v = 0;
  socklen_t vl = sizeof v;
  ::getsockopt(r->get(), SOL_SOCKET, SO_KEEPALIVE, &v, &vl);
  EXPECT_EQ(v, 1);
  ::getsockopt(r->get(), IPPROTO_TCP, TCP_NODELAY, &v, &vl);
  EXPECT_EQ(v, 1);
  unsigned int ut = 0;
  socklen_t ul = sizeof ut;
  ::getsockopt(r->get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ut, &ul);
  // Zero would mean the system default, so a value above it shows that a limit was set.
  EXPECT_GT(ut, 0u);
  EXPECT_EQ(::fcntl(r->get(), F_GETFL) & O_NONBLOCK, 0);
  ::close(l);
}
