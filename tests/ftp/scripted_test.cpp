// Exact command sequences and odd server behaviour, against a scripted FTP server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "ftp/ftp.hpp"
#include "ftp/scripted_server.hpp"
#include "support/harness.hpp"

using namespace varnel_core;
using varnel_test::read_file;
using varnel_test::TempDir;
using varnel_test::write_file;

using namespace varnel_test::scripted;

// Drives an FtpTransport against ScriptedServer and checks both ends: what the client returns and
// which commands the server logged. A test builds a reply table, starts the server, sets fields
// such as download or closing, logs in, runs its operations and compares the log, so an added,
// missing or reordered command shows even where the result is right. Commands absent from the
// table get 502, as from a server that lacks them. FEAT is among these, so the sessions here run
// without announced features.
TEST(FtpScripted, LoginSequences) {
  {
    // The empty table answers FEAT with 502, and the login must succeed all the same.
    ScriptedServer s("220 hi", table({}));
    ASSERT_TRUE(login(s));
    EXPECT_EQ(s.commands(), (Commands{"USER u", "PASS secret", "TYPE I", "FEAT"}));
  }
  {
    // A server that answers USER with 230 gets no password.
    ScriptedServer s("220 hi", table({{"USER u", "230 Come in"}}));
    ASSERT_TRUE(login(s));
    EXPECT_EQ(s.commands(), (Commands{"USER u", "TYPE I", "FEAT"}));
  }
  {
    // The user name "u" in the credentials gives way to "anonymous".
    ScriptedServer s("220 hi", table({{"USER anonymous", "331 Any"}, {"PASS anonymous@", "230 Guest"}}));
    ASSERT_TRUE(ftp::FtpTransport::connect(s.credentials(auth::Anonymous{})));
    EXPECT_EQ(s.commands(), (Commands{"USER anonymous", "PASS anonymous@", "TYPE I", "FEAT"}));
  }
}

// The kind tells a refusal from a broken exchange: a clear refusal of USER or PASS is Auth, while
// a bad greeting or an unreadable reply is Connection, even when that reply answers PASS.
TEST(FtpScripted, SetUpFailures) {
  struct Case {
    const char* greeting;
    // Laid over the defaults of table: a key given here replaces the default reply.
    std::map<std::string, std::string> replies;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"421 Too many users", {}, ErrorKind::Connection, "Invalid response: [421] 421 Too many users"},
      {"hello", {}, ErrorKind::Connection, "Response contains an invalid syntax"},
      {"220 hi",
       {{"PASS secret", "530 Login incorrect."}},
       ErrorKind::Auth,
       "Invalid response: [530] 530 Login incorrect."},
      {"220 hi", {{"USER u", "500 What?"}}, ErrorKind::Auth, "Invalid response: [500] 500 What?"},
      {"220 hi", {{"PASS secret", "x"}}, ErrorKind::Connection, "Response contains an invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptedServer s(c.greeting, table(c.replies));
    auto r = ftp::FtpTransport::connect(s.credentials());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(FtpScripted, SilentServerTimesOutAtTheGreeting) {
  // The empty greeting makes the server accept the connection and say nothing, so the client waits
  // for a first line that does not come.
  ScriptedServer s("", table({}));
  ftp::ConnectOptions quick;
  quick.login_timeout = std::chrono::seconds(1);
  auto r = ftp::FtpTransport::connect(s.credentials(), quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection failed: Connection error: Connection timed out (os error 110)");
}

TEST(FtpScripted, FtpsAgainstAServerThatRefusesAuthTls) {
  ScriptedServer s("220 hi", table({}));
  auto creds = s.credentials();
  creds.protocol = Protocol::Ftps;
  auto r = ftp::FtpTransport::connect(creds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection failed: Invalid response: [502] 502 Command not implemented");
  // Nothing may follow the refusal: USER and PASS would now cross the connection unencrypted.
  EXPECT_EQ(s.commands(), (Commands{"AUTH TLS"}));
}

// All operations share one session, so the log shows where each one starts, and that a refused one
// leaves the connection usable for the next.
TEST(FtpScripted, ShortOperationsSendExactlyTheirCommands) {
  ScriptedServer s("220 hi", table({{"MKD /a b", "257 \"/a b\" created"},
                                    {"DELE /f", "250 ok"},
                                    {"RMD /d", "250 ok"},
                                    {"LIST*", "150 Here"},  // the rename's look at the target's folder
                                    {"RNFR /x", "350 ready"},
                                    {"RNTO /y", "250 ok"},
                                    {"RNFR /missing", "550 No such file"},
                                    {"SITE CHMOD*", "200 ok"},
                                    {"QUIT", "221 bye"}}));
  auto t = login(s);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->mkdir("/a b"));
  ASSERT_TRUE(t->remove_file("/f"));
  ASSERT_TRUE(t->remove_dir("/d"));
  // The listing of the target's folder comes before RNFR. The server's download is empty, so "LIST
  // -a /" shows nothing and plain "LIST /" is asked as well, which gives the two EPSV and LIST
  // pairs in the log.
  ASSERT_TRUE(t->rename("/x", "/y"));
  // The refusal comes at RNFR, so no RNTO may follow it.
  EXPECT_EQ(t->rename("/missing", "/z").error().display(),
            "protocol error: Invalid response: [550] 550 No such file (/missing)");
  // The file type bits are cut off, so 0100755 is sent as 755. The set-user-ID bit in 04755 is
  // part of the mode and stays.
  ASSERT_TRUE(t->set_permissions("/p", 0100755));
  ASSERT_TRUE(t->set_permissions("/p", 04755));
  ASSERT_TRUE(t->set_permissions("/p", 0));
  ASSERT_TRUE(t->keepalive());
  // No row fits this command, so the 502 comes back as a protocol error with the path added.
  EXPECT_EQ(t->remove_dir("/other").error().display(),
            "protocol error: Invalid response: [502] 502 Command not implemented (/other)");
  ASSERT_TRUE(t->disconnect());
  EXPECT_EQ(after_login(s), (Commands{"MKD /a b",
                                      "DELE /f",
                                      "RMD /d",
                                      "EPSV",
                                      "LIST -a /",
                                      "EPSV",
                                      "LIST /",
                                      "RNFR /x",
                                      "RNTO /y",
                                      "EPSV",
                                      "LIST -a /",
                                      "EPSV",
                                      "LIST /",
                                      "RNFR /missing",
                                      "SITE CHMOD 755 /p",
                                      "SITE CHMOD 4755 /p",
                                      "SITE CHMOD 0 /p",
                                      "NOOP",
                                      "RMD /other",
                                      "QUIT"}));
}

// Within the quotes a doubled quote stands for one, and text after the closing quote is ignored. A
// path that does not start with "/", has no quotes or never closes them is an error and is not
// guessed at.
TEST(FtpScripted, TheHomeFolderIsWhatPwdNames) {
  struct Case {
    const char* reply;
    const char* home;  // nullptr: no folder
  };
  const Case cases[] = {
      {"257 \"/home/alex\" is the current directory", "/home/alex"},
      {"257 \"/\"", "/"},
      {"257 \"/odd \"\"name\"\" here\" created", "/odd \"name\" here"},
      {"257 \"C:/Users/alex\"", nullptr},
      {"257 no quotes", nullptr},
      {"257 \"/unterminated", nullptr},
      {"550 Not allowed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer s("220 hi", table({{"PWD", c.reply}}));
    auto t = login(s);
    ASSERT_TRUE(t);
    auto home = t->home_folder();
    // On failure the error text is compared with the expected path, so the test output shows why
    // there was no folder.
    if (c.home)
      EXPECT_EQ(home ? *home : home.error().display(), c.home);
    else
      EXPECT_FALSE(home);
  }
}

TEST(FtpScripted, ListingFallsBackToPlainList) {
  {
    // The refusal of "-a" is not final: the client asks again without it. Each attempt opens its
    // own data connection, hence the second EPSV in the log.
    ScriptedServer s("220 hi", table({{"LIST -a /d", "550 Bad option"}, {"LIST /d", "150 Here"}}));
    s.download = "-rw-r--r-- 1 u g 3 Jan 5 2021 a.txt\r\n";
    auto t = login(s);
    ASSERT_TRUE(t);
    auto l = t->list_dir("/d");
    ASSERT_TRUE(l) << l.error().display();
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].name, "a.txt");
    EXPECT_EQ(after_login(s), (Commands{"EPSV", "LIST -a /d", "EPSV", "LIST /d"}));
  }
  {
    // An empty first listing is asked again; a failing second one fails the listing.
    ScriptedServer s("220 hi", table({{"LIST -a /e", "150 Here"}, {"LIST /e", "550 Gone"}}));
    auto t = login(s);
    ASSERT_TRUE(t);
    auto l = t->list_dir("/e");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().display(), "protocol error: Invalid response: [550] 550 Gone (/e)");
    EXPECT_EQ(after_login(s), (Commands{"EPSV", "LIST -a /e", "EPSV", "LIST /e"}));
  }
}

// The data connection goes to the server we talk to, whatever address the 227 reply names.
TEST(FtpScripted, PassiveAddressIsNotTrusted) {
  // EPSV is refused so that the client turns to PASV, whose reply carries an address.
  ScriptedServer s("220 hi", table({{"LIST*", "150 Here"}, {"EPSV", "502 Not implemented"}}));
  s.pasv_host = "10,9,8,7";
  s.download = "drwxr-xr-x 2 u g 4096 Jan 5 2021 docs\n";
  auto t = login(s);
  ASSERT_TRUE(t);
  auto l = t->list_dir("/");
  ASSERT_TRUE(l) << l.error().display();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_TRUE((*l)[0].is_dir);
}

TEST(FtpScripted, BadPassiveReplyFailsTheOperationOnly) {
  // 300 does not fit in a byte, so this reply gives no port.
  ScriptedServer s("220 hi", table({{"PASV", "227 Entering Passive Mode (1,2,3,4,300,1)."}, {"EPSV", "500 No"}}));
  auto t = login(s);
  ASSERT_TRUE(t);
  auto l = t->list_dir("/");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().display(),
            "protocol error: Invalid response: [227] 227 Entering Passive Mode (1,2,3,4,300,1). (/)");
  // The failed listing must leave no unread reply behind, or NOOP would get the wrong answer.
  EXPECT_TRUE(t->keepalive());
}

TEST(FtpScripted, ResumedDownloadAsksForTheRestAndKeepsTheServerTime) {
  const std::string body = varnel_test::random_bytes(10000, 4);
  ScriptedServer s("220 hi", table({{"SIZE /f", "213 10000"},
                                    {"MDTM /f", "213 20201023152501"},
                                    {"REST 4000", "350 Restarting"},
                                    {"RETR /f", "150 Sending"}}));
  // The answer to REST 4000 holds only the bytes from 4000 to 9999.
  s.download = body.substr(4000);
  auto t = login(s);
  ASSERT_TRUE(t);
  TempDir d;
  write_file(d / "f", body.substr(0, 4000));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The offset 123 does not decide where the download resumes. The 4000 bytes already on disk do,
  // as REST 4000 in the log shows.
  auto r = t->download_resume("/f", d / "f", 123, [&](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
    return true;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 10000u);
  EXPECT_EQ(read_file(d / "f"), body);
  // Progress counts from the start of the file and not of this transfer: 4000 bytes on disk and
  // 6000 received give 10000.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10000, 10000}}));
  EXPECT_EQ(after_login(s), (Commands{"SIZE /f", "MDTM /f", "REST 4000", "EPSV", "RETR /f"}));
  struct stat st {};
  ::stat((d / "f").c_str(), &st);
  // 2020-10-23 15:25:01 UTC, the time in the MDTM reply.
  EXPECT_EQ(st.st_mtime, 1603466701);
}

// Many servers close the data connection early and still answer 226: only the announced size
// tells such a download from a complete one.
TEST(FtpScripted, DownloadsShorterThanTheAnnouncedSizeFail) {
  const std::string body = varnel_test::random_bytes(20000, 9);
  struct Case {
    const char* what;
    bool resume;
    std::size_t local_before;
    // The bytes that reach the client, counted from local_before. In the last case 4000 + 15999 =
    // 19999, one short of the announced 20000.
    std::size_t sent;
    const char* text;
  };
  const Case cases[] = {
      {"half of a download", false, 0, 10000, "io error: the download ended after 10000 of 20000 bytes (/f)"},
      {"an empty data stream", false, 0, 0, "io error: the download ended after 0 of 20000 bytes (/f)"},
      {"part of a resumed download", true, 4000, 6000, "io error: the download ended after 10000 of 20000 bytes (/f)"},
      {"a resume short by one byte", true, 4000, 15999, "io error: the download ended after 19999 of 20000 bytes (/f)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // MDTM has no row and gets 502, so the failure checked below comes from the size alone.
    ScriptedServer s("220 hi",
                     table({{"SIZE /f", "213 20000"}, {"REST*", "350 Restarting"}, {"RETR /f", "150 Sending"}}));
    s.download = body.substr(c.local_before, c.sent);
    auto t = login(s);
    ASSERT_TRUE(t);
    TempDir d;
    if (c.resume) write_file(d / "f", body.substr(0, c.local_before));
    const Progress go = [](std::uint64_t, std::uint64_t) { return true; };
    auto r = c.resume ? t->download_resume("/f", d / "f", c.local_before, go) : t->download_progress("/f", d / "f", go);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
    // What did arrive stays for a later resume, and the control connection is still usable.
    EXPECT_EQ(read_file(d / "f"), body.substr(0, c.local_before + c.sent));
    EXPECT_TRUE(t->keepalive());
  }
}

TEST(FtpScripted, DownloadWithoutSizeOrTimeStillWorks) {
  // SIZE and MDTM both get 502. With no announced size to compare with, the end of the data counts
  // as the end of the file.
  ScriptedServer s("220 hi", table({{"RETR /f", "150 Sending"}}));
  s.download = "abc";
  auto t = login(s);
  ASSERT_TRUE(t);
  TempDir d;
  std::vector<std::uint64_t> totals;
  auto r = t->download_progress("/f", d / "f", [&](std::uint64_t, std::uint64_t total) {
    totals.push_back(total);
    return true;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(d / "f"), "abc");
  // A total of 0 tells the callback that the size is unknown, not that the file is empty.
  EXPECT_EQ(totals, std::vector<std::uint64_t>{0});
}

// The temporary file is appended to only where SIZE says its name is free; an answer that says
// nothing, or a refused APPE, gets STOR. A temporary file that is there is watched first, and
// emptied only once it stayed as it was. A failed final rename keeps the data under the temp name.
TEST(FtpScripted, AtomicUploadCommandsAndAFailedFinalRename) {
  struct Case {
    const char* name;
    const char* size_reply;             // nullptr: not implemented
    const char* appe_reply;             // nullptr: not implemented
    std::vector<std::string> transfer;  // the commands between SIZE and DELE, with "T" for the temp name
  };
  // In the case "name taken" both pairs of SIZE and MDTM get the same answers, so the old file
  // counts as unchanged. DELE is then refused and SIZE still shows 5 bytes, so STOR follows, which
  // replaces the content where APPE would add to it.
  const Case cases[] = {
      {"free name", "550 No such file", "150 Go", {"EPSV", "APPE T"}},
      {"SIZE not implemented", nullptr, "150 Go", {"EPSV", "STOR T"}},
      {"name taken", "213 5", "150 Go", {"SIZE T", "MDTM T", "SIZE T", "MDTM T", "DELE T", "SIZE T", "EPSV", "STOR T"}},
      {"APPE refused", "550 No such file", "550 Not allowed", {"EPSV", "APPE T", "EPSV", "STOR T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // DELE fails as it would for a target that does not exist yet, and that must not stop the
    // rename. RNTO is refused for the final name, so each case ends in the same error.
    std::map<std::string, std::string> replies = {{"STOR*", "150 Go"},
                                                  {"DELE*", "550 No such file"},
                                                  {"RNFR*", "350 Ready"},
                                                  {"RNTO /data/report.txt", "553 Not allowed"}};
    // A null reply leaves the key out, and table then answers 502.
    if (c.size_reply) replies["SIZE*"] = c.size_reply;
    if (c.appe_reply) replies["APPE*"] = c.appe_reply;
    ScriptedServer s("220 hi", table(replies));
    auto t = login(s);
    ASSERT_TRUE(t);
    TempDir d;
    write_file(d / "report.txt", "content");
    // Taken before the upload, whose commands must carry exactly this name.
    const std::string temp = varnel_test::next_upload_temp("/data/report.txt");
    auto r = t->upload(d / "report.txt", "/data/report.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "protocol error: Invalid response: [553] 553 Not allowed (the uploaded file is kept as " + temp +
                  ") (/data/report.txt)");
    // In the case "APPE refused" no data goes out with the first attempt, so the content arrives
    // once and not twice.
    EXPECT_EQ(s.uploaded(), "content");
    Commands expected = {"SIZE " + temp};
    // The first five characters are the verb and its blank, so "STOR T" gives "STOR " and then the
    // temporary name. "EPSV" has only four and stays whole.
    for (const auto& cmd : c.transfer) expected.push_back(cmd.substr(0, 5) + (cmd.ends_with(" T") ? temp : ""));
    if (c.transfer.back() == "APPE T") expected.push_back("SIZE " + temp);  // what the append left
    // Nothing may follow the refused RNTO: deleting the temporary file now would lose the uploaded
    // copy.
    expected.insert(expected.end(), {"DELE /data/report.txt", "RNFR " + temp, "RNTO /data/report.txt"});
    EXPECT_EQ(after_login(s), expected);
  }
}

// A server that calls the temporary name free and then appends to old bytes under it: the file is
// not renamed over the target, and the temporary file goes.
TEST(FtpScripted, AnAppendToOldBytesNeverReplacesTheTarget) {
  // Declared before the server, because the handler refers to it until the server thread has
  // ended.
  int sizes = 0;
  const auto base =
      table({{"APPE*", "150 Go"}, {"DELE*", "250 Deleted"}, {"RNFR*", "350 Ready"}, {"RNTO*", "250 Done"}});
  ScriptedServer s("220 hi", [&sizes, base](const std::string& cmd) {
    // The first SIZE says that the name is free. The next one reports 12 bytes although "content"
    // has 7, as if five old bytes had been there before the append.
    if (cmd.starts_with("SIZE ")) return std::string(++sizes == 1 ? "550 No such file" : "213 12");
    return base(cmd);
  });
  auto t = login(s);
  ASSERT_TRUE(t);
  TempDir d;
  write_file(d / "report.txt", "content");
  const std::string temp = varnel_test::next_upload_temp("/data/report.txt");
  auto r = t->upload(d / "report.txt", "/data/report.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Protocol) << r.error().display();
  // The one DELE names the temporary file; no command touches the target.
  EXPECT_EQ(after_login(s), (Commands{"SIZE " + temp, "EPSV", "APPE " + temp, "SIZE " + temp, "DELE " + temp}));
}

// The closing reply decides an upload's success. A write the server refuses for lack of room (452
// insufficient storage, 552 over the allocation) says so and carries its cause.
TEST(FtpScripted, ClosingReplyDecidesAnUploadsSuccess) {
  const std::string room = "the server refused the write: disk full or quota? (";
  // The code decides the cause, not the words: 451 says "Disk full" and still carries no cause.
  const std::vector<std::tuple<std::string, Cause, std::string>> cases = {
      {"451 Disk full", Cause::None, "Invalid response: [451] 451 Disk full (/f)"},
      {"452 Insufficient storage", Cause::NoSpace, room + "Invalid response: [452] 452 Insufficient storage) (/f)"},
      {"552 Quota exceeded", Cause::NoSpace, room + "Invalid response: [552] 552 Quota exceeded) (/f)"},
  };
  for (const auto& [closing, cause, text] : cases) {
    SCOPED_TRACE(closing);
    ScriptedServer s("220 hi", table({{"STOR*", "150 Go"}}));
    s.closing = closing;
    auto t = login(s);
    ASSERT_TRUE(t);
    TempDir d;
    write_file(d / "f", "every byte");
    // Makes the upload write straight to /f, without a temporary name and a rename.
    ATOMIC_UPLOADS = false;
    auto r = t->upload(d / "f", "/f");
    // The flag is global, so it is set back before the next assertion, which could leave the test
    // and take the changed setting into later ones.
    ATOMIC_UPLOADS = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "protocol error: " + text);
    EXPECT_EQ(r.error().cause, cause);
    // The server received the whole file, so the closing reply alone made the upload fail.
    EXPECT_EQ(s.uploaded(), "every byte");
  }
}

// A name the commands cannot carry is refused for good: trying again never helps.
TEST(FtpScripted, ANameWithALineBreakIsRefusedForGood) {
  ScriptedServer s("220 hi", table({}));
  auto t = login(s);
  ASSERT_TRUE(t);
  TempDir d;
  write_file(d / "f", "x");
  // Sent as it is, the line break would end the command after "/bad" and make "name" a command of
  // its own.
  auto r = t->upload(d / "f", "/bad\nname");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, Cause::PassedOver) << r.error().display();
}

TEST(FtpScripted, UploadResumeAppendsOnlyAfterAKnownSize) {
  TempDir d;
  write_file(d / "f", "0123456789");
  {
    ScriptedServer s("220 hi", table({{"SIZE /f", "213 4"}, {"APPE /f", "150 Go"}}));
    auto t = login(s);
    ASSERT_TRUE(t);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto r = t->upload_resume(d / "f", "/f", [&](std::uint64_t done, std::uint64_t total) {
      calls.emplace_back(done, total);
      return true;
    });
    ASSERT_TRUE(r) << r.error().display();
    // The result is the full length of the file, not the 6 bytes sent by this call.
    EXPECT_EQ(*r, 10u);
    // The server holds 4 bytes, so sending starts at offset 4 of the local file.
    EXPECT_EQ(s.uploaded(), "456789");
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 10}}));
    EXPECT_EQ(after_login(s), (Commands{"SIZE /f", "EPSV", "APPE /f"}));
  }
  {
    // SIZE refused: the remote length is unknown, so the whole file replaces it.
    ScriptedServer s("220 hi", table({{"SIZE /f", "550 Could not get file size."}, {"STOR /f", "150 Go"}}));
    auto t = login(s);
    ASSERT_TRUE(t);
    auto r = t->upload_resume(d / "f", "/f", [](auto, auto) { return true; });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 10u);
    EXPECT_EQ(s.uploaded(), "0123456789");
    // Appending to a file of unknown length could repeat bytes it already holds; STOR starts it
    // afresh.
    EXPECT_EQ(after_login(s), (Commands{"SIZE /f", "EPSV", "STOR /f"}));
  }
}
