// The FTP transport against real servers: vsftpd (plain and explicit TLS) and pyftpdlib.
#include <gtest/gtest.h>

#include "ftp/ftp.hpp"
#include "support/ftp_server.hpp"

using namespace varnel_core;
using varnel_test::FtpServer;

namespace {

std::unique_ptr<ftp::FtpTransport> login(const FtpServer& s) {
  auto t = ftp::FtpTransport::connect(s.credentials());
  if (!t) {
    ADD_FAILURE() << t.error().display() << "\n" << s.log();
    return nullptr;
  }
  return std::move(*t);
}

}  // namespace

TEST(FtpServers, Smoke) {
  for (auto [kind, tls] : {std::pair{FtpServer::Kind::Vsftpd, false}, std::pair{FtpServer::Kind::Vsftpd, true},
                           std::pair{FtpServer::Kind::Pyftpdlib, false}}) {
    auto s = FtpServer::start(kind, tls);
    if (tls) s->trust_certificate();
    s->put_file("a.txt", "hello");
    auto t = login(*s);
    ASSERT_TRUE(t);
    auto l = t->list_dir(s->remote());
    ASSERT_TRUE(l) << l.error().display() << s->log();
    for (auto& e : *l) printf("%s %d %llu\n", e.name.c_str(), e.is_dir, (unsigned long long)e.size);
    varnel_test::TempDir d;
    auto r = t->download(s->remote("a.txt"), d / "a");
    ASSERT_TRUE(r) << r.error().display() << s->log();
    EXPECT_EQ(varnel_test::read_file(d / "a"), "hello");
    auto u = t->upload(d / "a", s->remote("b.txt"));
    ASSERT_TRUE(u) << u.error().display() << s->log();
    EXPECT_EQ(varnel_test::read_file(s->files() / "b.txt"), "hello");
  }
}
