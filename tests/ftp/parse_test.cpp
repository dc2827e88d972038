// Listing lines, replies and reply bodies, on tables of wire text.
#include <gtest/gtest.h>

#include <deque>

#include "ftp/ftp.hpp"

using namespace varnel_core;

namespace {

constexpr int YEAR = 2026;

std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return timegm(&tm);
}

struct LineCase {
  const char* line;
  bool usable;
  const char* name = "";
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime = std::nullopt;
};

}  // namespace

TEST(FtpListing, LinesInUnixAndDosForm) {
  const LineCase cases[] = {
      {"-rw-r--r--    1 1000     1000         1234 Jan 05  2021 report.txt", true, "report.txt", false, false, 1234,
       utc(2021, 1, 5)},
      {"drwxr-xr-x 2 ftp ftp 4096 Mar 1 10:07 docs", true, "docs", true, false, 4096, utc(YEAR, 3, 1, 10, 7)},
      // A time without a year takes the current year, even when that lies in the future.
      {"-rw-r--r-- 1 u g 7 Dec 31 23:59 late", true, "late", false, false, 7, utc(YEAR, 12, 31, 23, 59)},
      {"lrwxrwxrwx 1 u g 7 Jan 5 10:00 current -> release", true, "current", false, true, 7, utc(YEAR, 1, 5, 10, 0)},
      {"lrwxrwxrwx 1 u g 7 Jan 5 10:00 a -> b -> c", true, "a", false, true, 7, utc(YEAR, 1, 5, 10, 0)},
      {"-rwsr-Sr-T 1 u g 0 jan 5 2021 flags", true, "flags", false, false, 0, utc(2021, 1, 5)},
      {"-rw-r--r-- 1 u g 12 September 9 2024 long month", true, "long month", false, false, 12, utc(2024, 9, 9)},
      {"-rw-r--r-- 1 u g 5 Jan 5 2021    spaced name ", true, "spaced name ", false, false, 5, utc(2021, 1, 5)},
      {"-rw-r--r-- 1 u g 18446744073709551615 Jan 5 2021 huge", true, "huge", false, false, 18446744073709551615ull,
       utc(2021, 1, 5)},
      {"-rw-r--r-- 1 u g 18446744073709551616 Jan 5 2021 too-huge", false},
      {"-rw-r--r-- 1 u g 1,024 Jan 5 2021 comma", false},
      {"-rw-r--r-- 1 u 5 Jan 5 2021 no-group", false},
      {"-rw-r--r--+ 1 u g 5 Jan 5 2021 acl-mark", false},
      {"crw-r--r-- 1 u g 5 Jan 5 2021 device", false},
      {"-rw-r--r-- 1 u g 5 Foo 5 2021 bad-month", false},
      {"-rw-r--r-- 1 u g 5 Jan 5 10:00", false},
      {"total 12", false},
      {"10-23-20 03:25PM <DIR> docs", true, "docs", true, false, 0, utc(2020, 10, 23, 15, 25)},
      {"10-23-20  03:25PM       <DIR>          My Documents", true, "My Documents", true, false, 0,
       utc(2020, 10, 23, 15, 25)},
      {"10-23-20 03:25PM 1024 a.txt", true, "a.txt", false, false, 1024, utc(2020, 10, 23, 15, 25)},
      {"01-02-99 12:05 AM 3 old.bin", true, "old.bin", false, false, 3, utc(1999, 1, 2, 0, 5)},
      {"01-02-69 12:05PM 3 new.bin", true, "new.bin", false, false, 3, utc(2069, 1, 2, 12, 5)},
      {"10-23-20 03:25PM 1,024 a.txt", false},
      {"10-23-20 03:25PM  a.txt", false},
      {"13-23-20 03:25PM 1 bad-month", false},
      {"10-23-20 13:25PM 1 bad-hour", false},
      {"10-23-20 03:25pm 1 lower-pm", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto e = ftp::parse_list_line(c.line, YEAR);
    ASSERT_EQ(e.has_value(), c.usable);
    if (!e) continue;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->is_dir, c.is_dir);
    EXPECT_EQ(e->is_symlink, c.is_symlink);
    EXPECT_EQ(e->size, c.size);
    EXPECT_EQ(e->mtime, c.mtime);
    EXPECT_FALSE(e->perms || e->uid || e->gid);
  }
}

TEST(FtpListing, WholeListingKeepsOrderAndDropsUnsafeNames) {
  const std::string data =
      "total 3\r\n"
      "drwxr-xr-x 2 u g 4096 Jan 5 2021 .\r\n"
      "drwxr-xr-x 2 u g 4096 Jan 5 2021 ..\r\n"
      "-rw-r--r-- 1 u g 1 Jan 5 2021 zeta\r\n"
      "\r\n"
      "-rw-r--r-- 1 u g 1 Jan 5 2021 ../escape\n"
      "lrwxrwxrwx 1 u g 1 Jan 5 2021 /abs -> x\n"
      "-rw-r--r-- 1 u g 2 Jan 5 2021 caf\xC3\xA9\n"
      "-rw-r--r-- 1 u g 3 Jan 5 2021 bad\xFF"
      "byte\n"
      "-rw-r--r-- 1 u g 4 Jan 5 2021 alpha";
  const auto entries = ftp::parse_listing(data, YEAR);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // A name that is not UTF-8 keeps the server's bytes, so commands can address it.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "caf\xC3\xA9",
                                             "bad\xFF"
                                             "byte",
                                             "alpha"}));
  EXPECT_TRUE(ftp::parse_listing("", YEAR).empty());
}

namespace {

ftp::LineSource lines(std::deque<std::string> l) {
  auto q = std::make_shared<std::deque<std::string>>(std::move(l));
  return [q]() -> Result<std::string> {
    if (q->empty()) return std::string();
    std::string s = q->front();
    q->pop_front();
    return s;
  };
}

}  // namespace

TEST(FtpReply, ReadWholeOrRefused) {
  struct Case {
    std::deque<std::string> wire;
    int code;  // 0: refused
    const char* text_or_error;
  };
  const Case cases[] = {
      {{"220 ready\r\n"}, 220, "220 ready"},
      {{"230-Welcome\r\n", " 230 is not the end\r\n", "230-still not\r\n", "230 done  \r\n", "999 next\r\n"},
       230,
       "230-Welcome\r\n 230 is not the end\r\n230-still not\r\n230 done"},
      {{"530 Login incorrect.\n"}, 530, "530 Login incorrect."},
      {{"211\r\n"}, 211, "211"},  // five bytes with the line end: still a reply
      {{"21\r\n"}, 0, "Response contains an invalid syntax"},
      {{"abc hello\r\n"}, 0, "Response contains an invalid syntax"},
      {{"2x0 hello\r\n"}, 0, "Response contains an invalid syntax"},
      {{}, 0, "Connection error: connection closed by the server"},
      {{"150-partial\r\n"}, 0, "Connection error: connection closed by the server"},
      {{"220 caf\xC3\xA9 \xFF\r\n"}, 220, "220 caf\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_or_error);
    const auto r = ftp::read_reply(lines(c.wire));
    if (c.code == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Connection);
      EXPECT_EQ(r.error().text, c.text_or_error);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->code, c.code);
      EXPECT_EQ(r->text, c.text_or_error);
    }
  }
}

TEST(FtpReply, LoginErrorsByKind) {
  const ftp::Reply bad{530, "530 Login incorrect."};
  const Error wrong = ftp::login_error(ftp::unexpected_reply(bad));
  EXPECT_EQ(wrong.display(), "authentication failed: Invalid response: [530] 530 Login incorrect.");
  const Error lost = ftp::login_error(Error::connection("Connection error: x"));
  EXPECT_EQ(lost.display(), "connection failed: Connection error: x");
}

TEST(FtpReply, PassivePortSizeAndTime) {
  EXPECT_EQ(*ftp::parse_pasv({227, "227 Entering Passive Mode (10,0,0,7,195,80)."}), 195 * 256 + 80);
  EXPECT_EQ(*ftp::parse_pasv({227, "227 ok (1,2) then (127,0,0,1,0,21)"}), 21);
  for (const char* bad : {"227 Entering Passive Mode", "227 (1,2,3,4,5)", "227 (1,2,3,4,256,1)",
                          "227 (1,2,3,4,99999999999999999999,1)", "227 (1,2,3,4,5,6"}) {
    SCOPED_TRACE(bad);
    const auto r = ftp::parse_pasv({227, bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("Invalid response: [227] ") + bad);
  }
  EXPECT_EQ(*ftp::parse_size({213, "213 1048576"}), 1048576u);
  EXPECT_FALSE(ftp::parse_size({213, "213 "}));
  EXPECT_FALSE(ftp::parse_size({213, "213 99999999999999999999"}));
  EXPECT_EQ(*ftp::parse_mdtm({213, "213 20201023152501"}), utc(2020, 10, 23, 15, 25) + 1);
  EXPECT_EQ(*ftp::parse_mdtm({213, "213 20201023152501.123"}), utc(2020, 10, 23, 15, 25) + 1);
  EXPECT_EQ(ftp::parse_mdtm({213, "213 2020"}).error().text, "Response contains an invalid syntax");
  EXPECT_FALSE(ftp::parse_mdtm({213, "213 20201323152501"}));
}
