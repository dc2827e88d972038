// The Transport contract, run against every registered target on its real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conformance/fixture.hpp"
#include "ops/ops.hpp"
#include "transport/transport.hpp"

using namespace varnel_core;

namespace {

// With three pieces and 123 bytes more, kBig is 3 * 524288 + 123 = 1572987, so a transfer in
// pieces of this size takes four, the last one short.
constexpr std::uint64_t kPiece = 512 * 1024;
// Several pieces and a ragged end.
constexpr std::size_t kBig = 3 * kPiece + 123;

struct Call {
  std::uint64_t done;
  std::uint64_t total;
};

// Records every progress call; answers false at call number `stop_at` (1-based), 0 never.
struct Recorder {
  std::vector<Call> calls;
  std::size_t stop_at = 0;
  // The returned function keeps a pointer to this Recorder, so the Recorder must outlive the
  // transfer. A temporary as in Recorder{}.fn() is enough for one call, since it lives to the end
  // of that full expression.
  Progress fn() {
    return [this](std::uint64_t done, std::uint64_t total) {
      calls.push_back({done, total});
      // The call is stored before the test, so the stopping call is recorded too. With stop_at 1
      // the first call answers false and calls holds one entry.
      return stop_at == 0 || calls.size() < stop_at;
    };
  }
};

class Contract : public varnel_test::TargetTest {
 protected:
  // Done grows with every call and ends at the file's size; total stays the same throughout.
  static void expect_progress(const std::vector<Call>& calls, std::uint64_t first_base, std::uint64_t size,
                              bool total_known, std::uint64_t piece) {
    ASSERT_FALSE(calls.empty());
    // Starting from the length already present lets resumed transfers use the same check: with a
    // base of 1000 and a piece of 524288, the first report may be at most 525288.
    std::uint64_t prev = first_base;
    for (const auto& c : calls) {
      EXPECT_GT(c.done, prev);
      // A piece of 0 means the target promises no step size, so only growth and the final count
      // are checked.
      if (piece != 0) {
        EXPECT_LE(c.done - prev, piece);
      }
      prev = c.done;
      if (total_known) {
        EXPECT_EQ(c.total, size);
      } else {
        // A download may not know the size and then reports 0. Either answer is accepted, but it
        // may not change between calls.
        EXPECT_TRUE(c.total == size || c.total == 0) << c.total;
        EXPECT_EQ(c.total, calls.front().total);
      }
    }
    EXPECT_EQ(calls.back().done, size);
  }
};

TEST_P(Contract, ListsEntriesWithoutDotsAndWithTheirKindAndSize) {
  ASSERT_TRUE(t_->mkdir(at("sub")));
  put("a.txt", "0123456789");
  put("empty", "");
  put("with space.txt", "abc");
  // UTF-8 bytes written as escapes. A hex escape runs on for as long as hex digits follow, and
  // here the n and the dot end it. In byte order this name sorts after the ASCII ones.
  put("\xC3\xBCn\xC3\xAF.txt", "xy");

  const auto entries = list(root_);
  EXPECT_EQ(names(root_),
            (std::vector<std::string>{"a.txt", "empty", "sub", "with space.txt", "\xC3\xBCn\xC3\xAF.txt"}));
  for (const auto& e : entries) {
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
    EXPECT_FALSE(e.is_symlink) << e.name;
    EXPECT_EQ(e.is_dir, e.name == "sub") << e.name;
    if (e.name == "a.txt") {
      EXPECT_EQ(e.size, 10u);
    }
    if (e.name == "empty") {
      EXPECT_EQ(e.size, 0u);
    }
    if (e.name == "with space.txt") {
      EXPECT_EQ(e.size, 3u);
    }
    // Permissions are optional in a listing. When present they are the nine rwx characters,
    // without a leading letter for the kind of entry.
    if (e.perms) {
      EXPECT_EQ(e.perms->size(), 9u) << *e.perms;
    }
  }
  EXPECT_TRUE(list(at("sub")).empty());
  // A trailing slash on the folder must not change what is listed.
  EXPECT_TRUE(list(root_ + "/").size() == entries.size());
}

// The login's home is an absolute folder that lists; S3 has none and answers "/".
TEST_P(Contract, HomeFolderIsAnAbsoluteFolder) {
  auto home = t_->home_folder();
  ASSERT_TRUE(home) << home.error().display();
  ASSERT_FALSE(home->empty());
  EXPECT_EQ(home->front(), '/') << *home;
  if (!caps_.real_folders) {
    EXPECT_EQ(*home, "/");
  }
  EXPECT_TRUE(t_->list_dir(*home)) << *home;
}

// A listing says whether it answered every entry. Where the server holds a name the protocol
// cannot carry, the listing leaves it out, says so, and a mirror deletes nothing in that folder.
TEST_P(Contract, ListingsSayWhetherTheyAreComplete) {
  put("one.txt", "1");
  put(".hidden", "2");
  ASSERT_TRUE(t_->mkdir(at("sub")));
  EXPECT_EQ(names(root_), (std::vector<std::string>{".hidden", "one.txt", "sub"}));
  EXPECT_TRUE(t_->last_listing_complete());
  EXPECT_TRUE(list(at("sub")).empty());
  EXPECT_TRUE(t_->last_listing_complete());

  // The order of the conditions matters: the name with a line break is put on the server's disk
  // only if the first two tests pass. A skip here still comes after the checks above have run.
  if (caps_.line_breaks_in_names || !target_->lists_every_name() || !target_->put_on_disk(at("line\nbreak"), "x"))
    GTEST_SKIP() << "the server holds no name this protocol cannot carry";
  // This listing sets the flag read on the next line. Another listing in between would replace its
  // answer.
  const auto shown = names(root_);
  EXPECT_FALSE(t_->last_listing_complete());
  for (const char* n : {".hidden", "one.txt", "sub"})
    EXPECT_NE(std::find(shown.begin(), shown.end(), n), shown.end()) << n;

  // The local side lacks one.txt: a mirror would delete it, were the listing complete.
  const auto src = local_ / "src";
  varnel_test::write_file(src / ".hidden", "2");
  std::vector<std::string> notes;
  const ops::XferCallback record = [&](const ops::XferEvent& e) {
    if (const auto* n = std::get_if<ops::XferEvent::Note>(&e.value)) notes.push_back(n->text);
    return true;
  };
  // Plans first, then runs the same mirror for real. Both must give exactly one note about the
  // incomplete folder, and one.txt must survive the real run.
  auto p = ops::plan(*t_, src, root_, false, true, "");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(p->deletes.empty());
  EXPECT_EQ(p->notes, std::vector<std::string>{ops::incomplete_listing_note(root_)});
  auto run = ops::sync(*t_, src, root_, false, true, "", record);
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(notes, std::vector<std::string>{ops::incomplete_listing_note(root_)});
  EXPECT_EQ(get("one.txt"), "1");

  // The next listing starts afresh.
  EXPECT_TRUE(list(at("sub")).empty());
  EXPECT_TRUE(t_->last_listing_complete());
}

TEST_P(Contract, TransfersAreByteExact) {
  // Two modes times four sizes leave eight files, the count expected at the end. The sizes cover
  // an empty file, a single byte, exactly one piece, and several pieces with a remainder.
  for (const bool atomic : {true, false}) {
    ATOMIC_UPLOADS = atomic;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kPiece}, kBig}) {
      SCOPED_TRACE("size " + std::to_string(size) + (atomic ? " atomic" : " direct"));
      // Adding the mode to the seed gives the two uploads of one size different bytes: size 1 uses
      // seed 2 for atomic and 1 for direct. A mix-up between them would then change the hash.
      const std::string content = varnel_test::random_bytes(size, static_cast<std::uint32_t>(size + atomic));
      const std::string name = "f" + std::to_string(size) + (atomic ? "a" : "d");
      put(name, content);
      const auto dst = local_ / (name + ".down");
      auto n = t_->download(at(name), dst);
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, size);
      EXPECT_EQ(varnel_test::sha256_file(dst), varnel_test::sha256_hex(content));
      for (const auto& e : list(root_)) {
        if (e.name == name) {
          EXPECT_EQ(e.size, size);
        }
      }
    }
  }
  // Only the uploaded names remain: no temporary files.
  EXPECT_EQ(list(root_).size(), 8u);
}

TEST_P(Contract, UploadReplacesAndDownloadTruncates) {
  for (const bool atomic : {true, false}) {
    ATOMIC_UPLOADS = atomic;
    SCOPED_TRACE(atomic ? "atomic" : "direct");
    const std::string name = atomic ? "replaced-a" : "replaced-d";
    put(name, varnel_test::random_bytes(kBig, 7));
    // The second upload is far shorter than the first. Without truncation the file would be
    // "short" followed by the remaining 1572982 old bytes.
    put(name, "short");
    EXPECT_EQ(get(name), "short");
    const auto dst = local_ / (name + ".down");
    // The same trap on the local side: 100000 old characters must not survive behind the five
    // downloaded ones.
    varnel_test::write_file(dst, std::string(100000, 'x'));
    ASSERT_TRUE(t_->download(at(name), dst));
    EXPECT_EQ(varnel_test::read_file(dst), "short");
  }
  EXPECT_EQ(names(root_), (std::vector<std::string>{"replaced-a", "replaced-d"}));
}

TEST_P(Contract, ProgressCountsEveryPieceUpAndDown) {
  const std::string content = varnel_test::random_bytes(kBig, 3);
  const auto src = local_ / "big";
  varnel_test::write_file(src, content);

  Recorder up;
  auto n = t_->upload_progress(src, at("big"), up.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, kBig);
  expect_progress(up.calls, 0, kBig, true, caps_.progress_piece);
  if (caps_.progress_piece != 0) {
    // Rounds up, so the short last piece counts: for a piece of 524288, (1572987 + 524287) /
    // 524288 gives 4.
    EXPECT_EQ(up.calls.size(), (kBig + caps_.progress_piece - 1) / caps_.progress_piece);
  }

  Recorder down;
  n = t_->download_progress(at("big"), local_ / "big.down", down.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, kBig);
  // Only the step size is checked for downloads, not the number of calls, and the total may be
  // unknown.
  expect_progress(down.calls, 0, kBig, false, caps_.progress_piece);
  EXPECT_EQ(varnel_test::sha256_file(local_ / "big.down"), varnel_test::sha256_hex(content));
}

TEST_P(Contract, CancelledUploadEndsWithCancelled) {
  ATOMIC_UPLOADS = true;
  const auto src = local_ / "big";
  varnel_test::write_file(src, varnel_test::random_bytes(kBig, 4));
  put("kept", "old content");

  // Covers both a target that does not exist yet and one with content to lose.
  for (const std::string name : {"new", "kept"}) {
    Recorder stop;
    stop.stop_at = 1;
    auto n = t_->upload_progress(src, at(name), stop.fn());
    ASSERT_FALSE(n) << name;
    EXPECT_EQ(n.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(n.error().display(), "cancelled");
    // Once the callback has answered false, it must not be called again.
    EXPECT_EQ(stop.calls.size(), 1u);
  }
  // Without atomic uploads the target may already hold part of the new data, so its state is left
  // unchecked.
  if (caps_.atomic_uploads) {
    // The target is untouched and no temporary file is left behind.
    EXPECT_EQ(names(root_), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(get("kept"), "old content");
  }
  // The connection stays usable.
  EXPECT_TRUE(t_->list_dir(root_));
}

TEST_P(Contract, CancelledDownloadLeavesAPrefix) {
  const std::string content = varnel_test::random_bytes(kBig, 5);
  put("big", content);
  const auto dst = local_ / "big.down";
  Recorder stop;
  stop.stop_at = 1;
  auto n = t_->download_progress(at("big"), dst, stop.fn());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "cancelled");
  ASSERT_TRUE(std::filesystem::exists(dst));
  const std::string got = varnel_test::read_file(dst);
  // How much arrived before the stop is not fixed. Whatever is there must be the file's beginning,
  // since a later resume continues from that length.
  EXPECT_EQ(got, content.substr(0, got.size()));
  EXPECT_EQ(get("big"), content);
}

TEST_P(Contract, DownloadResumeContinuesAtTheLocalLength) {
  if (!caps_.download_resume) GTEST_SKIP() << "the protocol cannot resume downloads";
  const std::string content = varnel_test::random_bytes(kBig, 6);
  put("big", content);

  const auto part = local_ / "part";
  varnel_test::write_file(part, content.substr(0, 1000));
  Recorder r;
  // The result is the length of the whole file, not the 1571987 bytes fetched by this call.
  auto n = t_->download_resume(at("big"), part, 1000, r.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, kBig);
  expect_progress(r.calls, 1000, kBig, false, caps_.progress_piece);
  EXPECT_EQ(varnel_test::sha256_file(part), varnel_test::sha256_hex(content));

  // Already complete: nothing is appended.
  Recorder again;
  // The offset equals the remote size, a case where a server may have no range to send. It has to
  // count as success and leave the file's length alone.
  n = t_->download_resume(at("big"), part, kBig, again.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, kBig);
  EXPECT_EQ(std::filesystem::file_size(part), kBig);

  // No local file yet: the whole file.
  const auto fresh = local_ / "fresh";
  n = t_->download_resume(at("big"), fresh, 0, Recorder{}.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, kBig);
  EXPECT_EQ(varnel_test::sha256_file(fresh), varnel_test::sha256_hex(content));
}

TEST_P(Contract, UploadResumeContinuesAtTheRemoteLength) {
  if (!caps_.upload_resume) GTEST_SKIP() << "the protocol cannot resume uploads";
  const std::string content = varnel_test::random_bytes(kBig, 8);
  const auto src = local_ / "big";
  varnel_test::write_file(src, content);
  put("big", content.substr(0, 1000));

  Recorder r;
  // Unlike download_resume this takes no offset, so the transport has to find the remote length,
  // here 1000, by itself.
  auto n = t_->upload_resume(src, at("big"), r.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, kBig);
  expect_progress(r.calls, 1000, kBig, true, caps_.progress_piece);
  EXPECT_EQ(get("big"), content);

  // Already complete: nothing is sent.
  Recorder again;
  n = t_->upload_resume(src, at("big"), again.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, kBig);
  EXPECT_TRUE(again.calls.empty());

  // No remote file yet: the whole file.
  n = t_->upload_resume(src, at("fresh"), Recorder{}.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, kBig);
  EXPECT_EQ(get("fresh"), content);
}

TEST_P(Contract, RenameMovesFilesAndFolders) {
  put("a.txt", "alpha");
  ASSERT_TRUE(t_->mkdir(at("sub")));
  ASSERT_TRUE(t_->rename(at("a.txt"), at("b.txt")));
  EXPECT_EQ(get("b.txt"), "alpha");
  // Moves the file into another folder, so rename must take a full target path and not just a new
  // last name.
  ASSERT_TRUE(t_->rename(at("b.txt"), at("sub/c.txt")));
  EXPECT_EQ(names(root_), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(get("sub/c.txt"), "alpha");
  EXPECT_FALSE(t_->rename(at("missing"), at("other")));
  // Renaming a folder has to carry its content along, which is only asked of targets with real
  // folders.
  if (caps_.real_folders) {
    ASSERT_TRUE(t_->rename(at("sub"), at("moved")));
    EXPECT_EQ(names(root_), (std::vector<std::string>{"moved"}));
    EXPECT_EQ(get("moved/c.txt"), "alpha");
  }
}

TEST_P(Contract, MkdirAndDeletes) {
  ASSERT_TRUE(t_->mkdir(at("d")));
  put("d/inner", "x");
  put("f", "y");
  const auto entries = list(root_);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_EQ(e.is_dir, e.name == "d");

  if (caps_.real_folders) {
    EXPECT_FALSE(t_->mkdir(at("missing/child")));  // parents are not created
    // The folder still holds "inner", so removal must be refused, and both entries must still be
    // listed afterwards.
    auto r = t_->remove_dir(at("d"));
    EXPECT_FALSE(r) << "a folder that is not empty was removed";
    EXPECT_EQ(names(root_), (std::vector<std::string>{"d", "f"}));
  }
  // The inner file goes first because remove_dir refuses a folder that is not empty.
  ASSERT_TRUE(t_->remove_file(at("d/inner")));
  ASSERT_TRUE(t_->remove_dir(at("d")));
  ASSERT_TRUE(t_->remove_file(at("f")));
  EXPECT_TRUE(list(root_).empty());
  // An object store deletes a missing key without complaint; a file system does not.
  if (caps_.real_folders) {
    EXPECT_FALSE(t_->remove_file(at("f")));
  }
  // Outside the condition on purpose: deleting a missing key may succeed on an object store, but
  // downloading one must fail everywhere.
  EXPECT_FALSE(t_->download(at("f"), local_ / "f"));
}

TEST_P(Contract, OptionalOperationsWorkOrAnswerNotImplemented) {
  put("a.txt", "alpha");
  const Progress go = [](std::uint64_t, std::uint64_t) { return true; };

  // Octal 0600 is read and write for the owner (4 + 2) and nothing for group and others, shown as
  // "rw-------".
  auto perms = t_->set_permissions(at("a.txt"), 0600);
  if (caps_.permissions) {
    EXPECT_TRUE(perms) << perms.error().display();
    for (const auto& e : list(root_)) {
      if (e.name == "a.txt" && e.perms) {
        EXPECT_EQ(*e.perms, "rw-------");
      }
    }
  } else {
    ASSERT_FALSE(perms);
    EXPECT_EQ(perms.error().display(), "not implemented: permissions are not supported on this protocol");
  }

  if (!caps_.download_resume) {
    auto d = t_->download_resume(at("a.txt"), local_ / "r", 0, go);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), "not implemented: resume is not supported on this protocol");
  }
  if (!caps_.upload_resume) {
    // The local file "r" was never created, so the expected text also shows that the refusal comes
    // before any complaint about the source.
    auto u = t_->upload_resume(local_ / "r", at("r"), go);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().display(), "not implemented: upload resume is not supported on this protocol");
  }

  // Writes different text to each stream and ends with a code other than 0, so swapped streams or
  // a dropped exit code are noticed.
  auto exec = t_->exec_command("printf out; printf err >&2; exit 3");
  if (caps_.exec) {
    ASSERT_TRUE(exec) << exec.error().display();
    EXPECT_EQ(exec->stdout, "out");
    EXPECT_EQ(exec->stderr, "err");
    EXPECT_EQ(exec->exit_code, 3);
  } else {
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error().display(), "not implemented: exec is not supported on this protocol");
  }

  auto copy = t_->copy_file(at("a.txt"), at("b.txt"));
  if (caps_.copy) {
    ASSERT_TRUE(copy) << copy.error().display();
    // The result is the number of bytes copied, five for "alpha". The source must keep its
    // content, which tells a copy from a rename.
    EXPECT_EQ(*copy, 5u);
    EXPECT_EQ(get("b.txt"), "alpha");
    EXPECT_EQ(get("a.txt"), "alpha");
  } else {
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().display(), "not implemented: copy is not supported on this protocol");
  }

  // Refusals leave the connection usable.
  EXPECT_TRUE(t_->keepalive());
  EXPECT_EQ(get("a.txt"), "alpha");
  // Comes last because the checks before it need the open connection.
  EXPECT_TRUE(t_->disconnect());
}

}  // namespace

// TEST_P only registers a pattern; until the suite is instantiated with parameters, none of the
// bodies above runs.
VARNEL_CONFORMANCE_SUITE(Contract);
