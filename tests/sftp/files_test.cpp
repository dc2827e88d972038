// File operations of the SFTP transport against the harness's OpenSSH server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "connect/connect.hpp"
#include "sftp/sftp_transport.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using varnel_test::SshServer;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds this fixture anew for each test, so a test starts with its own server, an open
// transport and an unused remote folder. The remote folder is also reachable on disk as `dir`. A
// test can therefore change files through `t` and check them on disk, or prepare them on disk and
// look at them through `t`.
class SftpFiles : public ::testing::Test {
 protected:
  // A failed ASSERT in here ends SetUp early, and GoogleTest then skips the test body, so no test
  // dereferences a `t` that was never assigned.
  void SetUp() override {
    dir = server.make_user_dir("files");
    auto c = sftp::connect(server.credentials());
    ASSERT_TRUE(c.ok()) << c.error().display();
    t = std::move(c).value();
  }
  // ATOMIC_UPLOADS outlives a single test, and several tests switch it. The reset belongs here
  // rather than at the end of those tests because TearDown also runs after an ASSERT has left the
  // body early.
  void TearDown() override { ATOMIC_UPLOADS = true; }

  // Gives the path in the form the transport takes. `dir / name` is the same file seen from the
  // test process.
  std::string remote(const std::string& name) const { return (dir / name).string(); }
  // A local file made by the test process and handed to the test user.
  void put(const std::string& name, const std::string& content) {
    varnel_test::write_file(dir / name, content);
    SshServer::give_to_user(dir / name);
  }
  // Sorted because directory_iterator gives entries in no fixed order. Names starting with a dot
  // are included, so a temporary file left behind by an upload makes a comparison with the
  // expected names fail.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The result points into `list`, so it must not be used after that vector is changed or
  // destroyed. An unknown name gives nullptr, which callers check before reading a field.
  const Entry* find(const std::vector<Entry>& list, const std::string& name) {
    for (const auto& e : list)
      if (e.name == name) return &e;
    return nullptr;
  }

  // Members are destroyed in reverse order of declaration, so `t` goes before `server` and the
  // client side is released while its server object still exists. Keep `server` declared above
  // `t`.
  SshServer server;
  fs::path dir;
  TransportPtr t;
  varnel_test::TempDir local{"varnel-local-"};
};

// Records the (done, total) pairs a transfer reports and can cancel it at a chosen call. The
// callback from fn() holds a pointer to this object, so the object must stay in place and alive
// for as long as the transfer may call it.
struct Calls {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  // Number of the call that returns false, counted from 1; a negative value lets the transfer run
  // to its end. With 2, the first call sees a size of 1 and returns true, the second sees 2 and
  // returns false.
  int stop_at = -1;
  Progress fn() {
    return [this](std::uint64_t d, std::uint64_t tot) {
      seen.emplace_back(d, tot);
      return stop_at < 0 || static_cast<int>(seen.size()) < stop_at;
    };
  }
};

// The step, 524288 bytes, in which the tests below expect large transfers to report progress.
constexpr std::uint64_t PIECE = 512 * 1024;

}  // namespace

TEST(PermString, BitsInOrderWithoutSpecialBits) {
  // 0104755 holds the regular-file type, the set-user-ID bit and 0755. The owner's execute
  // position still reads "x" and not "s", and the type adds no leading character.
  EXPECT_EQ(sftp::perm_string(0104755), "rwxr-xr-x");
  EXPECT_EQ(sftp::perm_string(0640), "rw-r-----");
  EXPECT_EQ(sftp::perm_string(0), "---------");
  // The sticky bit is dropped too: the last position is "x", not the "t" that ls would show.
  EXPECT_EQ(sftp::perm_string(01777), "rwxrwxrwx");
}

TEST_F(SftpFiles, ListingShowsTypesSizesTimesAndLinks) {
  put("file.bin", std::string(1234, 'x'));
  ::chmod((dir / "file.bin").c_str(), 0640);
  // Access and modification time, both set to a fixed second. This has to follow put(), because
  // writing the content would move the modification time again.
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "file.bin").c_str(), times, 0);
  fs::create_directory(dir / "sub");
  SshServer::give_to_user(dir / "sub");
  // Link targets are relative, so they resolve against `dir`, the folder that holds the links. The
  // third one has no target at all.
  fs::create_symlink("sub", dir / "to-dir");
  fs::create_symlink("file.bin", dir / "to-file");
  fs::create_symlink("missing", dir / "dangling");

  auto list = t->list_dir(dir.string());
  ASSERT_TRUE(list.ok()) << list.error().display();
  // Two real entries and three links. The exact count also shows that "." and ".." are left out of
  // the listing.
  EXPECT_EQ(list->size(), 5u);
  const Entry* f = find(*list, "file.bin");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->is_dir);
  EXPECT_FALSE(f->is_symlink);
  EXPECT_EQ(f->size, 1234u);
  EXPECT_EQ(f->mtime, 1600000000);
  EXPECT_EQ(f->perms, "rw-r-----");
  EXPECT_TRUE(f->uid.has_value());
  const Entry* d = find(*list, "sub");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);
  const Entry* ld = find(*list, "to-dir");
  ASSERT_TRUE(ld);
  EXPECT_TRUE(ld->is_symlink);
  EXPECT_TRUE(ld->is_dir);
  const Entry* lf = find(*list, "to-file");
  ASSERT_TRUE(lf);
  EXPECT_TRUE(lf->is_symlink);
  EXPECT_FALSE(lf->is_dir);
  // An entry for a link mixes two sources: size and is_dir come from the target, here the 1234
  // bytes of file.bin, while the permissions are those of the link itself, not the target's 0640.
  EXPECT_EQ(lf->size, 1234u);
  EXPECT_EQ(lf->perms, "rwxrwxrwx");
  const Entry* dl = find(*list, "dangling");
  ASSERT_TRUE(dl);
  EXPECT_TRUE(dl->is_symlink);
  EXPECT_FALSE(dl->is_dir);
  // With no target to look at, the entry stays in the listing as a plain link of size 0 and does
  // not make the whole listing fail.
  EXPECT_EQ(dl->size, 0u);
}

TEST_F(SftpFiles, AtMost64LinksAreFollowed) {
  fs::create_directory(dir / "target");
  SshServer::give_to_user(dir / "target");
  fs::create_directory(dir / "links");
  SshServer::give_to_user(dir / "links");
  // 100 links to one folder, 36 more than the limit, so both sides of the limit show up in a
  // single listing.
  for (int i = 0; i < 100; ++i) fs::create_symlink("../target", dir / "links" / ("l" + std::to_string(i)));
  auto list = t->list_dir((dir / "links").string());
  ASSERT_TRUE(list.ok()) << list.error().display();
  ASSERT_EQ(list->size(), 100u);
  int dirs = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    EXPECT_TRUE((*list)[i].is_symlink);
    // The limit goes by position in the returned list, not by name, so the check holds in whatever
    // order the server lists the links. Entries 64 to 99 are still reported as links, but not as
    // folders.
    EXPECT_EQ((*list)[i].is_dir, i < 64) << i;
    dirs += (*list)[i].is_dir;
  }
  EXPECT_EQ(dirs, 64);
}

TEST_F(SftpFiles, ChangesAndTheirErrors) {
  ASSERT_TRUE(t->mkdir(remote("new")).ok());
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  // perms::all is 0777, so the mask takes special bits out of the comparison. A folder inheriting
  // the set-group-ID bit would still pass.
  EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms(0755));
  auto again = t->mkdir(remote("new"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::Protocol);

  // Puts a file into the folder so that removing it has to fail. The same call succeeds further
  // down once the file is gone.
  put("new/inner", "x");
  auto not_empty = t->remove_dir(remote("new"));
  ASSERT_FALSE(not_empty.ok());
  EXPECT_EQ(not_empty.error().kind, ErrorKind::Protocol);
  ASSERT_TRUE(t->remove_file(remote("new/inner")).ok());
  ASSERT_TRUE(t->remove_dir(remote("new")).ok());
  EXPECT_FALSE(fs::exists(dir / "new"));

  auto missing = t->remove_file(remote("nothing"));
  ASSERT_FALSE(missing.ok());
  // The 2 is the SFTP status code for a missing file. The whole text is compared, so changing the
  // message format breaks this test and the others that look for the same text.
  EXPECT_EQ(missing.error().display(), "protocol error: [SFTP(2)] no such file");
  auto list_missing = t->list_dir(remote("nothing"));
  ASSERT_FALSE(list_missing.ok());
  EXPECT_EQ(list_missing.error().display(), "protocol error: [SFTP(2)] no such file");

  put("a", "A");
  put("b", "B");
  ASSERT_TRUE(t->rename(remote("a"), remote("c")).ok());
  EXPECT_EQ(varnel_test::read_file(dir / "c"), "A");
  // Never onto an existing name.
  auto onto = t->rename(remote("c"), remote("b"));
  ASSERT_FALSE(onto.ok());
  // This refusal carries the target's path and no SFTP status number, unlike the errors above. The
  // next check makes sure the existing file kept its content.
  EXPECT_EQ(onto.error().display(), "protocol error: " + remote("b") + " already exists");
  EXPECT_EQ(varnel_test::read_file(dir / "b"), "B");

  // 0604 gives others more than the group, which neither a umask of 022 nor one of 077 would
  // produce, so a match must come from this call.
  ASSERT_TRUE(t->set_permissions(remote("b"), 0604).ok());
  EXPECT_EQ(fs::status(dir / "b").permissions() & fs::perms::all, fs::perms(0604));
}

TEST_F(SftpFiles, UploadAndDownloadDirectAndAtomic) {
  // Three full pieces and a short tail of 1000 bytes, 1573864 in all, so that the last progress
  // step differs from the others.
  const std::string data = varnel_test::random_bytes(3 * PIECE + 1000, 7);
  const fs::path src = local / "src.bin";
  varnel_test::write_file(src, data);
  const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  ::utimensat(AT_FDCWD, src.c_str(), times, 0);

  // Both rounds use the same remote name. The direct round creates up.bin, and the atomic round
  // then has to replace an existing file, so the order of the two values decides what is tested.
  for (bool atomic : {false, true}) {
    SCOPED_TRACE(atomic);
    ATOMIC_UPLOADS = atomic;
    Calls up;
    auto sent = t->upload_progress(src, remote("up.bin"), up.fn());
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    EXPECT_EQ(*sent, data.size());
    EXPECT_EQ(varnel_test::sha256_file(dir / "up.bin"), varnel_test::sha256_hex(data));
    // Progress is cumulative: 524288, 1048576, 1572864 and finally 1573864, each with the full
    // size as total. Uploads and downloads must report the same four steps, with none missing or
    // repeated.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
        {PIECE, data.size()}, {2 * PIECE, data.size()}, {3 * PIECE, data.size()}, {data.size(), data.size()}};
    EXPECT_EQ(up.seen, want);
    // The upload carries over the source's modification time, which was set far in the past so
    // that the time of writing cannot match it by chance.
    EXPECT_EQ(fs::last_write_time(dir / "up.bin"), fs::last_write_time(src));
    EXPECT_EQ(fs::status(dir / "up.bin").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(names(), std::vector<std::string>{"up.bin"});

    Calls down;
    auto got = t->download_progress(remote("up.bin"), local / "down.bin", down.fn());
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, data.size());
    EXPECT_EQ(varnel_test::sha256_file(local / "down.bin"), varnel_test::sha256_hex(data));
    EXPECT_EQ(down.seen, want);
    EXPECT_EQ(fs::last_write_time(local / "down.bin"), fs::last_write_time(src));
  }
}

// Looks into the remote folder from inside the progress callback, which is when the upload is
// under way and its temporary file can be seen. The test does not set ATOMIC_UPLOADS itself and
// needs it to be true, the value TearDown restores.
TEST_F(SftpFiles, AtomicUploadsNeverExposeAFileWhileItFills) {
  put("secret", "old");
  ::chmod((dir / "secret").c_str(), 0640);
  const std::string data = varnel_test::random_bytes(2 * PIECE, 3);
  varnel_test::write_file(local / "new", data);
  std::vector<unsigned> temp_modes;
  auto sent = t->upload_progress(local / "new", remote("secret"), [&](std::uint64_t, std::uint64_t) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".varnel-part") != std::string::npos)
        temp_modes.push_back(static_cast<unsigned>(e.status().permissions() & fs::perms::all));
    return true;
  });
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  EXPECT_EQ(varnel_test::read_file(dir / "secret"), data);
  // The finished file has the 0640 of the file it replaced, although the temporary file was 0600
  // while it filled.
  EXPECT_EQ(fs::status(dir / "secret").permissions() & fs::perms::all, fs::perms(0640));
  // Without this check the loop below would pass on an empty list, that is, when the callback
  // never saw a temporary file.
  ASSERT_FALSE(temp_modes.empty());
  for (unsigned m : temp_modes) EXPECT_EQ(m, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"secret"});

  // A new file is private while it fills too, and ends with the mode of a created file.
  temp_modes.clear();
  sent = t->upload_progress(local / "new", remote("fresh"), [&](std::uint64_t, std::uint64_t) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".varnel-part") != std::string::npos)
        temp_modes.push_back(static_cast<unsigned>(e.status().permissions() & fs::perms::all));
    return true;
  });
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  EXPECT_EQ(fs::status(dir / "fresh").permissions() & fs::perms::all, fs::perms(0644));
  ASSERT_FALSE(temp_modes.empty());
  for (unsigned m : temp_modes) EXPECT_EQ(m, 0600u);
}

TEST_F(SftpFiles, CancelledTransfers) {
  const std::string data = varnel_test::random_bytes(3 * PIECE, 5);
  varnel_test::write_file(local / "src", data);
  put("target", "keep me");
  Calls c;
  // Cancels at the first progress call, when part of the data has already been sent. The old
  // target must be untouched and the temporary file gone.
  c.stop_at = 1;
  auto r = t->upload_progress(local / "src", remote("target"), c.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "cancelled");
  EXPECT_EQ(varnel_test::read_file(dir / "target"), "keep me");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  // A direct upload writes to the target name itself, so cancelling it cannot leave that name as
  // it was.
  ATOMIC_UPLOADS = false;
  Calls d;
  d.stop_at = 2;
  r = t->upload_progress(local / "src", remote("direct"), d.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(fs::exists(dir / "direct"));  // the partial file stays

  put("big", data);
  Calls e;
  e.stop_at = 1;
  r = t->download_progress(remote("big"), local / "part", e.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  // The first progress call comes after one piece has been written, so the cancelled download
  // leaves exactly 524288 bytes, which a later resume could build on.
  EXPECT_EQ(fs::file_size(local / "part"), PIECE);
  // The connection is still usable.
  EXPECT_TRUE(t->keepalive().ok());
}

TEST_F(SftpFiles, LocalFailuresAreIoErrors) {
  auto up = t->upload(local / "missing", remote("x"));
  ASSERT_FALSE(up.ok());
  // The local source is missing, so the error is of the io kind with the system's text and errno 2
  // (ENOENT). A missing remote file, tested last, gives a protocol error instead, which lets a
  // caller tell the two sides apart.
  EXPECT_EQ(up.error().display(), "io error: No such file or directory (os error 2)");
  put("f", "data");
  // Here the remote file is fine, but the folder for the local copy does not exist.
  auto down = t->download(remote("f"), local / "no-dir" / "f");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind, ErrorKind::Io);
  auto rd = t->download(remote("missing"), local / "f");
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error().display(), "protocol error: [SFTP(2)] no such file");
}

TEST_F(SftpFiles, ResumeBothWays) {
  const std::string data = varnel_test::random_bytes(3000, 9);
  put("remote.bin", data);
  varnel_test::write_file(local / "part", data.substr(0, 1000));
  Calls c;
  // The 1000 is the number of bytes already in the local part. Only the 2000 bytes after it are
  // missing, and they must be appended, not written over the start.
  auto r = t->download_resume(remote("remote.bin"), local / "part", 1000, c.fn());
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The result is the size of the whole file, not the 2000 bytes moved by this call. The progress
  // below counts the same way and goes straight to 3000 of 3000.
  EXPECT_EQ(*r, 3000u);
  EXPECT_EQ(varnel_test::read_file(local / "part"), data);
  ASSERT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(c.seen[0], std::make_pair(std::uint64_t{3000}, std::uint64_t{3000}));

  // Already complete: nothing is read.
  Calls none;
  r = t->download_resume(remote("remote.bin"), local / "part", 3000, none.fn());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3000u);
  EXPECT_TRUE(none.seen.empty());

  // A local part longer than the source starts again from 0.
  varnel_test::write_file(local / "long", data + "extra");
  // 3005 is 3000 plus the five bytes of "extra", so the offset lies past the end of the source.
  // Comparing the full content afterwards shows that the surplus tail is gone too.
  r = t->download_resume(remote("remote.bin"), local / "long", 3005, none.fn());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3000u);
  EXPECT_EQ(varnel_test::read_file(local / "long"), data);

  varnel_test::write_file(local / "src", data);
  // Missing remote: the whole file.
  r = t->upload_resume(local / "src", remote("new"), none.fn());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, 3000u);
  EXPECT_EQ(varnel_test::read_file(dir / "new"), data);
  put("half", data.substr(0, 1200));
  Calls h;
  // An upload resume takes no offset from the caller, unlike download_resume. The remote file
  // holds the first 1200 bytes, and the result again counts all 3000.
  r = t->upload_resume(local / "src", remote("half"), h.fn());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3000u);
  EXPECT_EQ(varnel_test::read_file(dir / "half"), data);
  ASSERT_FALSE(h.seen.empty());
  EXPECT_EQ(h.seen.back().first, 3000u);
  // Remote as long as local: nothing is sent.
  Calls same;
  r = t->upload_resume(local / "src", remote("half"), same.fn());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3000u);
  EXPECT_TRUE(same.seen.empty());
  // Remote longer than local: starts again.
  put("longer", data + "zzz");
  r = t->upload_resume(local / "src", remote("longer"), same.fn());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3000u);
  EXPECT_EQ(varnel_test::read_file(dir / "longer"), data);
}

TEST_F(SftpFiles, ExecCollectsBothStreamsAndTheStatus) {
  auto r = t->exec_command("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->stdout, "out\n");
  EXPECT_EQ(r->stderr, "err\n");
  EXPECT_EQ(r->exit_code, 3);

  // cat reads its input to the end, so this command finishes only if the remote side gets an end
  // of input. If it were left open, the call would wait for a reply that never comes.
  r = t->exec_command("cat");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout, "");
  EXPECT_EQ(r->exit_code, 0);

  // Far more than the channel window on standard error, with output on both.
  r = t->exec_command("head -c 6000000 /dev/zero | tr '\\0' e >&2; echo done");
  // Standard output gets its text only after the 6000000 bytes. A client that read standard output
  // alone would let the window fill up, the command would block on its writes, and neither side
  // would go on.
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->stderr.size(), 6000000u);
  EXPECT_EQ(r->stdout, "done\n");

  // The remote shell kills itself. A process ended by a signal has no exit status, and the result
  // shows this as -1 while the call itself still succeeds.
  r = t->exec_command("kill -KILL $$");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->exit_code, -1);

  // Prints the single byte 0xFF, which cannot occur in UTF-8 text. That makes the call an error,
  // but the connection must still answer afterwards.
  r = t->exec_command("printf '\\377'");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(t->keepalive().ok());
}

TEST_F(SftpFiles, CopyOnTheServer) {
  // Five pieces and 17 bytes, so a copy that handled only whole pieces would come out short.
  const std::string data = varnel_test::random_bytes(PIECE * 5 + 17, 11);
  put("orig", data);
  auto n = t->copy_file(remote("orig"), remote("copy"));
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(varnel_test::read_file(dir / "copy"), data);
  auto missing = t->copy_file(remote("none"), remote("copy2"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "protocol error: [SFTP(2)] no such file");
}

TEST_F(SftpFiles, KeepaliveAndDisconnect) {
  EXPECT_TRUE(t->keepalive().ok());
  EXPECT_TRUE(t->disconnect().ok());
  // After disconnect() the transport object still exists and may be called, but keepalive() must
  // report the failure.
  EXPECT_FALSE(t->keepalive().ok());
  EXPECT_TRUE(t->disconnect().ok());  // already broken: still no error
}

// Small uploads send their data, times, mode and close without waiting between them; each case
// checks the file, its mode and time, that nothing is left beside it, and that the connection
// answers plainly afterwards.
TEST_F(SftpFiles, SmallUploadsKeepEveryGuarantee) {
  // One row of the table: what is on the server beforehand, what the caller claims about it, and
  // the mode expected at the end. New files end at 0644, and replaced ones keep their 0600 whether
  // the upload is atomic or direct.
  struct Case {
    const char* name;
    std::size_t size;
    bool atomic;
    bool exists;  // a file of that name is there first, with mode 0600
    // What the caller says, not what is true: in "over a file the hint missed" it is set although
    // the file exists.
    bool hint_absent;
    unsigned want_mode;
  };
  const Case cases[] = {
      {"new, unknown", 1000, true, false, false, 0644},
      {"new, known missing", 1000, true, false, true, 0644},
      {"empty file", 0, true, false, true, 0644},
      {"a few requests of data", 60000, true, false, true, 0644},
      {"several requests of data", 100000, true, false, true, 0644},
      {"a megabyte", 1 << 20, true, false, false, 0644},
      {"over a file", 1000, true, true, false, 0600},
      // The listing said missing, but a file has come since: it is replaced and keeps its mode.
      {"over a file the hint missed", 1000, true, true, true, 0600},
      {"direct, new", 1000, false, false, false, 0644},
      {"direct, over a file", 5000, false, true, false, 0600},
      {"direct, a few requests over a file", 60000, false, true, false, 0600},
  };
  const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ATOMIC_UPLOADS = c.atomic;
    // A separate name for each case keeps the files of earlier cases in the folder, which the
    // final comparison of names relies on.
    const std::string name = "small" + std::to_string(n++);
    const std::string data = varnel_test::random_bytes(c.size, n);
    const fs::path src = local / name;
    varnel_test::write_file(src, data);
    ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    if (c.exists) {
      put(name, "previous content");
      ::chmod((dir / name).c_str(), 0600);
    }
    Calls calls;
    auto sent = t->upload_hinted(src, remote(name), calls.fn(), UploadTarget{c.hint_absent});
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    EXPECT_EQ(*sent, data.size());
    EXPECT_EQ(varnel_test::read_file(dir / name), data);
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / name).permissions() & fs::perms::all), c.want_mode);
    EXPECT_EQ(fs::last_write_time(dir / name), fs::last_write_time(src));
    EXPECT_TRUE(t->upload_leftovers().empty());
    // An empty file need not produce a progress call, and back() on an empty vector is undefined,
    // so the last call is looked at only when there is data.
    if (c.size > 0) {
      EXPECT_EQ(calls.seen.back(), (std::pair<std::uint64_t, std::uint64_t>(c.size, c.size)));
    }
    // Every reply was read: the next requests of every kind get their own answers.
    auto listed = t->list_dir(dir.string());
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    // A reply left unread by the upload would show up here, as a wrong or failed answer to the
    // listing or to the download that follows.
    const Entry* e = find(*listed, name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, data.size());
    auto got = t->download(remote(name), local / (name + ".back"));
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(varnel_test::read_file(local / (name + ".back")), data);
  }
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) want.push_back("small" + std::to_string(i));
  // names() sorts as text, so the expected list must as well: "small10" comes before "small2".
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);  // no temporary file left anywhere
}

TEST_F(SftpFiles, SmallUploadOntoAFolderFailsAndLeavesNothing) {
  fs::create_directory(dir / "folder");
  SshServer::give_to_user(dir / "folder");
  varnel_test::write_file(local / "f", "data");
  // With true the hint is wrong, since the folder exists. As the request lists further down show,
  // no stat is sent first in that case, so the folder is met only by a later request. Both ways
  // must end in the same error and leave no temporary file.
  for (bool absent : {false, true}) {
    SCOPED_TRACE(absent);
    auto sent = t->upload_hinted(
        local / "f", remote("folder"), [](std::uint64_t, std::uint64_t) { return true; }, UploadTarget{absent});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, ErrorKind::Protocol);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(names(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(t->keepalive().ok());
  }
}

namespace {

// The kinds of the requests the server logged in `log` ("open", "write", "stat", ...), in order.
std::vector<std::string> request_kinds(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Looks for "request ", digits, ": " and then a word of letters and hyphens. From "request 7:
  // posix-rename ..." it takes "posix-rename".
  while ((at = log.find("request ", at)) != std::string::npos) {
    std::size_t p = at + 8;
    // Moves past the word just found before anything is checked, so the `continue` below cannot
    // find the same place again and loop forever.
    at = p;
    while (p < log.size() && std::isdigit(static_cast<unsigned char>(log[p]))) ++p;
    // No digits, or no ": " after them, means the text only happened to contain the word. `p` is
    // at most log.size() here, so compare() does not throw.
    if (p == at || log.compare(p, 2, ": ") != 0) continue;
    p += 2;
    std::size_t end = p;
    while (end < log.size() && (std::isalpha(static_cast<unsigned char>(log[end])) || log[end] == '-')) ++end;
    const std::string kind = log.substr(p, end - p);
    // Lines such as "request 7: sent ..." have the same shape but are not requests from the
    // client.
    if (kind != "sent") out.push_back(kind);
  }
  return out;
}

}  // namespace

// What one small atomic upload asks of the server. The times and the mode go in one request with
// the close; a stat only when nothing says the target is missing.
TEST(SftpRequests, OneSmallAtomicUploadAsksOnlyWhatItMust) {
  varnel_test::SshServerOptions o;
  // request_kinds() depends on the server writing its requests to the log, which needs this level
  // of detail.
  o.sftp_log_level = "DEBUG3";
  SshServer server(o);
  const fs::path dir = server.make_user_dir("req");
  auto c = sftp::connect(server.credentials());
  ASSERT_TRUE(c.ok()) << c.error().display();
  varnel_test::TempDir local{"varnel-local-"};
  varnel_test::write_file(local / "f", "hello");
  varnel_test::write_file(dir / "old", "previous");
  SshServer::give_to_user(dir / "old");
  struct Case {
    const char* target;
    bool absent;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"new1", true, {"open", "write", "setstat", "close", "rename"}},
      {"new2", false, {"stat", "open", "write", "setstat", "close", "rename"}},
      {"old", false, {"stat", "open", "write", "setstat", "close", "posix-rename"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    // The log grows over the whole connection. Remembering its length lets the check below see
    // this upload's requests alone, without those of connecting or of earlier cases.
    const std::size_t before = server.sftp_log().size();
    auto r = (*c)->upload_hinted(
        local / "f", (dir / k.target).string(), [](std::uint64_t, std::uint64_t) { return true; },
        UploadTarget{k.absent});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(varnel_test::read_file(dir / k.target), "hello");
    // Every request is logged before its reply is sent.
    EXPECT_EQ(request_kinds(server.sftp_log().substr(before)), k.want);
  }
}

// Downloads that a listing told the size and time of ask for no end of file and look at the open
// file once, after its reads (the fstat goes out behind them); their closes go out unanswered,
// and every handle is closed by the time the connection ends.
TEST(SftpRequests, ListedDownloadsAskOnlyWhatTheyMust) {
  varnel_test::SshServerOptions o;
  o.sftp_log_level = "DEBUG3";
  SshServer server(o);
  const fs::path dir = server.make_user_dir("down");
  const std::string content(9000, 'x');
  // The file clock may count from another epoch than the system clock, so the Unix time is
  // converted. It is the same second that is passed as the listed time below; if they differed,
  // the file would count as changed.
  const auto listed = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}});
  for (const char* name : {"a", "b", "c"}) {
    varnel_test::write_file(dir / name, content);
    fs::last_write_time(dir / name, listed);
    SshServer::give_to_user(dir / name);
  }
  varnel_test::TempDir local{"varnel-local-"};
  {
    // The connection lives only inside this block. Closes are sent without waiting for their
    // answers, so the log is read after the block, once the connection has ended and the closes
    // are in it.
    auto c = sftp::connect(server.credentials());
    ASSERT_TRUE(c.ok()) << c.error().display();
    for (const char* name : {"a", "b", "c"}) {
      SCOPED_TRACE(name);
      auto n =
          (*c)->download_hinted((dir / name).string(), local / name, [](std::uint64_t, std::uint64_t) { return true; },
                                DownloadSource{content.size(), 1700000000});
      ASSERT_TRUE(n.ok()) << n.error().display();
      EXPECT_EQ(*n, content.size());
      EXPECT_EQ(varnel_test::read_file(local / name), content);
      EXPECT_EQ(fs::last_write_time(local / name).time_since_epoch(), listed.time_since_epoch());
    }
  }
  const auto kinds = request_kinds(server.sftp_log());
  // One per downloaded file.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "fstat"), 3);
  // Each look after the file's last read, before its close.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] != "fstat") continue;
    EXPECT_EQ(kinds[i - 1], "read");
    // If an fstat were the last request logged, the empty string would make the check fail instead
    // of reading past the end of the vector.
    EXPECT_EQ(i + 1 < kinds.size() ? kinds[i + 1] : "", "close");
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "open"), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "close"), 3);
  // One round of reads per file: libssh2 asks for the file and what lies just past it at once.
  EXPECT_LE(std::count(kinds.begin(), kinds.end(), "read"), 6);
}

// A listing's size that is stale: the file comes whole whether it shrank or grew since, and the
// look after the copy says it is not the listed file.
TEST(SftpRequests, ListedDownloadOfAFileChangedSinceTheListing) {
  SshServer server;
  const fs::path dir = server.make_user_dir("changed");
  const std::string content(9000, 'y');
  varnel_test::write_file(dir / "f", content);
  SshServer::give_to_user(dir / "f");
  varnel_test::TempDir local{"varnel-local-"};
  auto c = sftp::connect(server.credentials());
  ASSERT_TRUE(c.ok()) << c.error().display();
  // The file has 9000 bytes throughout and only the claimed size varies: 20000 as if it had
  // shrunk, 5000 as if it had grown, and 0 as if it had been empty. No time is passed, so the size
  // alone must reveal the change.
  const struct { std::uint64_t listed, got; } cases[] = {{20000, 9000}, {5000, 9000}, {0, 9000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.listed);
    auto n = (*c)->download_hinted((dir / "f").string(), local / "f", [](std::uint64_t, std::uint64_t) { return true; },
                                   DownloadSource{k.listed, std::nullopt});
    // The call fails although the local copy is complete. The error tells the caller that what it
    // received is not the file it was shown in the listing.
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(transport::is_changed_on_server(n.error())) << n.error().display();
    EXPECT_EQ(varnel_test::read_file(local / "f"), content.substr(0, k.got));
  }
}
