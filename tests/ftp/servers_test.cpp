// The FTP transport against real servers: vsftpd (plain and explicit TLS) and pyftpdlib.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "connect/connect.hpp"
#include "ftp/ftp.hpp"
#include "ops/streams.hpp"
#include "support/ftp_server.hpp"

using namespace varnel_core;
using varnel_test::FtpServer;
using varnel_test::read_file;
using varnel_test::TempDir;
namespace fs = std::filesystem;

namespace {

struct Flavour {
  const char* name;
  FtpServer::Kind kind;
  bool tls;
};

const Flavour FLAVOURS[] = {
    {"vsftpd", FtpServer::Kind::Vsftpd, false},
    {"vsftpd-tls", FtpServer::Kind::Vsftpd, true},
    {"pyftpdlib", FtpServer::Kind::Pyftpdlib, false},
};

void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

std::unique_ptr<FtpServer> start(const Flavour& f) {
  auto s = FtpServer::start(f.kind, f.tls);
  if (f.tls) s->trust_certificate();
  return s;
}

std::unique_ptr<ftp::FtpTransport> login(const FtpServer& s) {
  auto t = ftp::FtpTransport::connect(s.credentials());
  if (!t) {
    ADD_FAILURE() << t.error().display() << "\n" << s.log();
    return nullptr;
  }
  return std::move(*t);
}

// Extra streams for a split transfer, each a login of its own and started with the job; `asked`
// counts them.
struct ExtraLogins {
  const FtpServer& server;
  std::vector<std::unique_ptr<ftp::FtpTransport>> made =
      std::vector<std::unique_ptr<ftp::FtpTransport>>(ops::MAX_STREAMS);
  std::atomic<int> asked{0};
  ops::Streams streams(Transport& first, ops::Writes writes = {}) {
    return {first,
            [this](std::size_t slot) -> Transport* {
              ++asked;
              made[slot] = login(server);
              return made[slot].get();
            },
            ops::MAX_STREAMS, std::move(writes), ops::MAX_STREAMS - 1};
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> n;
  for (const auto& e : entries) n.push_back(e.name);
  std::sort(n.begin(), n.end());
  return n;
}

// Records every progress call; answers false at call number `stop_at` (never when 0).
struct Recorder {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::size_t stop_at = 0;
  std::function<void()> on_first;
  Progress fn() {
    return [this](std::uint64_t done, std::uint64_t total) {
      calls.emplace_back(done, total);
      if (calls.size() == 1 && on_first) on_first();
      return stop_at == 0 || calls.size() < stop_at;
    };
  }
};

class ServerTest : public ::testing::TestWithParam<Flavour> {};

std::string flavour_name(const ::testing::TestParamInfo<Flavour>& i) {
  std::string n = i.param.name;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Ftp, ServerTest, ::testing::ValuesIn(FLAVOURS), flavour_name);

TEST_P(ServerTest, LoginWithGoodAndBadPassword) {
  auto s = start(GetParam());
  ASSERT_TRUE(login(*s));
  auto creds = s->credentials();
  creds.auth = auth::Password{"wrong"};
  auto bad = ftp::FtpTransport::connect(creds);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Auth);
  EXPECT_TRUE(bad.error().text.starts_with("Invalid response: [530] 530 ")) << bad.error().text;
}

TEST_P(ServerTest, FileOperationsAndListing) {
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  const std::string dir = s->remote("work");
  ASSERT_TRUE(t->mkdir(dir)) << s->log();
  EXPECT_EQ(t->mkdir(s->remote("missing/child")).error().kind, ErrorKind::Protocol);  // no parents made
  s->put_file("work/.hidden", "h");
  s->put_file("work/plain.txt", "12345");
  fs::create_symlink("plain.txt", s->files() / "work" / "link");
  fs::create_directory(s->files() / "work" / "sub");
  ::utime((s->files() / "work" / "plain.txt").c_str(), nullptr);

  auto listed = t->list_dir(dir);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{".hidden", "link", "plain.txt", "sub"}));
  for (const auto& e : *listed) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.is_dir, e.name == "sub");
    if (e.name == "plain.txt") {
      EXPECT_EQ(e.size, 5u);
      ASSERT_TRUE(e.mtime);
      EXPECT_NEAR(static_cast<double>(*e.mtime), static_cast<double>(std::time(nullptr)), 120.0);
    }
    if (GetParam().kind == FtpServer::Kind::Vsftpd) {
      EXPECT_EQ(e.is_symlink, e.name == "link");
    }
  }

  ASSERT_TRUE(t->rename(dir + "/plain.txt", dir + "/renamed.txt"));
  EXPECT_TRUE(fs::exists(s->files() / "work" / "renamed.txt"));
  ASSERT_TRUE(t->set_permissions(dir + "/renamed.txt", 0100640)) << s->log();
  EXPECT_EQ(fs::status(s->files() / "work" / "renamed.txt").permissions() & fs::perms::all, fs::perms(0640));

  auto not_empty = t->remove_dir(dir);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(not_empty.error().text.starts_with("Invalid response: [550]")) << not_empty.error().text;
  EXPECT_NE(not_empty.error().text.find(dir), std::string::npos) << not_empty.error().text;

  for (const char* f : {"/.hidden", "/renamed.txt", "/link"}) ASSERT_TRUE(t->remove_file(dir + f)) << f;
  ASSERT_TRUE(t->remove_dir(dir + "/sub"));
  auto empty = t->list_dir(dir);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(t->remove_dir(dir));
  EXPECT_FALSE(fs::exists(s->files() / "work"));

  // vsftpd lists a missing folder as empty; pyftpdlib refuses it.
  if (GetParam().kind == FtpServer::Kind::Pyftpdlib) {
    auto gone = t->list_dir(dir);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::Protocol);
  }
  ASSERT_TRUE(t->keepalive());
  EXPECT_EQ(t->exec_command("ls").error().display(), "not implemented: exec is not supported on this protocol");
  EXPECT_EQ(t->copy_file("/a", "/b").error().display(), "not implemented: copy is not supported on this protocol");
  ASSERT_TRUE(t->disconnect());
  EXPECT_FALSE(t->keepalive());
}

// A binary file of a few MiB, not a multiple of the chunk size, both ways, byte for byte; the
// ASCII-mode server shows that transfers run in binary mode.
TEST_P(ServerTest, BinaryRoundTripByteForByte) {
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  TempDir local;
  const std::string data = varnel_test::random_bytes(5 * 1024 * 1024 + 12345, 7);
  varnel_test::write_file(local / "up.bin", data);

  Recorder up;
  auto sent = t->upload_progress(local / "up.bin", s->remote("big.bin"), up.fn());
  ASSERT_TRUE(sent) << sent.error().display() << s->log();
  EXPECT_EQ(*sent, data.size());
  EXPECT_EQ(varnel_test::sha256_file(s->files() / "big.bin"), varnel_test::sha256_hex(data));
  ASSERT_EQ(up.calls.size(), 11u);
  EXPECT_EQ(up.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{512 * 1024, data.size()}));
  EXPECT_EQ(up.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{data.size(), data.size()}));
  auto after = t->list_dir(s->remote());
  ASSERT_TRUE(after);
  EXPECT_EQ(names(*after), std::vector<std::string>{"big.bin"});  // no temporary file left

  struct utimbuf old_time {
    1609804800, 1609804800
  };  // 2021-01-05 00:00:00 UTC
  ::utime((s->files() / "big.bin").c_str(), &old_time);
  Recorder down;
  auto got = t->download_progress(s->remote("big.bin"), local / "down.bin", down.fn());
  ASSERT_TRUE(got) << got.error().display() << s->log();
  EXPECT_EQ(*got, data.size());
  EXPECT_EQ(varnel_test::sha256_file(local / "down.bin"), varnel_test::sha256_hex(data));
  ASSERT_FALSE(down.calls.empty());
  EXPECT_EQ(down.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{data.size(), data.size()}));
  struct stat st {};
  ::stat((local / "down.bin").c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1609804800);
}

TEST_P(ServerTest, AtomicUploadWritesBesideTheTargetAndCancelLeavesItAlone) {
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  TempDir local;
  const std::string data = varnel_test::random_bytes(3 * 1024 * 1024, 3);
  varnel_test::write_file(local / "report.txt", data);
  const std::string dir = s->make_folder("data");
  s->put_file("data/report.txt", "old");

  const std::string expected_temp = varnel_test::next_upload_temp("report.txt");
  bool temp_seen = false;
  Recorder cancel;
  cancel.stop_at = 1;
  cancel.on_first = [&] { temp_seen = fs::exists(s->files() / "data" / expected_temp); };
  auto r = t->upload_progress(local / "report.txt", dir + "/report.txt", cancel.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cancelled");
  EXPECT_TRUE(temp_seen);
  EXPECT_EQ(read_file(s->files() / "data" / "report.txt"), "old");
  auto listed = t->list_dir(dir);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(names(*listed), std::vector<std::string>{"report.txt"});

  ASSERT_TRUE(t->upload(local / "report.txt", dir + "/report.txt"));
  EXPECT_EQ(varnel_test::sha256_file(s->files() / "data" / "report.txt"), varnel_test::sha256_hex(data));
  EXPECT_EQ(fs::directory_iterator(s->files() / "data")->path().filename(), "report.txt");
}

// The temporary name is free on the first upload and taken by a leftover on the second (an earlier
// run under the same process id): both times the target holds exactly the new bytes.
TEST_P(ServerTest, AtomicUploadKeepsOnlyTheNewBytesWhetherOrNotTheTemporaryNameIsTaken) {
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  TempDir local;
  const std::string dir = s->make_folder("up");
  for (const bool leftover : {false, true}) {
    SCOPED_TRACE(leftover ? "leftover" : "free");
    const std::string data = varnel_test::random_bytes(2 * 1024 * 1024 + 7, leftover ? 22 : 21);
    varnel_test::write_file(local / "new.bin", data);
    const std::string temp = varnel_test::next_upload_temp("new.bin");
    if (leftover) s->put_file("up/" + temp, "bytes of an earlier run");
    auto sent =
        t->upload_progress(local / "new.bin", dir + "/new.bin", [](std::uint64_t, std::uint64_t) { return true; });
    ASSERT_TRUE(sent) << sent.error().display() << s->log();
    EXPECT_EQ(*sent, data.size());
    EXPECT_EQ(varnel_test::sha256_file(s->files() / "up" / "new.bin"), varnel_test::sha256_hex(data));
    auto listed = t->list_dir(dir);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(names(*listed), std::vector<std::string>{"new.bin"});
  }
}

// A big upload over several connections, each writing its part of one temporary file from an
// offset, then the one rename. The start of that file is never written twice: a repeat of the
// first range onto the file the others fill is refused. Over TLS the download is split too.
// pyftpdlib refuses a write past its file's end ("554 REST position (5) > file size (4)"), so
// there the upload goes over one connection.
TEST_P(ServerTest, ABigFileMovesOverSeveralConnections) {
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  const bool ranged = GetParam().kind != FtpServer::Kind::Pyftpdlib;
  EXPECT_EQ(t->ranged_writes(), ranged);
  TempDir local;
  const std::string dir = s->make_folder("big");
  s->put_file("big/f.bin", "old");
  const std::string data = varnel_test::random_bytes(40 * 1024 * 1024 + 4321, 31);
  varnel_test::write_file(local / "f.bin", data);
  ExtraLogins extra{*s};
  const ops::Streams streams = extra.streams(*t);
  std::atomic<int>& asked = extra.asked;
  std::vector<std::uint64_t> seen;
  auto n = ops::upload_streams(streams, local / "f.bin", dir + "/f.bin", [&](std::uint64_t done, std::uint64_t) {
    seen.push_back(done);
    return true;
  });
  ASSERT_TRUE(n) << n.error().display() << s->log();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(varnel_test::sha256_file(s->files() / "big" / "f.bin"), varnel_test::sha256_hex(data));
  EXPECT_EQ(asked.load(), ranged ? 3 : 0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), data.size());
  auto listed = t->list_dir(dir);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(names(*listed), std::vector<std::string>{"f.bin"});

  asked = 0;
  seen.clear();
  auto m = ops::download_streams(streams, dir + "/f.bin", local / "down.bin", [&](std::uint64_t done, std::uint64_t) {
    seen.push_back(done);
    return true;
  });
  ASSERT_TRUE(m) << m.error().display() << s->log();
  EXPECT_EQ(*m, data.size());
  EXPECT_EQ(varnel_test::sha256_file(local / "down.bin"), varnel_test::sha256_hex(data));
  EXPECT_EQ(asked.load(), GetParam().tls ? 3 : 0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), data.size());
  EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"down.bin", "f.bin"}));

  s->put_file("big/.part", "kept");
  auto src = transport::open_local(local / "f.bin");
  ASSERT_TRUE(src);
  auto again =
      t->write_range(src->fd.get(), dir + "/.part", 0, 1024, [](std::uint64_t, std::uint64_t) { return true; });
  ASSERT_FALSE(again);
  EXPECT_EQ(read_file(s->files() / "big" / ".part"), "kept");
}

// pure-ftpd announces REST STREAM but truncates a STOR after REST at the end of what it sent and
// writes each STOR into a copy of its own; proftpd refuses a STOR after REST past its file's end
// ("554 REST: invalid … argument"), so a range could begin only once the one before it had ended.
// A probe finds that out once per session and a big upload goes over one stream. The probe leaves
// nothing.
TEST(FtpStreams, ServersWhoseRangedWritesDoNotLandGetOneStream) {
  const std::string data = varnel_test::random_bytes(20 * 1024 * 1024 + 17, 41);
  for (const auto kind : {FtpServer::Kind::PureFtpd, FtpServer::Kind::Proftpd}) {
    SCOPED_TRACE(FtpServer::name(kind));
    auto s = FtpServer::start(kind);
    auto t = login(*s);
    ASSERT_TRUE(t);
    // The session starts in the server's own folder, where the probe runs.
    const auto home_before = names_in(s->files());
    EXPECT_FALSE(t->ranged_writes());
    EXPECT_FALSE(t->ranged_writes());
    EXPECT_EQ(names_in(s->files()), home_before);
    TempDir local;
    varnel_test::write_file(local / "f.bin", data);
    ExtraLogins extra{*s};
    const ops::Streams streams = extra.streams(*t);
    std::atomic<int>& asked = extra.asked;
    const std::string dir = s->make_folder("up");
    auto n = ops::upload_streams(streams, local / "f.bin", dir + "/f.bin",
                                 [](std::uint64_t, std::uint64_t) { return true; });
    ASSERT_TRUE(n) << n.error().display() << s->log();
    EXPECT_EQ(varnel_test::sha256_file(s->files() / "up" / "f.bin"), varnel_test::sha256_hex(data));
    EXPECT_EQ(asked.load(), 0);
  }
}

// How many commands of a server log are `verb` with a path that holds `what`.
int commands_naming(const std::string& log, const std::string& verb, const std::string& what) {
  int n = 0;
  const std::string needle = "\"" + verb + " ";
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    const std::size_t end = log.find('"', at + 1);
    if (log.substr(at, end - at).find(what) != std::string::npos) ++n;
  }
  return n;
}

// vsftpd locks a file for each upload: a second connection's STOR into it waits for the first to
// end. A split upload there sees its streams take turns and splits no further, and the extra
// connections learn the ranged-write answer from the first instead of each running a probe. The
// process remembers the server for the account: the next upload goes over one stream from the start.
TEST(FtpStreams, OneWriterAtATimeEndsTheSplittingAndExtraStreamsRunNoProbe) {
  const std::string data = varnel_test::random_bytes(192 * 1024 * 1024 + 99, 43);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = start(Flavour{"vsftpd", FtpServer::Kind::Vsftpd, tls});
    auto t = login(*s);
    ASSERT_TRUE(t);
    TempDir local;
    varnel_test::write_file(local / "f.bin", data);
    ExtraLogins extra{*s};
    const auto registry = std::make_shared<ops::WriteClaims>();
    const ops::Writes account{registry, varnel_core::transport::server_key(s->credentials()), {}, s->user()};
    const ops::Streams streams = extra.streams(*t, account);
    const std::string dir = s->make_folder("up");
    auto n = ops::upload_streams(streams, local / "f.bin", dir + "/f.bin",
                                 [](std::uint64_t, std::uint64_t) { return true; });
    ASSERT_TRUE(n) << n.error().display() << s->log();
    EXPECT_EQ(varnel_test::sha256_file(s->files() / "up" / "f.bin"), varnel_test::sha256_hex(data));
    EXPECT_EQ(extra.asked.load(), 3);
    const std::string log = s->log();
    // The first byte, the first stream's run, and at most one run for each extra stream.
    const int writes =
        commands_naming(log, "STOR", "f.bin.varnel-part") + commands_naming(log, "APPE", "f.bin.varnel-part");
    EXPECT_GE(writes, 2) << log;
    EXPECT_LE(writes, 5) << log;
    // One probe: a store of four bytes, one of a byte after REST 1 and one past the end.
    EXPECT_EQ(commands_naming(log, "STOR", "varnel-range-probe"), 3) << log;

    // Another account on the same server has not been seen yet.
    EXPECT_FALSE((ops::Writes{registry, account.server, {}, "someone-else"}.one_writer_at_a_time()));
    const std::string more = varnel_test::random_bytes(64 * 1024 * 1024 + 5, 44);
    varnel_test::write_file(local / "g.bin", more);
    auto again = ops::upload_streams(streams, local / "g.bin", dir + "/g.bin",
                                     [](std::uint64_t, std::uint64_t) { return true; });
    ASSERT_TRUE(again) << again.error().display() << s->log();
    EXPECT_EQ(varnel_test::sha256_file(s->files() / "up" / "g.bin"), varnel_test::sha256_hex(more));
    const std::string after = s->log();
    // One transfer of the whole file into the temporary name.
    EXPECT_EQ(commands_naming(after, "STOR", "g.bin.varnel-part") + commands_naming(after, "APPE", "g.bin.varnel-part"),
              1)
        << after;
    EXPECT_EQ(extra.asked.load(), 3);
  }
}

// A server that lets in one session per address: the extra connections are refused and a big
// file still moves both ways over the one connection the job has.
TEST(FtpStreams, AServerThatRefusesExtraSessionsGetsTheFileOverOne) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = FtpServer::start(FtpServer::Kind::Vsftpd, tls, false, 1);
    if (tls) s->trust_certificate();
    // The session of the harness's own check that the server is up may still be ending.
    std::unique_ptr<ftp::FtpTransport> t;
    for (int i = 0; i < 500 && !t; ++i) {
      if (auto c = ftp::FtpTransport::connect(s->credentials()))
        t = std::move(*c);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(t) << s->log();
    TempDir local;
    const std::string dir = s->make_folder("one");
    const std::string data = varnel_test::random_bytes(24 * 1024 * 1024 + 5, 41);
    varnel_test::write_file(local / "f.bin", data);
    std::atomic<int> refused{0};
    const ops::Streams streams{*t,
                               [&](std::size_t) -> Transport* {
                                 if (!ftp::FtpTransport::connect(s->credentials())) ++refused;
                                 return nullptr;
                               },
                               ops::MAX_STREAMS,
                               {},
                               ops::MAX_STREAMS - 1};
    const Progress always = [](std::uint64_t, std::uint64_t) { return true; };
    auto n = ops::upload_streams(streams, local / "f.bin", dir + "/f.bin", always);
    ASSERT_TRUE(n) << n.error().display() << s->log();
    EXPECT_EQ(varnel_test::sha256_file(s->files() / "one" / "f.bin"), varnel_test::sha256_hex(data));
    auto m = ops::download_streams(streams, dir + "/f.bin", local / "down.bin", always);
    ASSERT_TRUE(m) << m.error().display() << s->log();
    EXPECT_EQ(varnel_test::sha256_file(local / "down.bin"), varnel_test::sha256_hex(data));
    // 24 MiB is worth three streams: two extra asked for by each split transfer, all turned away.
    EXPECT_EQ(refused.load(), tls ? 4 : 2);
  }
}

// A transfer cut short (cancelled after its first piece) continues from what arrived, both ways.
TEST_P(ServerTest, ResumeBothWaysAfterACut) {
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  TempDir local;
  const std::string data = varnel_test::random_bytes(3 * 1024 * 1024 + 777, 5);
  s->put_file("remote.bin", data);

  Recorder cut;
  cut.stop_at = 2;
  ASSERT_EQ(t->download_progress(s->remote("remote.bin"), local / "part.bin", cut.fn()).error().kind,
            ErrorKind::Cancelled);
  const auto have = fs::file_size(local / "part.bin");
  ASSERT_GT(have, 0u);
  ASSERT_LT(have, data.size());
  Recorder resume;
  auto got = t->download_resume(s->remote("remote.bin"), local / "part.bin", 0, resume.fn());
  ASSERT_TRUE(got) << got.error().display() << s->log();
  EXPECT_EQ(*got, data.size());
  EXPECT_EQ(read_file(local / "part.bin"), data);
  ASSERT_FALSE(resume.calls.empty());
  EXPECT_GT(resume.calls.front().first, have);
  EXPECT_EQ(resume.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{data.size(), data.size()}));

  // A missing local file starts at 0.
  auto fresh = t->download_resume(s->remote("remote.bin"), local / "fresh.bin", 99, resume.fn());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read_file(local / "fresh.bin"), data);

  // Upload: with atomic uploads off a cancelled upload leaves its partial target, which resume completes.
  varnel_test::write_file(local / "up.bin", data);
  ATOMIC_UPLOADS = false;
  Recorder cut_up;
  cut_up.stop_at = 2;
  ASSERT_EQ(t->upload_progress(local / "up.bin", s->remote("up.bin"), cut_up.fn()).error().kind, ErrorKind::Cancelled);
  ATOMIC_UPLOADS = true;
  const auto remote_have = fs::file_size(s->files() / "up.bin");
  ASSERT_GT(remote_have, 0u);
  ASSERT_LT(remote_have, data.size());
  Recorder resume_up;
  auto sent = t->upload_resume(local / "up.bin", s->remote("up.bin"), resume_up.fn());
  ASSERT_TRUE(sent) << sent.error().display() << s->log();
  EXPECT_EQ(*sent, data.size());
  EXPECT_EQ(read_file(s->files() / "up.bin"), data);
  ASSERT_FALSE(resume_up.calls.empty());
  EXPECT_GT(resume_up.calls.front().first, remote_have);

  // Nothing left to send: no data, no progress, the remote size.
  Recorder idle;
  auto again = t->upload_resume(local / "up.bin", s->remote("up.bin"), idle.fn());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, data.size());
  EXPECT_TRUE(idle.calls.empty());
}

// Fresh, resumed from a ragged or a pipe-sized start, or cancelled: a file that is no whole number
// of pieces arrives byte-exact, with one progress call at each piece's end and one at the file's.
TEST_P(ServerTest, DownloadsReportEveryPieceEdgeFromWhereTheyStart) {
  constexpr std::uint64_t piece = 512 * 1024;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> have;  // the local file's length before a resume; none: a plain download
    std::size_t stop_at;
  };
  const Case cases[] = {
      {"fresh", std::nullopt, 0},
      {"resumed after 1000 bytes", 1000, 0},
      {"resumed after 1 MiB", 1024 * 1024, 0},
      {"cancelled at the second piece", std::nullopt, 2},
  };
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  TempDir local;
  const std::string data = varnel_test::random_bytes(3 * 1024 * 1024 + 777, 9);
  s->put_file("ragged.bin", data);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dst = local / (std::string(c.what) + ".bin");
    const std::uint64_t from = c.have.value_or(0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (std::uint64_t at = from + piece; at < data.size(); at += piece) edges.emplace_back(at, data.size());
    edges.emplace_back(data.size(), data.size());
    if (c.stop_at != 0) edges.resize(c.stop_at);

    Recorder r;
    r.stop_at = c.stop_at;
    if (c.have) varnel_test::write_file(dst, data.substr(0, *c.have));
    auto got = c.have ? t->download_resume(s->remote("ragged.bin"), dst, 0, r.fn())
                      : t->download_progress(s->remote("ragged.bin"), dst, r.fn());
    EXPECT_EQ(r.calls, edges);
    if (c.stop_at != 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ErrorKind::Cancelled);
      EXPECT_EQ(varnel_test::sha256_file(dst), varnel_test::sha256_hex(data.substr(0, edges.back().first)));
    } else {
      ASSERT_TRUE(got) << got.error().display() << s->log();
      EXPECT_EQ(*got, data.size());
      EXPECT_EQ(varnel_test::sha256_file(dst), varnel_test::sha256_hex(data));
    }
  }
}

// /dev/full refuses splice as well as writes: the download fails as a full disk does, and the
// connection goes on.
TEST_P(ServerTest, DownloadIntoADeviceThatRefusesSpliceFailsAsAFullDisk) {
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  s->put_file("some.bin", varnel_test::random_bytes(700 * 1024, 3));
  auto r = t->download(s->remote("some.bin"), "/dev/full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), Error::io_os(ENOSPC).display() + " (" + s->remote("some.bin") + ")");
  ASSERT_TRUE(t->keepalive());
}

// The server goes away in the middle of a download: the cut transfer fails (it is never taken for a
// short file), a resume on a new connection completes it, and the reconnecting wrapper repeats a cut
// transfer on a fresh connection by itself.
TEST(FtpTransfers, ServerRestartMidTransfer) {
  auto s = FtpServer::start(FtpServer::Kind::Pyftpdlib);
  // Larger than what loopback socket buffers hold, so the cut really falls inside the transfer.
  const std::string data = varnel_test::random_bytes(24 * 1024 * 1024 + 5, 11);
  s->put_file("big.bin", data);
  TempDir local;
  bool cut_done = false;
  const Progress cut = [&](std::uint64_t, std::uint64_t) {
    if (!cut_done) {
      cut_done = true;
      s->restart();
    }
    return true;
  };
  {
    auto raw = login(*s);
    ASSERT_TRUE(raw);
    auto r = raw->download_progress(s->remote("big.bin"), local / "part.bin", cut);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().looks_like_lost_connection()) << r.error().display();
    EXPECT_LT(fs::file_size(local / "part.bin"), data.size());
  }
  auto again = login(*s);
  ASSERT_TRUE(again);
  auto resumed = again->download_resume(s->remote("big.bin"), local / "part.bin", 0, [](auto, auto) { return true; });
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(read_file(local / "part.bin"), data);

  auto wrapped = transport::connect(s->credentials());
  ASSERT_TRUE(wrapped) << wrapped.error().display();
  cut_done = false;
  auto whole = (*wrapped)->download_progress(s->remote("big.bin"), local / "whole.bin", cut);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(read_file(local / "whole.bin"), data);
  ASSERT_TRUE((*wrapped)->list_dir(s->remote()));
}

// An atomic upload cut by a server restart is repeated on a new connection, which also removes the
// first attempt's temporary file.
TEST(FtpTransfers, AtomicUploadRepeatedAfterARestartLeavesNoTemporaryFile) {
  ASSERT_TRUE(ATOMIC_UPLOADS.load());
  auto s = FtpServer::start(FtpServer::Kind::Pyftpdlib);
  const std::string folder = s->make_folder("up");
  // Larger than what loopback socket buffers hold, so the cut really falls inside the transfer.
  const std::string data = varnel_test::random_bytes(24 * 1024 * 1024 + 3, 12);
  TempDir local;
  varnel_test::write_file(local / "src.bin", data);
  auto t = transport::connect(s->credentials());
  ASSERT_TRUE(t) << t.error().display();
  bool restarted = false;
  auto sent = (*t)->upload_progress(local / "src.bin", folder + "/target.bin", [&](std::uint64_t, std::uint64_t) {
    if (!restarted) {
      restarted = true;
      s->restart();
    }
    return true;
  });
  ASSERT_TRUE(sent) << sent.error().display() << s->log();
  EXPECT_EQ(*sent, data.size());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(s->files() / "up")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"target.bin"});
  EXPECT_EQ(varnel_test::sha256_file(s->files() / "up/target.bin"), varnel_test::sha256_hex(data));
}

TEST_P(ServerTest, MissingRemoteFileLeavesLocalFileAlone) {
  auto s = start(GetParam());
  auto t = login(*s);
  ASSERT_TRUE(t);
  TempDir local;
  varnel_test::write_file(local / "keep.txt", "precious");
  auto r = t->download(s->remote("nope.txt"), local / "keep.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(r.error().text.starts_with("Invalid response: [550]")) << r.error().text;
  // vsftpd's "550 Failed to open file." names no path: the error does.
  EXPECT_NE(r.error().text.find(s->remote("nope.txt")), std::string::npos) << r.error().text;
  EXPECT_EQ(read_file(local / "keep.txt"), "precious");
  ASSERT_TRUE(t->keepalive());  // the control connection is still in step
}

TEST(FtpLogin, KeyAndAgentAreRefusedBeforeAnyTraffic) {
  Credentials c;
  c.protocol = Protocol::Ftp;
  c.host = "127.0.0.1";
  c.port = varnel_test::free_port();  // nothing listens: a connection attempt would say so
  for (const Auth& a : {Auth{auth::Key{"/k", std::nullopt}}, Auth{auth::Agent{}}}) {
    c.auth = a;
    auto r = ftp::connect(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "authentication failed: FTP supports password auth only");
  }
  c.auth = auth::Password{"x"};
  EXPECT_EQ(ftp::connect(c).error().kind, ErrorKind::Connection);
}

TEST(FtpLogin, AnonymousIsReadOnlyOnPyftpdlib) {
  auto s = FtpServer::start(FtpServer::Kind::Pyftpdlib);
  s->put_file("pub.txt", "public");
  auto creds = s->credentials();
  creds.username = "ignored";
  creds.auth = auth::Anonymous{};
  auto t = ftp::connect(creds);
  ASSERT_TRUE(t) << t.error().display();
  auto l = (*t)->list_dir("/");
  ASSERT_TRUE(l);
  EXPECT_EQ(names(*l), std::vector<std::string>{"pub.txt"});
  EXPECT_EQ((*t)->mkdir("/new").error().kind, ErrorKind::Protocol);
}

TEST(FtpLogin, LineBreaksInArgumentsAreRefused) {
  auto s = FtpServer::start(FtpServer::Kind::Vsftpd);
  auto t = login(*s);
  ASSERT_TRUE(t);
  s->put_file("victim", "v");
  const std::string evil = s->remote("x") + "\r\nDELE " + s->remote("victim");
  auto r = t->mkdir(evil);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  EXPECT_FALSE(t->remove_file(s->remote("a") + std::string(1, '\0') + "b"));
  EXPECT_TRUE(fs::exists(s->files() / "victim"));
  ASSERT_TRUE(t->keepalive());

  auto creds = s->credentials();
  // A login that could never succeed is an authentication failure, for the user name as for the password.
  for (const auto& [user, password] : {std::pair<std::string, std::string>{creds.username, "pw\r\nDELE /x"},
                                       {creds.username + "\nx", s->password()},
                                       {creds.username, s->password() + std::string(1, '\0')}}) {
    creds.username = user;
    creds.auth = auth::Password{password};
    const auto refused = ftp::connect(creds);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Auth);
    EXPECT_EQ(refused.error().text, "the user name or password holds a line break or NUL, which FTP cannot send");
  }
}

// proftpd reads byte 0xFF as Telnet's IAC ("\xff\xfe" is IAC DONT): sent raw, a delete of
// "\xff\xferaw.bin" would remove "aw.bin". Each server gets the name in the form it reads, learnt
// from its replies or from the listing of a probe folder (pure-ftpd), or, where neither tells
// (pyftpdlib lists a repaired name), a clear refusal; no command reaches another file.
TEST(FtpNames, ByteFfReachesTheNamedFileOrIsRefused) {
  const std::string odd = "\xff\xferaw.bin";
  struct Case {
    FtpServer::Kind kind;
    bool carried;
  };
  for (const auto& c : {Case{FtpServer::Kind::Vsftpd, true}, Case{FtpServer::Kind::Proftpd, true},
                        Case{FtpServer::Kind::PureFtpd, true}, Case{FtpServer::Kind::Pyftpdlib, false}}) {
    SCOPED_TRACE(FtpServer::name(c.kind));
    auto s = FtpServer::start(c.kind);
    auto t = login(*s);
    ASSERT_TRUE(t);
    s->put_file("aw.bin", "bystander");
    s->put_file(odd, "odd");
    TempDir local;
    auto got = t->download(s->remote(odd), local / "got");
    auto gone = t->remove_file(s->remote(odd));
    EXPECT_EQ(read_file(s->files() / "aw.bin"), "bystander");
    if (c.carried) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(read_file(local / "got"), "odd");
      ASSERT_TRUE(gone) << gone.error().display();
      EXPECT_FALSE(fs::exists(s->files() / odd));
    } else {
      ASSERT_FALSE(gone);
      EXPECT_NE(gone.error().text.find("0xFF"), std::string::npos) << gone.error().text;
      EXPECT_TRUE(fs::exists(s->files() / odd));
    }
    EXPECT_TRUE(t->keepalive());
  }
}

TEST(FtpsLogin, UntrustedCertificateAndNameMismatchFailTheHandshake) {
  auto s = FtpServer::start(FtpServer::Kind::Vsftpd, true);
  // The test certificate is not in the system trust store.
  auto untrusted = ftp::connect(s->credentials());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::Connection);
  EXPECT_TRUE(untrusted.error().text.starts_with("Secure error: ")) << untrusted.error().text;
  EXPECT_NE(untrusted.error().text.find("self-signed certificate"), std::string::npos) << untrusted.error().text;

  // Trusted, but issued for 127.0.0.1 only.
  s->trust_certificate();
  auto creds = s->credentials();
  creds.host = "localhost";
  auto mismatch = ftp::connect(creds);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ErrorKind::Connection);
  EXPECT_TRUE(mismatch.error().text.starts_with("Secure error: ")) << mismatch.error().text;
  EXPECT_NE(mismatch.error().text.find("hostname mismatch"), std::string::npos) << mismatch.error().text;

  ASSERT_TRUE(ftp::connect(s->credentials()));
}

TEST(FtpsLogin, ServerWithoutTlsRejectsAuthTls) {
  auto s = FtpServer::start(FtpServer::Kind::Vsftpd, false);
  auto creds = s->credentials();
  creds.protocol = Protocol::Ftps;
  auto r = ftp::connect(creds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Connection);
  EXPECT_TRUE(r.error().text.starts_with("Invalid response: [5")) << r.error().text;
}

struct TlsServer {
  const char* name;
  FtpServer::Kind kind;
  bool tls12;
};
// Each requires data connections to resume the control connection's TLS session.
const TlsServer TLS_SERVERS[] = {{"vsftpd", FtpServer::Kind::Vsftpd, false},
                                 {"proftpd TLS 1.3", FtpServer::Kind::Proftpd, false},
                                 {"proftpd TLS 1.2", FtpServer::Kind::Proftpd, true},
                                 {"pure-ftpd", FtpServer::Kind::PureFtpd, false}};

// Many data connections on one FTPS control connection each resume its TLS session, in any order:
// uploads in a row (their connections bring the client nothing to read), downloads and listings
// in a row, and all three taking turns.
TEST(FtpsTransfers, ManyDataConnectionsOnOneSession) {
  for (const auto& server : TLS_SERVERS) {
    SCOPED_TRACE(server.name);
    auto s = FtpServer::start(server.kind, true, false, 0, server.tls12);
    s->trust_certificate();
    auto t = login(*s);
    ASSERT_TRUE(t);
    TempDir local;
    std::vector<std::string> bodies;
    for (int i = 0; i < 8; ++i) {
      bodies.push_back(varnel_test::random_bytes(i < 2 ? i : 1000 + i, i));
      varnel_test::write_file(local / "f", bodies.back());
      ASSERT_TRUE(t->upload(local / "f", s->remote("f" + std::to_string(i)))) << i << s->log();
    }
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(t->download(s->remote("f" + std::to_string(i)), local / "g")) << i << s->log();
      EXPECT_EQ(read_file(local / "g"), bodies[i]);
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(t->list_dir(s->remote())) << i << s->log();
    for (int i = 0; i < 6; ++i) {
      varnel_test::write_file(local / "f", bodies[i]);
      ASSERT_TRUE(t->upload(local / "f", s->remote("g" + std::to_string(i)))) << i << s->log();
      ASSERT_TRUE(t->download(s->remote("g" + std::to_string(i)), local / "g")) << i << s->log();
      EXPECT_EQ(read_file(local / "g"), bodies[i]);
      ASSERT_TRUE(t->list_dir(s->remote())) << i << s->log();
    }
  }
}

// A data connection cut short voids the TLS sessions it received; later data connections still resume.
// (proftpd's TLS module ends the whole session when a download's data connection is dropped, so it
// sits this one out: the reconnecting wrapper covers it.)
TEST(FtpsTransfers, CancelledTransfersKeepLaterDataConnectionsResumable) {
  for (const auto& server : TLS_SERVERS) {
    if (server.kind == FtpServer::Kind::Proftpd) continue;
    SCOPED_TRACE(server.name);
    auto s = FtpServer::start(server.kind, true, false, 0, server.tls12);
    s->trust_certificate();
    auto t = login(*s);
    ASSERT_TRUE(t);
    TempDir local;
    const std::string data = varnel_test::random_bytes(4 * 1024 * 1024, 9);
    s->put_file("big", data);
    varnel_test::write_file(local / "up", data);
    for (int i = 0; i < 4; ++i) {
      Recorder stop;
      stop.stop_at = 1;
      EXPECT_EQ(t->download_progress(s->remote("big"), local / "part", stop.fn()).error().kind, ErrorKind::Cancelled)
          << i << s->log();
      EXPECT_EQ(t->upload_progress(local / "up", s->remote("up"), stop.fn()).error().kind, ErrorKind::Cancelled)
          << i << s->log();
    }
    ASSERT_TRUE(t->download(s->remote("big"), local / "whole")) << s->log();
    EXPECT_EQ(read_file(local / "whole"), data);
  }
}
