// Listings and data connections on the real servers: MLSD where the server has it (pyftpdlib),
// LIST where it has not (vsftpd), odd entries on disk, and extended passive mode over IPv6.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "ftp/ftp.hpp"
#include "ops/sync.hpp"
#include "ops/transfer.hpp"
#include "support/ftp_server.hpp"

using namespace varnel_core;
using varnel_test::FtpServer;
using varnel_test::read_file;
using varnel_test::TempDir;
namespace fs = std::filesystem;

namespace {

// 2020-09-13 12:26:47 UTC: seconds that a minute-precise listing cannot show.
constexpr std::int64_t STAMP = 1600000007;

std::unique_ptr<ftp::FtpTransport> login(const FtpServer& s) {
  auto t = ftp::FtpTransport::connect(s.credentials());
  if (!t) {
    ADD_FAILURE() << t.error().display() << "\n" << s.log();
    return nullptr;
  }
  return std::move(*t);
}

const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

void stamp(const fs::path& p) {
  const utimbuf times{STAMP, STAMP};
  ::utime(p.c_str(), &times);
}

}  // namespace

// pyftpdlib's MLSD gives exact times and permissions; vsftpd's LIST gives a date for an old file
// and no permissions. Both keep names with leading and inner spaces whole.
TEST(FtpListingPaths, MachineListingOnPyftpdlibAndListOnVsftpd) {
  for (const auto kind : {FtpServer::Kind::Pyftpdlib, FtpServer::Kind::Vsftpd}) {
    const bool machine = kind == FtpServer::Kind::Pyftpdlib;
    SCOPED_TRACE(machine ? "pyftpdlib" : "vsftpd");
    auto s = FtpServer::start(kind);
    const std::string dir = s->make_folder("odd");
    s->put_file("odd/plain.txt", "12345");
    s->put_file("odd/  lead", "x");
    s->put_file("odd/two  spaces ", "xy");
    fs::create_directory(s->files() / "odd/sub");
    fs::permissions(s->files() / "odd/plain.txt", fs::perms(0640));
    for (const char* f : {"plain.txt", "  lead", "two  spaces ", "sub"}) stamp(s->files() / "odd" / f);
    auto t = login(*s);
    ASSERT_TRUE(t);

    auto l = t->list_dir(dir);
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_TRUE(t->last_listing_complete());
    EXPECT_EQ(l->size(), 4u);
    for (const char* name : {"  lead", "two  spaces "}) EXPECT_TRUE(find(*l, name)) << "[" << name << "]";
    const Entry* plain = find(*l, "plain.txt");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size, 5u);
    const Entry* sub = find(*l, "sub");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->is_dir);
    if (machine) {
      EXPECT_EQ(plain->mtime, std::optional(STAMP));
      EXPECT_EQ(plain->perms, std::optional<std::string>("rw-r-----"));
    } else {
      EXPECT_EQ(plain->mtime, std::optional<std::int64_t>(STAMP - STAMP % 86400));
      EXPECT_FALSE(plain->perms);
    }
    EXPECT_TRUE(s->log().find(machine ? "MLSD" : "LIST") != std::string::npos) << s->log();
  }
}

// A pipe on the server is listed as one and passed over by folder downloads and syncs, which go on
// with the files beside it.
TEST(FtpListingPaths, PipesAreListedAndNeverDownloaded) {
  auto s = FtpServer::start(FtpServer::Kind::Vsftpd);
  const std::string dir = s->make_folder("dev");
  s->put_file("dev/a.txt", "abc");
  ASSERT_EQ(::mkfifo((s->files() / "dev/pipe").c_str(), 0644), 0);
  auto t = login(*s);
  ASSERT_TRUE(t);
  auto l = t->list_dir(dir);
  ASSERT_TRUE(l) << l.error().display();
  const Entry* pipe = find(*l, "pipe");
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->special, 'p');
  EXPECT_FALSE(pipe->is_dir);

  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "folder download");
    TempDir local;
    std::vector<ops::XferEvent::Skipped> skipped;
    const ops::XferCallback cb = [&](const ops::XferEvent& e) {
      if (const auto* k = std::get_if<ops::XferEvent::Skipped>(&e.value)) skipped.push_back(*k);
      return true;
    };
    if (sync) {
      auto r = ops::sync(*t, local.path(), dir, true, true, "", cb);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->copied, 1u);
    } else {
      auto r = ops::download_dir_opts(*t, dir, local.path(), ops::Filter{}, ops::ConflictMode::Overwrite, cb);
      ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_EQ(read_file(local / "a.txt"), "abc");
    EXPECT_FALSE(fs::exists(fs::symlink_status(local / "pipe")));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].local, local / "pipe");
    EXPECT_EQ(skipped[0].why, ops::SPECIAL_SKIPPED);
  }
}

// Servers reachable only over IPv6: the data connections use EPSV, and a file goes both ways.
TEST(FtpIpv6, ExtendedPassiveModeOnLoopbackSix) {
  for (const auto kind : {FtpServer::Kind::Vsftpd, FtpServer::Kind::Pyftpdlib}) {
    SCOPED_TRACE(kind == FtpServer::Kind::Vsftpd ? "vsftpd" : "pyftpdlib");
    auto s = FtpServer::start(kind, false, true);
    EXPECT_EQ(s->credentials().host, "::1");
    auto t = login(*s);
    ASSERT_TRUE(t);
    TempDir local;
    varnel_test::write_file(local / "up.txt", "over six");
    ASSERT_TRUE(t->upload(local / "up.txt", s->remote("up.txt")));
    auto l = t->list_dir(s->remote());
    ASSERT_TRUE(l) << l.error().display();
    ASSERT_TRUE(find(*l, "up.txt"));
    ASSERT_TRUE(t->download(s->remote("up.txt"), local / "down.txt"));
    EXPECT_EQ(read_file(local / "down.txt"), "over six");
    // The command as each server logs it.
    const auto sent = [&](const std::string& cmd) {
      const std::string logged = kind == FtpServer::Kind::Vsftpd ? "\"" + cmd + "\"" : "<- " + cmd;
      return s->log().find(logged) != std::string::npos;
    };
    EXPECT_TRUE(sent("EPSV")) << s->log();
    EXPECT_FALSE(sent("PASV")) << s->log();
  }
}
