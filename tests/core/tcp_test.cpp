#include <gtest/gtest.h>

#include "net/tcp.hpp"
#include "support/harness.hpp"

using namespace varnel_core;

TEST(TcpConnect, ClosedPortGivesRefusedTextWithPortTwice) {
  const auto port = varnel_test::free_port();
  auto r = net::tcp_connect("127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  const std::string p = std::to_string(port);
  EXPECT_EQ(r.error().display(), "connection failed: 127.0.0.1:" + p +
                                     " refused the connection \u2014 nothing is listening on port " + p);
}

TEST(TcpConnect, UnresolvableHostNamesTheHost) {
  auto r = net::tcp_connect("no-such-host.invalid", 22);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("connection failed: cannot resolve host \u201cno-such-host.invalid\u201d", 0),
            0u);
}
