// One clock: an FTP server whose clock is an hour ahead or behind neither makes a sync skip a local
// edit nor overwrite a newer local file, because the uploaded copy carries the local time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "connect/connect.hpp"
#include "ops/ops.hpp"
#include "support/ftp_server.hpp"

using namespace varnel_core;
using varnel_test::FtpServer;
namespace fs = std::filesystem;

namespace {

struct Shifted {
  FtpServer::Kind kind;
  long shift;
};

void set_time(const fs::path& p, std::int64_t t) {
  const timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

std::int64_t disk_time(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// One server with its clock shifted, a connection, and a local folder synchronised with a remote one.
class ShiftedClock : public ::testing::TestWithParam<Shifted> {
 protected:
  void open(bool takes_times) {
    server_ = FtpServer::start(GetParam().kind, false, false, 0, false, GetParam().shift, takes_times);
    auto t = transport::connect(server_->credentials());
    ASSERT_TRUE(t) << t.error().display() << "\n" << server_->log();
    t_ = std::move(*t);
    remote_ = server_->make_folder("synced");
    served_ = server_->files() / "synced";
  }
  // Answers the files copied.
  std::uint64_t sync(bool download) {
    const ops::XferCallback go = [](const ops::XferEvent&) { return true; };
    auto r = ops::sync(*t_, src_, remote_, download, false, "", go);
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->copied : 0;
  }

  std::unique_ptr<FtpServer> server_;
  TransportPtr t_;
  std::string remote_;
  fs::path served_;
  varnel_test::TempDir local_{"varnel-clock-"};
  fs::path src_ = local_.path() / "src";
};

TEST_P(ShiftedClock, SyncsNeitherSkipALocalEditNorOverwriteANewerLocalFile) {
  open(true);
  if (HasFatalFailure()) return;
  const std::int64_t now = std::time(nullptr);

  varnel_test::write_file(src_ / "notes.txt", "first");
  set_time(src_ / "notes.txt", now - 600);
  ASSERT_EQ(sync(false), 1u);
  // The copy carries the local time, not the server's clock.
  EXPECT_EQ(disk_time(served_ / "notes.txt"), now - 600);

  // An edit ten minutes later goes up, and only once.
  varnel_test::write_file(src_ / "notes.txt", "second, longer");
  set_time(src_ / "notes.txt", now - 300);
  EXPECT_EQ(sync(false), 1u);
  EXPECT_EQ(varnel_test::read_file(served_ / "notes.txt"), "second, longer");
  EXPECT_EQ(sync(false), 0u);

  // A local edit made since is newer than the server's copy: a download sync leaves it.
  varnel_test::write_file(src_ / "notes.txt", "third");
  set_time(src_ / "notes.txt", now - 60);
  EXPECT_EQ(sync(true), 0u);
  EXPECT_EQ(varnel_test::read_file(src_ / "notes.txt"), "third");
  EXPECT_EQ(sync(false), 1u);
  EXPECT_EQ(varnel_test::read_file(served_ / "notes.txt"), "third");
}

// A server that takes no time keeps its own clock on the copy: comparisons take off the offset
// measured at the first upload of the connection, so an edit made after a copy still goes up and a
// local file newer than the copy is not overwritten.
class ShiftedClockKeptOnCopies : public ShiftedClock {};

TEST_P(ShiftedClockKeptOnCopies, AServerThatKeepsItsOwnTimeIsComparedOnOurClock) {
  open(false);
  if (HasFatalFailure()) return;
  varnel_test::write_file(src_ / "notes.txt", "first");
  set_time(src_ / "notes.txt", std::time(nullptr) - 600);
  ASSERT_EQ(sync(false), 1u);
  // The copy keeps the server's clock; the transport tells it on ours.
  EXPECT_NEAR(static_cast<double>(disk_time(served_ / "notes.txt") - std::time(nullptr)), GetParam().shift, 5);
  auto copy = t_->stat_file(remote_ + "/notes.txt");
  ASSERT_TRUE(copy && copy->mtime);
  EXPECT_NEAR(static_cast<double>(*copy->mtime - std::time(nullptr)), 0, 5);

  // An edit made after the copy, by our clock, goes up.
  varnel_test::write_file(src_ / "notes.txt", "second, longer");
  set_time(src_ / "notes.txt", std::time(nullptr) + 30);
  EXPECT_EQ(sync(false), 1u);
  EXPECT_EQ(varnel_test::read_file(served_ / "notes.txt"), "second, longer");
  // A local edit newer than the server's copy is not overwritten by a download sync.
  varnel_test::write_file(src_ / "notes.txt", "third");
  set_time(src_ / "notes.txt", std::time(nullptr) + 60);
  EXPECT_EQ(sync(true), 0u);
  EXPECT_EQ(varnel_test::read_file(src_ / "notes.txt"), "third");
}

const Shifted SHIFTS[] = {
    {FtpServer::Kind::Vsftpd, 3600},   {FtpServer::Kind::Vsftpd, -3600},  {FtpServer::Kind::Proftpd, 3600},
    {FtpServer::Kind::Proftpd, -3600}, {FtpServer::Kind::PureFtpd, 3600}, {FtpServer::Kind::PureFtpd, -3600},
};

std::string shift_name(const ::testing::TestParamInfo<Shifted>& info) {
  std::string name = FtpServer::name(info.param.kind);
  for (char& c : name)
    if (c == '-') c = '_';
  return name + (info.param.shift > 0 ? "_ahead" : "_behind");
}

INSTANTIATE_TEST_SUITE_P(Servers, ShiftedClock, ::testing::ValuesIn(SHIFTS), shift_name);
// vsftpd told not to set times (mdtm_write=NO).
INSTANTIATE_TEST_SUITE_P(Servers, ShiftedClockKeptOnCopies,
                         ::testing::Values(Shifted{FtpServer::Kind::Vsftpd, 3600},
                                           Shifted{FtpServer::Kind::Vsftpd, -3600}),
                         shift_name);

}  // namespace
