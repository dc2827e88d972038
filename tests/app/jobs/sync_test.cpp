// Folder synchronisation commands against a real sshd: plans, runs and their "sync" events.
#include "jobs/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/handlers.hpp"
#include "app/recording_shell.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_app;
using namespace varnel_test;
using nlohmann::json;

// Pins the JSON that the sync code produces, then drives "sync_plan" and "sync_run" end to end
// between a local temp folder and a folder on the test server. The two plain tests compare
// serialised text; the fixture's tests send requests through the dispatcher and get each command's
// own answer from a promise. A plan's answer is its whole result, while an accepted run answers
// null and reports later through "sync" events in the recording shell. A test therefore has to
// wait for the run's closing event before it looks at the files or counts.
TEST(SyncEvents, KeysInTheirOrder) {
  using namespace sync;
  // Texts are compared instead of parsed objects, so a change in key order fails too. The two Done
  // rows show that "errors" is written only when there is something in it: the first row has none
  // and its text ends at "bytes".
  const std::pair<SyncEvt, std::string> cases[] = {
      {ProgressEvt{1, 524288, 1048576}, R"({"event":"progress","session":1,"done":524288,"total":1048576})"},
      {Done{2, 3, 4, 5}, R"({"event":"done","session":2,"copied":3,"skipped":4,"bytes":5})"},
      {Done{2, 3, 4, 5, {"io error: /l/x: skipped"}},
       R"({"event":"done","session":2,"copied":3,"skipped":4,"bytes":5,"errors":["io error: /l/x: skipped"]})"},
      {Failed{3, "io error: x"}, R"({"event":"failed","session":3,"message":"io error: x"})"},
  };
  for (const auto& [evt, text] : cases) EXPECT_EQ(to_json(evt).dump(), text);
}

// The DTO has no "planId"; that key shows up only in what the "sync_plan" command answers.
TEST(SyncPlanDto, KeysInTheirOrderAndReasonTexts) {
  // An empty plan still carries its three arrays, so a reader can go through them without checking
  // for the keys. "notes" is left out until there is one.
  EXPECT_EQ(sync::plan_dto({}).dump(), R"({"items":[],"dirs":[],"deletes":[]})");
  varnel_core::ops::SyncPlan plan;
  // Each item is path, size and reason number; 0, 1 and 2 come out as "missing", "size differs"
  // and "newer". Renumbering the reasons would change the texts without any compile error.
  plan.items = {{"a", 1, 0}, {"d/b", 2, 1}, {"c", 3, 2}};
  plan.dirs = {"d"};
  plan.deletes = {"old"};
  EXPECT_EQ(sync::plan_dto(plan).dump(),
            R"({"items":[{"rel":"a","size":1,"reason":"missing"},{"rel":"d/b","size":2,"reason":"size differs"},)"
            R"({"rel":"c","size":3,"reason":"newer"}],"dirs":["d"],"deletes":["old"]})");
  plan.notes = {"not deleted: listing of /r was incomplete"};
  EXPECT_EQ(sync::plan_dto(plan)["notes"].dump(), R"(["not deleted: listing of /r was incomplete"])");
}

// Each test gets its own server, folders, sessions and recorded events, so session and plan ids
// start afresh. The expected texts with "session":1 rely on the test's first session getting id 1.
class SyncJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    install_handlers(dispatcher_);
    remote_ = server_.make_user_dir("remote");
  }

  // Passing nullopt makes a session that is in the table but has no credentials, which the
  // commands refuse as "not connected", just like an unknown id.
  SessionRef open_session(std::optional<varnel_core::Credentials> creds) {
    auto s = std::make_shared<SessionState>(sessions_.take_id());
    s->creds = std::move(creds);
    sessions_.insert(s);
    return s;
  }
  SessionRef open_session() { return open_session(server_.credentials()); }

  // Calls a command through the channel, as the page does.
  Answered call(const std::string& name, json args) {
    // The promise is shared with the reply object, so a command that answers after the wait below
    // has given up still has a live promise to fulfil.
    auto p = std::make_shared<std::promise<Answered>>();
    auto f = p->get_future();
    platform::Request r{name, std::move(args), std::make_unique<PromiseReply>(p), "main"};
    EXPECT_TRUE(dispatcher_.dispatch(ctx_, r)) << name;
    // A missing answer becomes a failed one with the text "timeout", so the test fails at its own
    // check instead of hanging. For "sync_run" this waits only for the command's answer, not for
    // the run.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Answered{false, nullptr, "timeout"};
    return f.get();
  }
  json args(std::uint32_t session, const std::string& direction, bool mirror, const char* exclude = nullptr) {
    json a = {{"sessionId", session},
              {"local", local_.path().string()},
              {"remote", remote_.string()},
              {"direction", direction},
              {"mirror", mirror}};
    // Without an exclude pattern the key is absent from the request, not present as null.
    if (exclude) a["exclude"] = exclude;
    return a;
  }

  // A file on the server side, owned (with its folders) by the test user.
  void remote_file(const std::string& rel, const std::string& content) {
    const fs::path p = remote_ / rel;
    write_file(p, content);
    // Climbs from the file up to, but not including, remote_: for "sub/a.txt" it hands over the
    // file and then "sub". The path must be relative and below remote_, because the loop ends only
    // when it meets that folder.
    for (fs::path q = p; q != remote_; q = q.parent_path()) SshServer::give_to_user(q);
  }
  void remote_dir(const std::string& rel) {
    fs::create_directories(remote_ / rel);
    for (fs::path q = remote_ / rel; q != remote_; q = q.parent_path()) SshServer::give_to_user(q);
  }

  // The events of "sync" up to and including the run's closing one (bounded wait).
  std::vector<json> run_events(std::size_t from = 0) {
    // The recorder keeps the events of earlier runs, so a second run in the same test must pass
    // the event count taken before it started. From 0, the search would stop at the first run's
    // closing event.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<json> out;
      const auto all = shell_.events();
      // Every poll rebuilds the list from the start position, so events seen in an earlier poll
      // are not added twice.
      for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].name != "sync") continue;
        // Checked on the raw text, since the parsed payload need not show which key was written
        // first.
        EXPECT_EQ(all[i].text.rfind("{\"event\":", 0), 0u) << all[i].text;
        out.push_back(all[i].payload);
        // Anything other than "progress" closes a run, so "done" and "failed" both end the wait.
        if (out.back()["event"] != "progress") return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Empty means that no closing event came within the 60 seconds; a run that ended gives at
    // least that one event.
    return {};
  }

  // Moves the file's time back from its present value, so the file must already exist. It serves
  // both sides, as the server's folder is reached here as a local path.
  static void age(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(seconds));
  }

  SshServer server_;
  fs::path remote_;
  TempDir local_{"varnel-sync-"};
  RecordingShell shell_;
  Sessions sessions_;
  dispatch::Dispatcher dispatcher_;
  // Built from sessions_ and shell_, so it has to be declared after both.
  dispatch::Context ctx_{sessions_, shell_};
};

TEST_F(SyncJobs, ChecksComeInTheirOrder) {
  for (const char* cmd : {"sync_plan", "sync_run"}) {
    // An unknown session is refused before the direction is looked at.
    EXPECT_EQ(call(cmd, args(7, "sideways", false)).failure, "not connected") << cmd;
    const auto s = open_session();
    // Directions are case-sensitive: "Upload" is refused where "upload" is accepted.
    EXPECT_EQ(call(cmd, args(s->id, "Upload", false)).failure, "unknown sync direction: Upload") << cmd;
    const auto bare = open_session(std::nullopt);
    EXPECT_EQ(call(cmd, args(bare->id, "download", false)).failure, "not connected") << cmd;
  }
  // A refused run answers with its failure alone and sends no "sync" event.
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(SyncJobs, PlanUploadListsWhatARunWouldDo) {
  const auto s = open_session();
  write_file(local_ / "new.txt", "new");
  write_file(local_ / "same.txt", "same");
  write_file(local_ / "grown.txt", "longer now");
  write_file(local_ / "touched.txt", "abc");
  write_file(local_ / "sub" / "deep.txt", "deep");
  write_file(local_ / "skip.log", "excluded");
  remote_file("same.txt", "same");
  remote_file("grown.txt", "short");
  remote_file("touched.txt", "xyz");
  // Both copies are 3 bytes long, so only the time can tell them apart: with the remote one 60
  // seconds older, the local file is listed as "newer".
  age(remote_ / "touched.txt", 60);
  // The reverse case: equal size and an older source means there is nothing to copy, so same.txt
  // must not appear among the items.
  age(local_ / "same.txt", 60);
  remote_file("stale.txt", "gone locally");
  remote_file("sub/stale-inside.txt", "not in the preview");

  Answered plain = call("sync_plan", args(s->id, "upload", false, "*.log"));
  ASSERT_TRUE(plain.ok) << plain.failure;
  EXPECT_EQ(plain.value["deletes"], json::array());
  EXPECT_EQ(plain.value.dump().rfind(R"({"items":[{"rel":)", 0), 0u) << plain.value.dump();
  auto items = plain.value["items"];
  // The order of the listing is not part of what is tested, so the items are sorted by path before
  // comparing.
  std::sort(items.begin(), items.end(), [](const json& a, const json& b) { return a["rel"] < b["rel"]; });
  EXPECT_EQ(items, nlohmann::ordered_json::parse(R"([{"rel":"grown.txt","size":10,"reason":"size differs"},
                                   {"rel":"new.txt","size":3,"reason":"missing"},
                                   {"rel":"sub/deep.txt","size":4,"reason":"missing"},
                                   {"rel":"touched.txt","size":3,"reason":"newer"}])"));
  EXPECT_EQ(plain.value["dirs"], json::array());  // "sub" exists remotely

  Answered mirror = call("sync_plan", args(s->id, "upload", true, "*.log"));
  ASSERT_TRUE(mirror.ok) << mirror.failure;
  // Mirroring leaves the four items as they were and only fills "deletes", here also with a file
  // inside "sub", a folder that both sides have.
  EXPECT_EQ(mirror.value["items"].size(), 4u);
  auto deletes = mirror.value["deletes"];
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, json::array({"stale.txt", "sub/stale-inside.txt"}));
  // Nothing changed on either side.
  EXPECT_TRUE(fs::exists(remote_ / "stale.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "new.txt"));
}

TEST_F(SyncJobs, PlanDownloadAndNothingToDo) {
  const auto s = open_session();
  remote_file("sub/a.txt", "aaa");
  remote_file("b.txt", "bb");
  write_file(local_ / "extra.txt", "only here");
  fs::create_directories(local_ / "keep");

  Answered plan = call("sync_plan", args(s->id, "download", true, "keep/"));
  ASSERT_TRUE(plan.ok) << plan.failure;
  // "sub" is missing locally and has to be created, so it is listed by itself besides the file in
  // it.
  EXPECT_EQ(plan.value["dirs"], json::array({"sub"}));
  auto items = plan.value["items"];
  std::sort(items.begin(), items.end(), [](const json& a, const json& b) { return a["rel"] < b["rel"]; });
  EXPECT_EQ(items, nlohmann::ordered_json::parse(R"([{"rel":"b.txt","size":2,"reason":"missing"},
                                   {"rel":"sub/a.txt","size":3,"reason":"missing"}])"));
  EXPECT_EQ(plan.value["deletes"], json::array({"extra.txt"}));  // "keep" is excluded

  // After a run the plan of the same pair is empty.
  ASSERT_TRUE(call("sync_run", args(s->id, "download", true, "keep/")).ok);
  ASSERT_EQ(run_events().back()["event"], "done");
  Answered again = call("sync_plan", args(s->id, "download", true, "keep/"));
  ASSERT_TRUE(again.ok) << again.failure;
  // The first plan took id 1 and the run in between, started without a plan, took none. A plan
  // with nothing to do still gets an id.
  EXPECT_EQ(again.value.dump(), R"({"items":[],"dirs":[],"deletes":[],"planId":2})");  // keys in their order
}

TEST_F(SyncJobs, RunUploadMirrorsWithEvents) {
  const auto s = open_session();
  const std::string big = random_bytes(1200 * 1024, 4);
  write_file(local_ / "big.bin", big);
  write_file(local_ / "small.txt", "small");
  write_file(local_ / "same.txt", "same");
  write_file(local_ / "sub" / "inner.txt", "inner");
  remote_file("same.txt", "same");
  // Makes the local copy older than the remote one, so it counts as skipped; a newer one would be
  // copied.
  age(local_ / "same.txt", 60);
  remote_file("stale.txt", "stale");
  remote_file("sub/stale-inside.txt", "stale too");
  remote_file("old/x.txt", "old folder");

  Answered a = call("sync_run", args(s->id, "upload", true));
  ASSERT_TRUE(a.ok) << a.failure;
  EXPECT_TRUE(a.value.is_null());
  const auto ev = run_events();
  ASSERT_FALSE(ev.empty());
  // Copied are big.bin, small.txt and sub/inner.txt, so bytes is 1228800 + 5 + 5 = 1228810.
  // Deleted are stale.txt, sub/stale-inside.txt and "old", which counts once although it holds a
  // file.
  EXPECT_EQ(ev.back(), json::parse(R"({"event":"done","session":1,"copied":3,"skipped":1,"bytes":)" +
                                   std::to_string(big.size() + 5 + 5) + R"(,"deleted":3})"));
  // Progress reports the current file's counts: the big file's own reports grow to its size.
  std::vector<std::uint64_t> big_counts;
  // Stops one short of the end, because the last event is the closing one and has no "done" and
  // "total" counts.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["event"], "progress");
    EXPECT_EQ(ev[i]["session"], 1);
    const std::uint64_t done = ev[i]["done"], total = ev[i]["total"];
    EXPECT_LE(done, total);
    // Both small files are 5 bytes long, so a total of 5 can belong to either, and their reports
    // arrive already complete.
    EXPECT_TRUE(total == big.size() || (total == 5u && done == 5u)) << ev[i];
    if (total == big.size()) big_counts.push_back(done);
  }
  // Reports come every 524288 bytes and once more at the end: 524288, 1048576, then the full
  // 1228800.
  EXPECT_EQ(big_counts, (std::vector<std::uint64_t>{512 * 1024, 1024 * 1024, big.size()}));
  EXPECT_GE(ev.size(), 4u);  // at least one report per copied file
  EXPECT_EQ(read_file(remote_ / "big.bin"), big);
  EXPECT_EQ(read_file(remote_ / "sub" / "inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(remote_ / "stale.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "sub" / "stale-inside.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "old"));
}

// A link to a folder is passed over and named; the run goes on and mirrors the rest.
TEST_F(SyncJobs, RunNamesTheLinksItPassesOver) {
  const auto s = open_session();
  write_file(local_ / "a.txt", "a");
  // Following this link would upload a system folder from outside the synchronised tree.
  fs::create_symlink("/etc", local_ / "etc");
  write_file(local_ / "z.txt", "z");
  remote_file("stale.txt", "stale");
  ASSERT_TRUE(call("sync_run", args(s->id, "upload", true)).ok);
  const auto ev = run_events();
  ASSERT_FALSE(ev.empty());
  // The link is named under "errors" but not counted as skipped, and the run still ends as "done".
  // Unlike a failed walk, it does not hold back the mirror's deletion of stale.txt.
  EXPECT_EQ(
      ev.back(),
      json::parse(R"({"event":"done","session":1,"copied":2,"skipped":0,"bytes":2,"deleted":1,"errors":["io error: )" +
                  (local_ / "etc").string() + R"(: skipped, the link points to a folder"]})"));
  EXPECT_EQ(read_file(remote_ / "z.txt"), "z");
  EXPECT_FALSE(fs::exists(remote_ / "etc"));
  EXPECT_FALSE(fs::exists(remote_ / "stale.txt"));
}

TEST_F(SyncJobs, RunDownloadMirrorKeepsExcluded) {
  const auto s = open_session();
  remote_file("a.txt", "alpha");
  remote_file("both/b.txt", "beta");
  write_file(local_ / "gone.txt", "stale");
  write_file(local_ / "notes.tmp", "excluded, kept");
  write_file(local_ / "onlyhere" / "c.txt", "stale folder");
  write_file(local_ / "both" / "stale-inside.txt", "kept: deeper levels are not examined");

  ASSERT_TRUE(call("sync_run", args(s->id, "download", true, "*.tmp")).ok);
  const auto ev = run_events();
  ASSERT_FALSE(ev.empty());
  // Bytes are "alpha" and "beta", 5 + 4 = 9. The two deletions are gone.txt and the folder
  // "onlyhere", counted once with its content.
  EXPECT_EQ(ev.back(), json::parse(R"({"event":"done","session":1,"copied":2,"skipped":0,"bytes":9,"deleted":2})"));
  EXPECT_EQ(read_file(local_ / "a.txt"), "alpha");
  EXPECT_EQ(read_file(local_ / "both" / "b.txt"), "beta");
  EXPECT_FALSE(fs::exists(local_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(local_ / "onlyhere"));
  EXPECT_TRUE(fs::exists(local_ / "notes.tmp"));
  // In this direction a stale file inside a folder that both sides have stays, whereas the upload
  // mirror deletes such a file.
  EXPECT_TRUE(fs::exists(local_ / "both" / "stale-inside.txt"));
}

TEST_F(SyncJobs, FailuresOfARunArriveAsEvents) {
  // The server cannot be reached: the command still answers null, the run reports the failure.
  auto creds = server_.credentials();
  // Points the session at a port other than the server's, so the credentials are present and the
  // command is accepted, but connecting fails.
  creds.port = free_port();
  const auto s = open_session(creds);
  Answered a = call("sync_run", args(s->id, "upload", false));
  ASSERT_TRUE(a.ok) << a.failure;
  auto ev = run_events();
  // The connection fails before anything is copied, so the failure is the run's only event.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "failed");
  EXPECT_EQ(ev[0]["session"], s->id);
  EXPECT_EQ(ev[0]["message"].get<std::string>().rfind("connection failed: ", 0), 0u) << ev[0];
  // The plan answers the same text itself.
  Answered plan = call("sync_plan", args(s->id, "upload", false));
  // Compares the whole message, so plan and run must word the same failure alike.
  EXPECT_EQ(plan.failure, ev[0]["message"].get<std::string>());

  // A walk that fails: a remote folder where a local file should go; with mirror set nothing is deleted.
  const auto ok = open_session();
  write_file(local_ / "clash", "file here");
  remote_dir("clash/inside");
  remote_file("stale.txt", "kept because the walk failed");
  // The failed run above left its event in the recorder; this count makes the wait skip it.
  const std::size_t before = shell_.events().size();
  ASSERT_TRUE(call("sync_run", args(ok->id, "upload", true)).ok);
  ev = run_events(before);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["event"], "failed");
  EXPECT_EQ(ev.back()["session"], ok->id);
  EXPECT_TRUE(fs::exists(remote_ / "stale.txt"));
  // A download from a folder that does not exist fails with the listing's text.
  const std::size_t before2 = shell_.events().size();
  json missing = args(ok->id, "download", false);
  missing["remote"] = (remote_ / "no-such").string();
  ASSERT_TRUE(call("sync_run", missing).ok);
  ev = run_events(before2);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["event"], "failed");
  EXPECT_EQ(call("sync_plan", missing).failure, ev.back()["message"].get<std::string>());
}

TEST_F(SyncJobs, RunOutlivesItsSession) {
  const auto s = open_session();
  write_file(local_ / "f.txt", "data");
  const std::uint32_t id = s->id;
  ASSERT_TRUE(call("sync_run", args(id, "upload", false)).ok);
  sessions_.remove(id);  // the run holds its own connection and credentials
  const auto ev = run_events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), json::parse(R"({"event":"done","session":1,"copied":1,"skipped":0,"bytes":4})"));
  EXPECT_EQ(read_file(remote_ / "f.txt"), "data");
}

// The run carries out the preview it is given: what was added or renamed since is left alone, what
// changed is named, and a preview runs once, for the folders and options it was made for.
TEST_F(SyncJobs, RunCarriesOutThePreviewItIsGiven) {
  const auto s = open_session();
  write_file(local_ / "new.txt", "new");
  write_file(local_ / "docs" / "a.txt", "same");
  remote_file("docs/a.txt", "same");
  // Keeps docs/a.txt out of the plan's items: same size and an older source.
  age(local_ / "docs" / "a.txt", 60);
  remote_file("stale.txt", "stale");
  remote_file("gone.txt", "gone here");

  Answered first = call("sync_plan", args(s->id, "upload", true));
  ASSERT_TRUE(first.ok) << first.failure;
  json other = args(s->id, "upload", false);
  other["planId"] = first.value["planId"];
  // The preview was made with mirror on, and this request has it off.
  EXPECT_EQ(call("sync_run", other).failure, "the folders or options changed since the preview; preview again");
  other["mirror"] = true;
  // The options now match, but the refused attempt above has already used up the preview, so a new
  // plan is needed.
  EXPECT_EQ(call("sync_run", other).failure, "the preview is no longer available; preview again");

  Answered plan = call("sync_plan", args(s->id, "upload", true));
  ASSERT_TRUE(plan.ok) << plan.failure;
  ASSERT_TRUE(plan.value["planId"].is_number());
  EXPECT_NE(plan.value["planId"], first.value["planId"]);
  auto deletes = plan.value["deletes"];
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, json::array({"gone.txt", "stale.txt"}));

  // After the preview: a folder renamed here, a file added there, a file planned for deletion changed there.
  fs::rename(local_ / "docs", local_ / "papers");
  remote_file("added.txt", "someone else's");
  remote_file("stale.txt", "changed, longer than before");

  json run = args(s->id, "upload", true);
  run["planId"] = plan.value["planId"];
  ASSERT_TRUE(call("sync_run", run).ok);
  const auto ev = run_events();
  ASSERT_FALSE(ev.empty());
  // Only new.txt is copied, 3 bytes, and only gone.txt is deleted. stale.txt was planned for
  // deletion too, but it no longer matches the preview, so it is kept and named under "changed".
  EXPECT_EQ(ev.back(), json::parse(R"({"event":"done","session":1,"copied":1,"skipped":1,"bytes":3,"deleted":1,)"
                                   R"("changed":["stale.txt"]})"));
  EXPECT_EQ(read_file(remote_ / "new.txt"), "new");
  EXPECT_EQ(read_file(remote_ / "stale.txt"), "changed, longer than before");
  EXPECT_FALSE(fs::exists(remote_ / "gone.txt"));
  EXPECT_EQ(read_file(remote_ / "docs" / "a.txt"), "same");
  EXPECT_FALSE(fs::exists(remote_ / "papers"));
  EXPECT_EQ(read_file(remote_ / "added.txt"), "someone else's");
  EXPECT_EQ(call("sync_run", run).failure, "the preview is no longer available; preview again");
}

}  // namespace
