// Set-up failures with their exact texts, and connections through a jump host.
#include "sftp/jump.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connect/auto_reconnect.hpp"
#include "connect/connect.hpp"
#include "net/tcp.hpp"
#include "sftp/sftp_transport.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using varnel_test::SshServer;
using varnel_test::SshServerOptions;
namespace fs = std::filesystem;

namespace {

// The program's own known_hosts file under the test home. One test reads the recorded keys from
// it, another deletes it so that the jump host is unknown again.
fs::path app_file() { return varnel_test::test_home() / ".config/varnel/known_hosts"; }

// Accepts connections and never says anything.
struct SilentListener {
  int fd = -1;
  std::uint16_t port = 0;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. After
  // listen() the kernel completes connections by itself, so a client gets through although
  // accept() is never called.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// Login details for `s` as a jump host. AcceptNew lets a server with a fresh key through without a
// question; a test that wants the question replaces host_key afterwards.
JumpHost jump_of(const SshServer& s, Auth auth) {
  JumpHost j;
  j.host = "127.0.0.1";
  j.port = s.port();
  j.username = varnel_test::SSH_TEST_USER;
  j.auth = std::move(auth);
  j.host_key = host_key::AcceptNew{};
  return j;
}

}  // namespace

TEST(SftpSetup, ServerThatNeverSendsItsBanner) {
  SilentListener silent;
  auto stream = net::tcp_connect("127.0.0.1", silent.port);
  ASSERT_TRUE(stream.ok());
  Credentials c;
  c.host = "127.0.0.1";
  c.port = silent.port;
  // The stream goes in without a tunnel, and the 1000 ms limit is what the expected text gives as
  // "within 1 s".
  auto t = sftp::SftpTransport::connect(c, std::move(stream).value(), std::nullopt, std::chrono::milliseconds(1000));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().display(),
            "connection failed: the server accepted the connection but did not complete the SSH handshake within 1 s");
}

TEST(JumpHostTunnel, PasswordAndKeyThroughTheJumpHost) {
  SshServer target;
  SshServer jump;
  const std::string dir = target.make_user_dir("j").string();
  varnel_test::write_file(fs::path(dir) / "hello", "hi");
  // One round per way of logging in to the jump host. The target takes its own RSA key in both.
  for (Auth a : {Auth{auth::Password{varnel_test::SSH_TEST_PASSWORD}},
                 Auth{auth::Key{jump.user_key("ed25519").string(), std::nullopt}}}) {
    Credentials c = target.credentials(auth::Key{target.user_key("rsa").string(), std::nullopt});
    c.jump = jump_of(jump, a);
    // connect_raw answers the bare transport without the AutoReconnect wrapper, which is what lets
    // the cast below reach SftpTransport.
    auto t = transport::connect_raw(c);
    ASSERT_TRUE(t.ok()) << t.error().display();
    auto* s = dynamic_cast<sftp::SftpTransport*>(t->get());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->tunnelled());
    auto list = (*t)->list_dir(dir);
    ASSERT_TRUE(list.ok()) << list.error().display();
    EXPECT_EQ(list->size(), 1u);
    // A transfer large enough to need many rounds of the forwarding thread.
    const std::string data = varnel_test::random_bytes(3 * 1024 * 1024 + 5, 2);
    varnel_test::TempDir local("varnel-local-");
    varnel_test::write_file(local / "src", data);
    ASSERT_TRUE((*t)->upload(local / "src", dir + "/big").ok());
    ASSERT_TRUE((*t)->download(dir + "/big", local / "back").ok());
    EXPECT_EQ(varnel_test::sha256_file(local / "back"), varnel_test::sha256_hex(data));
    auto e = (*t)->exec_command("echo ok");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->stdout, "ok\n");
    // The next round lists the same folder and again expects "hello" alone, so the large file has
    // to go.
    ASSERT_TRUE((*t)->remove_file(dir + "/big").ok());
  }
  // Both keys were recorded under their own names; the target's by its own host and port.
  const std::string known = varnel_test::read_file(app_file());
  // A host on a port other than 22 is written as [host]:port. The target must appear under its
  // real port, not under the local port of the tunnel it was reached through.
  EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(jump.port()) + " " + jump.host_public_key()), std::string::npos);
  EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(target.port()) + " " + target.host_public_key()),
            std::string::npos);
}

TEST(JumpHostTunnel, JumpHostFailuresNameTheJumpHost) {
  SshServer target;
  Credentials c = target.credentials();
  // Nothing listens on this port, so the attempt ends at the TCP connection and the password "x"
  // is never asked for.
  const auto closed = varnel_test::free_port();
  JumpHost j;
  j.host = "127.0.0.1";
  j.port = closed;
  j.username = varnel_test::SSH_TEST_USER;
  j.auth = auth::Password{"x"};
  c.jump = j;
  auto r = transport::connect_raw(c);
  ASSERT_FALSE(r.ok());
  const std::string p = std::to_string(closed);
  // The prefix "jump host:" tells which of the two servers failed, and the port is the jump
  // host's.
  EXPECT_EQ(r.error().display(), "connection failed: jump host: 127.0.0.1:" + p +
                                     " refused the connection \u2014 nothing is listening on port " + p);

  SshServer jump;
  // The jump host is reachable now, so the wrong password is what fails, and the error kind
  // changes from a connection failure to Auth.
  c.jump = jump_of(jump, auth::Password{"wrong"});
  r = transport::connect_raw(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Auth) << r.error().display();

  c.jump = jump_of(jump, auth::Password{varnel_test::SSH_TEST_PASSWORD});
  c.jump->host_key = host_key::Ask{};
  std::error_code ec;
  // The attempt before ran under AcceptNew and can have recorded the jump host's key. With Ask, a
  // recorded key would let the connection through, so the file is removed first.
  fs::remove(app_file(), ec);
  r = transport::connect_raw(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::UnknownHostKey);
  // The target still has its own host key setting; the fingerprint shows that it was the jump
  // host's key that stopped the connection.
  EXPECT_EQ(r.error().text, jump.host_fingerprint());
}

TEST(JumpHostTunnel, JumpHostWithoutForwardingFailsInTheTargetHandshake) {
  SshServer target;
  SshServerOptions o;
  // The login to the jump host still works. The refusal shows only when the first bytes for the
  // target find no way through, hence an error of the target's session.
  o.tcp_forwarding = false;
  SshServer jump(o);
  Credentials c = target.credentials();
  c.jump = jump_of(jump, auth::Password{varnel_test::SSH_TEST_PASSWORD});
  auto r = transport::connect_raw(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Connection) << r.error().display();
  // rfind from position 0 answers 0 only when the text begins with this prefix.
  EXPECT_EQ(r.error().text.rfind("[Session(", 0), 0u) << r.error().text;
}

TEST(JumpHostTunnel, ASecondLocalConnectionIsNeverServed) {
  SshServer target;
  SshServer jump;
  // The tunnel is opened by hand instead of through connect_raw, so the test can get at its local
  // port before the SSH client uses the stream.
  auto opened = jump::open(jump_of(jump, auth::Password{varnel_test::SSH_TEST_PASSWORD}), "127.0.0.1", target.port());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // The far end of our own stream is the tunnel's listening address, which is where the second
  // connection has to go.
  ASSERT_EQ(::getpeername(opened->stream.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  // Another local process connects to the tunnel's port and speaks first.
  const int intruder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(intruder, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  // The 11 bytes are a complete SSH identification line with its CR LF. MSG_NOSIGNAL turns a
  // closed connection into an error return instead of a SIGPIPE that would end the test program.
  ASSERT_EQ(::send(intruder, "SSH-2.0-x\r\n", 11, MSG_NOSIGNAL), 11);

  // Our own client is served all the same.
  auto t = sftp::SftpTransport::connect(target.credentials(), std::move(opened->stream), std::move(opened->tunnel));
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_TRUE((*t)->keepalive().ok());
  // 200,000 microseconds are 0.2 s. Without a limit, recv would wait for ever on a connection that
  // is left open but unserved.
  timeval tv{0, 200000};
  ::setsockopt(intruder, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  // 0 means the tunnel closed the connection and -1 a timeout or a reset; either will do, as long
  // as no byte arrives.
  EXPECT_LE(::recv(intruder, buf, sizeof buf, 0), 0);  // never an SSH banner
  ::close(intruder);
}

TEST(JumpHostTunnel, DroppingTheTransportStopsTheTunnel) {
  SshServer target;
  SshServer jump;
  Credentials c = target.credentials();
  c.jump = jump_of(jump, auth::Password{varnel_test::SSH_TEST_PASSWORD});
  auto t = transport::connect(c);
  ASSERT_TRUE(t.ok()) << t.error().display();
  // A round trip to the target first, so the tunnel is known to be carrying data when it is
  // dropped.
  ASSERT_TRUE((*t)->keepalive().ok());
  t.value().reset();  // joins the forwarding thread; a hang here fails the test by its time limit
  SUCCEED();
}

TEST(JumpHostTunnel, ReconnectsThroughANewTunnel) {
  SshServer target;
  SshServer jump;
  Credentials c = target.credentials();
  c.jump = jump_of(jump, auth::Password{varnel_test::SSH_TEST_PASSWORD});
  const std::string dir = target.make_user_dir("rj").string();
  auto t = transport::connect(c);
  ASSERT_TRUE(t.ok()) << t.error().display();
  // The static_cast relies on transport::connect answering an AutoReconnect, so connect_raw would
  // not do here.
  auto& wrapper = static_cast<transport::AutoReconnect&>(**t);
  // Kept for its address alone and never followed, since the reconnection replaces the object.
  const Transport* before = wrapper.inner();
  // Only the target restarts. The jump host keeps running, yet the new session needs a tunnel of
  // its own, which the last check confirms.
  target.restart();
  auto list = (*t)->list_dir(dir);
  EXPECT_TRUE(list.ok()) << list.error().display();
  EXPECT_NE(wrapper.inner(), before);
  EXPECT_TRUE(dynamic_cast<const sftp::SftpTransport&>(*wrapper.inner()).tunnelled());
}
