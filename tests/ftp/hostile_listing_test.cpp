// Listings a scripted server makes odd on purpose: machine listings, entries that cannot be read,
// refused extended passive mode; and what mirror deletes do next to them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ftp/ftp.hpp"
#include "ftp/scripted_server.hpp"
#include "ops/local_changes.hpp"
#include "ops/sync.hpp"
#include "support/harness.hpp"

using namespace varnel_core;
using namespace varnel_test::scripted;
using varnel_test::read_file;
using varnel_test::TempDir;
using varnel_test::write_file;
namespace fs = std::filesystem;

namespace {

// In a FEAT reply a star marks the facts that are on by default. UNIX.mode has none here, so a
// client that wants it must switch it on with OPTS MLST.
const char* const FEAT_MLST = "211-Features:\r\n EPSV\r\n MLST type*;size*;modify*;perm*;UNIX.mode;\r\n211 End";

// Keeps the note texts in the order they were sent and drops the other events.
std::vector<std::string> notes_of(const std::vector<ops::XferEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* n = std::get_if<ops::XferEvent::Note>(&e.value)) out.push_back(n->text);
  return out;
}

}  // namespace

TEST(FtpHostileListing, MachineListingWhenTheServerAnnouncesIt) {
  ScriptedServer s("220 hi", table({{"FEAT", FEAT_MLST}, {"OPTS MLST*", "200 ok"}, {"MLSD /d", "150 Here"}}));
  // Three lines give two entries, because type=cdir is the listed folder itself. One space ends
  // the facts and the rest is the name, so the double space and the trailing one in "exact  name "
  // must survive.
  s.download =
      "type=cdir;modify=20210102150405; /d\r\n"
      "type=file;size=7;modify=20210102150405;UNIX.mode=0640; exact  name \r\n"
      "type=dir;modify=20200101000000; sub\r\n";
  auto t = login(s);
  ASSERT_TRUE(t);
  auto l = t->list_dir("/d");
  ASSERT_TRUE(l) << l.error().display();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].name, "exact  name ");
  EXPECT_EQ((*l)[0].size, 7u);
  // The modify fact is in UTC: 2021-01-02 15:04:05 is 1609599845. The octal mode 0640 becomes
  // rw-r----- below.
  EXPECT_EQ((*l)[0].mtime, std::optional<std::int64_t>(1609599845));
  EXPECT_EQ((*l)[0].perms, std::optional<std::string>("rw-r-----"));
  EXPECT_TRUE((*l)[1].is_dir);
  // Leaving out the cdir line does not make a listing incomplete.
  EXPECT_TRUE(t->last_listing_complete());
  // The fact that is off by default is asked for, with the others the listing reads.
  EXPECT_EQ(after_login(s), (Commands{"OPTS MLST type;size;modify;UNIX.mode;", "EPSV", "MLSD /d"}));
}

TEST(FtpHostileListing, RefusedMachineListingFallsBackToList) {
  // MLST is announced but MLSD is refused, so the listing is asked for again with LIST. The second
  // attempt needs a new data connection, hence a second EPSV.
  ScriptedServer s("220 hi", table({{"FEAT", "211-Features:\r\n MLST type*;size*;\r\n211 End"},
                                    {"MLSD /d", "500 Unknown command"},
                                    {"LIST -a /d", "150 Here"}}));
  s.download = "-rw-r--r-- 1 u g 3 Jan 5 2021 a.txt\r\n";
  auto t = login(s);
  ASSERT_TRUE(t);
  auto l = t->list_dir("/d");
  ASSERT_TRUE(l) << l.error().display();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "a.txt");
  // Every wanted fact the server has is on already: no OPTS.
  EXPECT_EQ(after_login(s), (Commands{"EPSV", "MLSD /d", "EPSV", "LIST -a /d"}));
}

// A server without EPSV is asked with PASV, and not asked for EPSV again on that connection.
TEST(FtpHostileListing, RefusedEpsvFallsBackToPasvForTheConnection) {
  ScriptedServer s("220 hi", table({{"EPSV", "502 Not implemented"}, {"LIST -a /d", "150 Here"}}));
  s.download = "-rw-r--r-- 1 u g 3 Jan 5 2021 a.txt\r\n";
  auto t = login(s);
  ASSERT_TRUE(t);
  // The first round tries EPSV, is refused and turns to PASV; the second must start with PASV at
  // once.
  for (int i = 0; i < 2; ++i) {
    auto l = t->list_dir("/d");
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_EQ(l->size(), 1u);
  }
  EXPECT_EQ(after_login(s), (Commands{"EPSV", "PASV", "LIST -a /d", "PASV", "LIST -a /d"}));
}

TEST(FtpHostileListing, BadEpsvReplyFailsTheOperationOnly) {
  // 99999 is above 65535, the highest port number, so there is no data connection to open. The
  // reply must surface as a protocol error.
  ScriptedServer s("220 hi", table({{"EPSV", "229 Entering Extended Passive Mode (|||99999|)"}}));
  auto t = login(s);
  ASSERT_TRUE(t);
  auto l = t->list_dir("/");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().display(),
            "protocol error: Invalid response: [229] 229 Entering Extended Passive Mode (|||99999|) (/)");
  // The control connection is still in step after the bad reply and can serve further commands.
  EXPECT_TRUE(t->keepalive());
}

// A mirror pass deletes nothing where the listing left an entry out, and says so; the rest of the
// walk goes on. The clean listing shows that the stale file would be deleted otherwise.
TEST(FtpHostileListing, MirrorDeletesNothingBesideAnIncompleteListing) {
  const std::string listed = "-rw-r--r-- 1 u g 3 Jan 5 2021 a.txt\r\n";
  struct Case {
    const char* what;
    std::string extra;
    bool complete;
  };
  // Each extra line stands for an entry whose name cannot be relied on. The NUL is added as a
  // separate character because a plain literal would end there when turned into a string. In the
  // last case the line ending takes one CR and the other stays in the name.
  const Case cases[] = {
      {"clean", "", true},
      {"a line of no known form", "this is no listing line\r\n", false},
      {"a name with NUL", std::string("-rw-r--r-- 1 u g 3 Jan 5 2021 st") + '\0' + "ale.txt\r\n", false},
      {"a name ending in CR", "-rw-r--r-- 1 u g 3 Jan 5 2021 stale.txt\r\r\n", false},
  };
  const std::string note = "not deleted: listing of /d was incomplete";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool download : {true, false}) {
      SCOPED_TRACE(download ? "download" : "upload");
      // Deletes and renames are answered with success, so a missing DELE means the client held
      // back and not that the server refused. MKD answers that the folder exists, which an upload
      // has to accept, and SIZE gives 3, the length of "abc".
      ScriptedServer s("220 hi", table({{"LIST -a /d", "150 Here"},
                                        {"SIZE*", "213 3"},
                                        {"RETR*", "150 Sending"},
                                        {"MKD /d", "550 exists"},
                                        {"DELE /d/gone.txt", "250 ok"},
                                        {"STOR*", "150 Go"},
                                        {"RNFR*", "350 ok"},
                                        {"RNTO*", "250 ok"}}));
      // The odd line sits between two good ones, so the listing is still read past it. The data is
      // keyed by command because the listing and the file contents travel over separate data
      // connections.
      s.downloads["LIST -a /d"] = listed + c.extra + "-rw-r--r-- 1 u g 3 Jan 5 2021 gone.txt\r\n";
      s.downloads["RETR /d/gone.txt"] = "abc";
      auto t = login(s);
      ASSERT_TRUE(t);
      TempDir d;
      write_file(d / "a.txt", "abc");
      // Each direction has one file that is missing on the other side: stale.txt locally for a
      // download, gone.txt on the server for an upload. With a complete listing a mirror pass
      // deletes it.
      if (download) write_file(d / "stale.txt", "mine");

      std::vector<ops::XferEvent> events;
      const ops::XferCallback keep = [&](const ops::XferEvent& e) {
        events.push_back(e);
        return true;
      };
      // The plan comes first, since a download sync may delete stale.txt and leave nothing to
      // plan. Both calls get the same arguments and must agree on the notes.
      auto plan = ops::plan(*t, d.path(), "/d", download, true, "");
      ASSERT_TRUE(plan) << plan.error().display();
      auto run = ops::sync(*t, d.path(), "/d", download, true, "", keep);
      ASSERT_TRUE(run) << run.error().display();

      const std::vector<std::string> expected_notes = c.complete ? std::vector<std::string>{} : std::vector{note};
      EXPECT_EQ(plan->notes, expected_notes);
      EXPECT_EQ(notes_of(events), expected_notes);
      const auto cmds = s.commands();
      // The scripted server keeps no files, so a remote delete shows only as a command it
      // received.
      const bool remote_deleted = std::find(cmds.begin(), cmds.end(), "DELE /d/gone.txt") != cmds.end();
      if (download) {
        // The local file survives exactly when the listing was incomplete, and the plan must name
        // it exactly when it is deleted.
        EXPECT_EQ(fs::exists(d / "stale.txt"), !c.complete);
        EXPECT_EQ(plan->deletes, c.complete ? std::vector<std::string>{"stale.txt"} : std::vector<std::string>{});
      } else {
        EXPECT_EQ(remote_deleted, c.complete);
        EXPECT_EQ(plan->deletes, c.complete ? std::vector<std::string>{"gone.txt"} : std::vector<std::string>{});
      }
      EXPECT_EQ(read_file(d / "a.txt"), "abc");
    }
  }
}

// Keep-up's mirror pass below an uploaded folder holds back the same way and tells it as a note.
TEST(FtpHostileListing, KeepUpDeletesNothingBesideAnIncompleteListing) {
  ScriptedServer s("220 hi", table({{"MKD*", "257 made"},
                                    {"LIST -a /r/d", "150 Here"},
                                    {"STOR*", "150 Go"},
                                    {"DELE*", "250 ok"},
                                    {"RNFR*", "350 ok"},
                                    {"RNTO*", "250 ok"}}));
  // gone.txt has no local counterpart and would be a candidate for deletion; the unreadable second
  // line is what must hold the pass back.
  s.downloads["LIST -a /r/d"] = "-rw-r--r-- 1 u g 3 Jan 5 2021 gone.txt\r\nno listing line\r\n";
  auto t = login(s);
  ASSERT_TRUE(t);
  TempDir d;
  write_file(d / "d/a.txt", "abc");
  // The changed folder d lies below the local root, so it maps to /r/d on the server. Notes arrive
  // here among the returned outcomes and not through a callback.
  const auto out = ops::apply_local_changes(*t, d.path(), "/r", {d / "d"}, ops::Filter{}, true);
  std::vector<std::string> notes;
  for (const auto& o : out)
    if (const auto* n = std::get_if<ops::XferEvent::Note>(&o)) notes.push_back(n->text);
  EXPECT_EQ(notes, std::vector<std::string>{"not deleted: listing of /r/d was incomplete"});
  const auto cmds = s.commands();
  // DELE would have been accepted, so its absence shows that the client chose not to send it.
  EXPECT_EQ(std::find(cmds.begin(), cmds.end(), "DELE /r/d/gone.txt"), cmds.end());
}
