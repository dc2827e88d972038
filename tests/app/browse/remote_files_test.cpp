// Remote file commands, previews, checksums and archives against a real sshd on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "browse/archive.hpp"
#include "browse/checksum.hpp"
#include "browse/file_commands.hpp"
#include "browse/preview_files.hpp"
#include "command/sessions.hpp"
#include "connect/connect.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_test;
using namespace varnel_app;
using nlohmann::json;
namespace core = varnel_core;

// A connection that cannot run commands, like FTP and S3.
class NoExec : public core::Transport {
 public:
  // Takes over the wrapped transport and forwards the listing and file calls to it. No command
  // call is overridden here, so the base class answers those, which lets a test drive the paths
  // for protocols without exec against the same sshd.
  explicit NoExec(core::TransportPtr inner) : inner_(std::move(inner)) {}
  core::Result<std::vector<core::Entry>> list_dir(const std::string& p) override { return inner_->list_dir(p); }
  core::Result<std::uint64_t> download_progress(const std::string& r, const fs::path& l,
                                                const core::Progress& cb) override {
    return inner_->download_progress(r, l, cb);
  }
  core::Result<std::uint64_t> upload_progress(const fs::path& l, const std::string& r,
                                              const core::Progress& cb) override {
    return inner_->upload_progress(l, r, cb);
  }
  core::Status mkdir(const std::string& p) override { return inner_->mkdir(p); }
  core::Status remove_file(const std::string& p) override { return inner_->remove_file(p); }
  core::Status remove_dir(const std::string& p) override { return inner_->remove_dir(p); }
  core::Status rename(const std::string& a, const std::string& b) override { return inner_->rename(a, b); }

 private:
  core::TransportPtr inner_;
};

// Each test gets its own server, session table and empty work folder, because gtest builds a new
// fixture object per test. Tests call the commands with sessions_ and id_, just as the app would
// with an open session.
class RemoteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = core::transport::connect(server_.credentials());
    // A fatal failure here ends SetUp and gtest skips the test body, so value() below is taken
    // only from a successful connect.
    ASSERT_TRUE(t) << t.error().display();
    id_ = add(std::move(t).value());
    dir_ = server_.make_user_dir("work").string();
  }
  // Registers a transport as a session under a fresh id and returns that id. SetUp uses it for the
  // main connection; the checksum test calls it again to put a second session beside the first.
  std::uint32_t add(core::TransportPtr t) {
    auto s = std::make_shared<SessionState>(sessions_.take_id());
    s->transport = std::move(t);
    sessions_.insert(s);
    return s->id;
  }
  // Runs a shell line on the server as the test user; it must succeed.
  void sh(const std::string& line) {
    Answer a = remote_exec(sessions_, id_, {line, {}});
    // Two separate checks: is_ok says the command could be run, exit_code says how it ended. A
    // line that exits with 3 is still ok. A failed ASSERT returns from this helper only, not from
    // the test that called it.
    ASSERT_TRUE(a.is_ok()) << *a.failure();
    ASSERT_EQ(a.value()["exit_code"], 0) << a.value().dump();
  }
  // Joins without any quoting, so a path that goes into a shell line has to pass through
  // shell_quote first; the remote_* commands take it raw.
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }

  // Declared before sessions_ so that it is destroyed after it: the transports close while their
  // server is still there.
  SshServer server_;
  Sessions sessions_;
  std::uint32_t id_ = 0;
  std::string dir_;
};

TEST_F(RemoteFiles, BrowseAndChange) {
  Answer listed = list_remote(sessions_, id_, dir_);
  ASSERT_TRUE(listed.is_ok());
  EXPECT_EQ(listed.value(), json::array());

  ASSERT_TRUE(remote_mkdir(sessions_, id_, p("d")).is_ok());
  // Creating a folder that exists is an error, and the next line shows that missing parents are
  // not created either.
  EXPECT_FALSE(remote_mkdir(sessions_, id_, p("d")).is_ok());
  EXPECT_FALSE(remote_mkdir(sessions_, id_, p("missing/x")).is_ok());
  sh("printf hello > " + shell_quote(p("f.txt")));
  // The mode is a decimal number: 493 = 7*64 + 5*8 + 5, which is octal 755 and shows up as
  // rwxr-xr-x in the listing below.
  ASSERT_TRUE(remote_chmod(sessions_, id_, p("f.txt"), 493).is_ok());
  ASSERT_TRUE(remote_copy(sessions_, id_, p("f.txt"), p("d/copy.txt")).is_ok());
  ASSERT_TRUE(remote_rename(sessions_, id_, p("d/copy.txt"), p("d/moved.txt")).is_ok());

  listed = list_remote(sessions_, id_, dir_);
  ASSERT_TRUE(listed.is_ok());
  // Two entries, d and f.txt. The listing covers one level, so d/moved.txt is not counted.
  ASSERT_EQ(listed.value().size(), 2u);
  for (const auto& e : listed.value()) {
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // Entries are picked by name, so the test does not depend on the order of the listing. The
    // size is 5 because printf writes "hello" without a newline.
    if (e["name"] == "f.txt") {
      EXPECT_EQ(e["perms"], "rwxr-xr-x");
      EXPECT_EQ(e["size"], 5);
      EXPECT_EQ(e["is_dir"], false);
    }
  }
  Answer moved = remote_read_text(sessions_, id_, p("d/moved.txt"));
  ASSERT_TRUE(moved.is_ok()) << *moved.failure();
  EXPECT_EQ(moved.value(), "hello");

  // A folder is not removed as a file; as a folder the whole tree goes.
  EXPECT_FALSE(remote_delete(sessions_, id_, p("d"), false).is_ok());
  ASSERT_TRUE(remote_delete(sessions_, id_, p("d"), true).is_ok());
  ASSERT_TRUE(remote_delete(sessions_, id_, p("f.txt"), false).is_ok());
  EXPECT_EQ(list_remote(sessions_, id_, dir_).value(), json::array());

  // A missing folder must be a failure with a message, not an empty list, or it would look the
  // same as an empty folder.
  Answer missing = list_remote(sessions_, id_, p("nope"));
  ASSERT_FALSE(missing.is_ok());
  EXPECT_FALSE(missing.failure()->empty());
  // The folder is valid, so the failure can only come from looking up the session id. It must be
  // reported before anything is run.
  for (std::uint32_t unknown : {0u, 999u}) {
    EXPECT_EQ(list_remote(sessions_, unknown, dir_).failure(), "not connected");
    EXPECT_EQ(remote_exec(sessions_, unknown, {"true", {}}).failure(), "not connected");
    EXPECT_EQ(dir_size(sessions_, unknown, dir_).failure(), "not connected");
  }
}

TEST_F(RemoteFiles, ExecAnswersCodeAndBothStreams) {
  Answer a = remote_exec(sessions_, id_, {"echo out; echo err >&2; exit 3", {}});
  ASSERT_TRUE(a.is_ok());
  // A non-zero exit is still an answer, not a failure. Comparing the dumped text also fixes the
  // key order: stdout comes before stderr, which alphabetical sorting would reverse.
  EXPECT_EQ(a.value().dump(), R"({"exit_code":3,"stdout":"out\n","stderr":"err\n"})");
}

TEST_F(RemoteFiles, FindAndSizeOnATreeWithALink) {
  // logs/up points back to the top folder, so a walk that followed folder links would go round in
  // circles and count files again. The file link holds the 7-character text "top.bin".
  sh("cd " + shell_quote(dir_) +
     " && mkdir -p logs/old empty && printf 12345 > logs/app.log && printf 123 > logs/old/x.LOG"
     " && printf 1234567 > top.bin && ln -s .. logs/up && ln -s top.bin link");
  Answer size = dir_size(sessions_, id_, dir_);
  ASSERT_TRUE(size.is_ok());
  // files 5 + 3 + 7, the file link counts its own size (7 bytes of "top.bin"), the folder link nothing
  EXPECT_EQ(size.value(), 5u + 3u + 7u + 7u);
  // A trailing slash on the folder must not change the total.
  EXPECT_EQ(dir_size(sessions_, id_, dir_ + "/").value(), size.value());
  EXPECT_EQ(dir_size(sessions_, id_, p("empty")).value(), 0u);
  EXPECT_FALSE(dir_size(sessions_, id_, p("nope")).is_ok());

  Answer hits = find_remote(sessions_, id_, dir_, "*.log");
  ASSERT_TRUE(hits.is_ok());
  // The two hits are logs/app.log and logs/old/x.LOG, so matching ignores case and goes into
  // subfolders.
  ASSERT_EQ(hits.value().size(), 2u);
  EXPECT_EQ(hits.value()[0].dump(),
            nlohmann::ordered_json({{"path", p("logs/app.log")}, {"name", "app.log"}, {"is_dir", false}}).dump());
  // With the slash at the end of the start folder, the paths found must still be joined with a
  // single one. The pattern matches folders as well as files.
  Answer dirs = find_remote(sessions_, id_, dir_ + "/", "log*");
  ASSERT_TRUE(dirs.is_ok());
  ASSERT_GE(dirs.value().size(), 1u);
  EXPECT_EQ(dirs.value()[0]["path"], p("logs"));
  EXPECT_EQ(dirs.value()[0]["is_dir"], true);
  std::vector<std::string> keys;
  for (auto it = dirs.value()[0].begin(); it != dirs.value()[0].end(); ++it) keys.push_back(it.key());
  EXPECT_FALSE(find_remote(sessions_, id_, p("nope"), "*").is_ok());
}

TEST_F(RemoteFiles, PreviewsLeaveNoTemporaryFile) {
  // The sizes sit on purpose: 26214401 is 25 * 1024 * 1024 + 1, one byte over the image limit. The
  // octal escapes write the bytes FF D8.
  sh("cd " + shell_quote(dir_) +
     " && head -c 3000000 /dev/zero | tr '\\0' a > big.txt && printf '\\377\\330' > pic.bin"
     " && head -c 26214401 /dev/zero > huge.bin && : > empty");
  Answer big = remote_read_text(sessions_, id_, p("big.txt"));
  ASSERT_TRUE(big.is_ok());
  EXPECT_EQ(big.value().get<std::string>().size(), 3000000u);
  // The byte FF cannot occur in UTF-8, so the text preview refuses the file while the image
  // preview takes the same bytes.
  EXPECT_EQ(remote_read_text(sessions_, id_, p("pic.bin")).failure(), "stream did not contain valid UTF-8");
  // Images come back as base64: the 16 bits of FF D8 split into 63, 61 and 32 after padding,
  // giving "/9g" and one "=".
  EXPECT_EQ(remote_read_image(sessions_, id_, p("pic.bin")).value(), "/9g=");
  EXPECT_EQ(remote_read_image(sessions_, id_, p("huge.bin")).failure(), "image too large to view (>25 MiB)");
  EXPECT_EQ(remote_read_text(sessions_, id_, p("empty")).value(), "");
  EXPECT_EQ(remote_read_image(sessions_, id_, p("empty")).value(), "");
  EXPECT_FALSE(remote_read_text(sessions_, id_, p("nope")).is_ok());
  EXPECT_EQ(remote_read_text(sessions_, 77, p("big.txt")).failure(), "not connected");

  // Checked last, after reads that succeeded and reads that failed, so a file left behind on an
  // error path is caught too.
  auto tmp = extras::private_temp_dir();
  ASSERT_TRUE(tmp);
  struct stat st {};
  ASSERT_EQ(::stat(tmp->c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(*tmp));
}

TEST_F(RemoteFiles, ChecksumByServerAndByDownload) {
  // The apostrophe would end a single-quoted word and the spaces would split an unquoted one, so a
  // hash comes back only if the path was quoted correctly.
  const std::string name = "-it's a file";
  sh("cd " + shell_quote(dir_) + " && printf abc > ./" + shell_quote(name));
  // SHA-256 of the three bytes "abc". The file is written with printf because the newline from
  // echo would change the hash.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Answer server = checksum::remote_checksum(sessions_, id_, p(name));
  ASSERT_TRUE(server.is_ok()) << *server.failure();
  EXPECT_EQ(server.value().dump(), json({{"hash", abc}, {"method", "server"}}).dump());

  auto plain = core::transport::connect(server_.credentials());
  ASSERT_TRUE(plain);
  // Both sessions reach the same file, so the hash must match the one above and only the method
  // differs.
  const std::uint32_t noexec = add(std::make_unique<NoExec>(std::move(plain).value()));
  Answer down = checksum::remote_checksum(sessions_, noexec, p(name));
  ASSERT_TRUE(down.is_ok()) << *down.failure();
  EXPECT_EQ(down.value()["hash"], abc);
  EXPECT_EQ(down.value()["method"], "download");
  EXPECT_FALSE(checksum::remote_checksum(sessions_, noexec, p("nope")).is_ok());
  EXPECT_EQ(checksum::remote_checksum(sessions_, 55, p(name)).failure(), "not connected");
  // The download path must clear its temporary copy, also after the failed request for a missing
  // file.
  EXPECT_TRUE(fs::is_empty(*extras::private_temp_dir()));

  // Archives on a connection without commands.
  EXPECT_EQ(archive::remote_compress(sessions_, noexec, dir_, {name}, "x.zip").failure(),
            "This server doesn't allow running commands, so it can't compress or extract (not implemented: exec is "
            "not supported on this protocol)");
}

TEST_F(RemoteFiles, ArchivesPackAndUnpack) {
  sh("cd " + shell_quote(dir_) +
     " && mkdir 'my dir' && printf one > 'my dir/a b' && printf two > -rf &&"
     " printf three > \"it's\"");
  // "-rf" must be packed as a file and not read as options; the other two test spaces and a quote.
  const std::vector<std::string> names = {"my dir", "-rf", "it's"};
  // The stems pack, -pack and Pack differ, so no round finds the folders of another on a
  // case-sensitive file system. "Pack.TAR" also shows that the suffix is matched without regard to
  // case.
  for (const std::string archive : {"pack.zip", "-pack.tar.gz", "Pack.TAR"}) {
    SCOPED_TRACE(archive);
    auto packed = archive::remote_compress(sessions_, id_, dir_, names, archive);
    ASSERT_TRUE(packed.is_ok()) << *packed.failure();
    // A second run must refuse and leave the existing archive alone.
    EXPECT_EQ(archive::remote_compress(sessions_, id_, dir_, names, archive).failure(), archive + " already exists");
    Answer first = archive::remote_extract(sessions_, id_, dir_, archive);
    ASSERT_TRUE(first.is_ok()) << *first.failure();
    const std::string stem = archive::archive_stem(archive)->first;
    EXPECT_EQ(first.value(), stem);
    // The first extraction took the plain stem, so this one must go to a new folder, such as "pack
    // (2)", instead of mixing into "pack".
    Answer second = archive::remote_extract(sessions_, id_, dir_, archive);
    ASSERT_TRUE(second.is_ok()) << *second.failure();
    EXPECT_EQ(second.value(), stem + " (2)");
    EXPECT_EQ(remote_read_text(sessions_, id_, p(stem + " (2)/my dir/a b")).value(), "one");
    EXPECT_EQ(remote_read_text(sessions_, id_, p(stem + "/-rf")).value(), "two");
    EXPECT_EQ(remote_read_text(sessions_, id_, p(stem + "/it's")).value(), "three");
  }
  // Refused for its suffix, whereas missing.zip below has a valid name and fails with a message
  // that mentions it.
  EXPECT_EQ(archive::remote_extract(sessions_, id_, dir_, "notes.txt").failure(), "Not an archive this can extract");
  Answer bad = archive::remote_extract(sessions_, id_, dir_, "missing.zip");
  ASSERT_FALSE(bad.is_ok());
  EXPECT_NE(bad.failure()->find("missing.zip"), std::string::npos) << *bad.failure();
}

TEST(ArchiveRules, NamesQuotingAndMessages) {
  // The tool by the archive's name; the names themselves are operands (see remote_shells_test).
  EXPECT_NE(
      archive::compress_line("/d", {"-rf", "it's"}, "x.zip", archive::ArchiveKind::Zip).line.find("zip -nw -r -q "),
      std::string::npos);
  EXPECT_NE(archive::compress_line("/d", {"a"}, "backup.TAR", archive::ArchiveKind::Tar).line.find(" -cf \"$a\""),
            std::string::npos);
  // With -a, tar picks the compression from the archive's suffix; a plain .tar above gets -cf. The
  // archive is named through the shell variable, not written into the line.
  EXPECT_NE(archive::compress_line("/d", {"a"}, "b.tgz", archive::ArchiveKind::Tar).line.find(" -caf \"$a\""),
            std::string::npos);
  EXPECT_EQ(archive::compress_line("/d", {"it's"}, "x.zip", archive::ArchiveKind::Zip).line.find("it's"),
            std::string::npos);
  EXPECT_NE(archive::extract_line("/d", "s.tar.gz", "s (3)", archive::ArchiveKind::Tar).line.find("tar -xf "),
            std::string::npos);

  struct Stem {
    const char* name;
    const char* stem;  // nullptr: not an archive
  };
  // Double suffixes go as a whole, in either case. ".zip" is no archive here because nothing would
  // be left for the stem.
  for (const Stem& c : std::vector<Stem>{{"Photos.TAR.GZ", "Photos"},
                                         {"a.tgz", "a"},
                                         {"a.tar.zst", "a"},
                                         {"a.tbz2", "a"},
                                         {".zip", nullptr},
                                         {"notes.txt", nullptr},
                                         {"b.rar", nullptr}}) {
    auto s = archive::archive_stem(c.name);
    if (c.stem)
      EXPECT_EQ(s ? s->first : "-", c.stem) << c.name;
    else
      EXPECT_FALSE(s) << c.name;
  }
  // Both "site" and "site (2)" are taken, so the count moves on to 3; unrelated names have no
  // effect.
  EXPECT_EQ(archive::free_target("site", {"site", "site (2)", "x"}), "site (3)");

  // With no sessions at all, a message other than "not connected" proves that the check runs
  // before the session lookup.
  Sessions none;
  EXPECT_EQ(archive::remote_compress(none, 1, "/d", {"a"}, "..").failure(), "\u201c..\u201d isn't a valid file name");
  // Both the empty selection and the .rar suffix are wrong here; the selection is reported first.
  EXPECT_EQ(archive::remote_compress(none, 1, "/d", {}, "x.rar").failure(), "Nothing to compress");
  EXPECT_EQ(archive::remote_compress(none, 1, "/d", {"a/b"}, "x.zip").failure(),
            "\u201ca/b\u201d isn't a valid file name");
  EXPECT_EQ(archive::remote_compress(none, 1, "/d", {"a"}, "backup.rar").failure(),
            "Name the archive .tar.gz, .tar.xz, .tar.bz2, .tar or .zip");
  // The first valid request of the group, so it gets as far as the session lookup.
  EXPECT_EQ(archive::remote_compress(none, 1, "/d", {"a"}, "x.zip").failure(), "not connected");
  EXPECT_EQ(archive::remote_extract(none, 1, "/d", ".zip").failure(), "Not an archive this can extract");

  EXPECT_EQ(archive::failure_text("", "This service allows SFTP connections ONLY.\n"),
            "This account may only transfer files (SFTP), not run commands, so it can't compress or extract on the "
            "server");
  EXPECT_EQ(archive::failure_text("", "sh: 1: unzip: not found\n"),
            "sh: 1: unzip: not found \u2014 the tool isn't installed on the server");
  // When the second text is blank, the first is used, with its surrounding spaces trimmed.
  EXPECT_EQ(archive::failure_text("  out  ", " \n"), "out");
  EXPECT_EQ(archive::failure_text("", ""), "the command failed");

  // GNU sha256sum puts a backslash before the hash when it has to escape the file name. It is
  // dropped, the digits become lower case and the name is ignored.
  EXPECT_EQ(checksum::server_hash("\\BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD  x\n"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One digit short, 63 instead of 64. The next has the right length but starts with a letter that
  // is not hexadecimal.
  EXPECT_FALSE(checksum::server_hash("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a"));
  EXPECT_FALSE(checksum::server_hash("za7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_FALSE(checksum::server_hash(""));
}

}  // namespace
