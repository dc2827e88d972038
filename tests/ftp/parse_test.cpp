// Listing lines, replies and reply bodies, on tables of wire text.
#include <gtest/gtest.h>

#include <deque>

#include "ftp/ftp.hpp"

using namespace varnel_core;

namespace {

// Feeds literal wire text to the ftp parsers and compares the results with tables of expected
// values, without a socket. Listing lines go through parse_list_line or parse_mlsd_line into
// expect_entry, which checks one optional Entry against one LineCase; whole listings, replies and
// reply bodies are checked inside their tests. Expected times come from utc, and reply lines reach
// read_reply through a queue that takes the place of the connection. YEAR is handed to the LIST
// parsers as the current year, so lines with a time but no year give the same result whenever the
// tests run.
constexpr int YEAR = 2026;

// Converts through timegm, which reads the fields as UTC whatever the machine's time zone. It also
// normalizes fields out of range, so utc(2024, 2, 30) would quietly give 1 March: pass only dates
// that exist.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int sec = 0) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so January 2021 is stored as 121 and 0, while the
  // day keeps its own number.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return timegm(&tm);
}

// One line and the entry it must give. The defaults describe a file of size 0 with nothing else
// known, so a row is written out only up to its last field that differs. Rows are positional: a
// field added anywhere but at the end shifts the values of existing rows.
struct LineCase {
  const char* line;
  // False means the parser must return no entry; the fields after it are then not compared.
  bool usable;
  const char* name = "";
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  // nullopt demands an unknown time. The MLSD row with modify=19700101000000 expects it too, so
  // second 0 counts as unknown and not as a time of 0.
  std::optional<std::int64_t> mtime = std::nullopt;
  // The type letter of a device, pipe or socket; 0 for files, folders and links.
  char special = 0;
  // Stays nullopt in the LIST rows although their lines show mode letters. In the MLSD rows a
  // readable mode fact fills it: 0644 gives rw-r--r--, while 9 is no octal digit and gives
  // nothing.
  std::optional<std::string> perms = std::nullopt;
};

// Compares each field of the row, so a value left out of a row is still checked, as its default. A
// failing ASSERT leaves only this helper and not the calling test, so the remaining rows still
// run.
void expect_entry(const LineCase& c, const std::optional<Entry>& e) {
  ASSERT_EQ(e.has_value(), c.usable);
  // Past the assertion above, a missing entry is one the row expected to be missing, and there is
  // nothing to dereference.
  if (!e) return;
  EXPECT_EQ(e->name, c.name);
  EXPECT_EQ(e->is_dir, c.is_dir);
  EXPECT_EQ(e->is_symlink, c.is_symlink);
  EXPECT_EQ(e->size, c.size);
  EXPECT_EQ(e->mtime, c.mtime);
  EXPECT_EQ(e->special, c.special);
  EXPECT_EQ(e->perms, c.perms);
  // Numeric owner columns, such as 1000 1000, must not be taken for ids.
  EXPECT_FALSE(e->uid || e->gid);
}

}  // namespace

// The parser must tell the Unix form from the DOS form by the line alone. Without a group column
// the size is the last number before the month: in "1 1000 1000 Jan 5" the owner and the size are
// both 1000. Two-digit DOS years change century between 69 and 99, giving 2069 and 1999, and 12:05
// AM is 00:05 while 12:05PM stays 12:05.
TEST(FtpListing, LinesInUnixAndDosForm) {
  // A size must fit 64 unsigned bits: 18446744073709551615 is kept, and one more rejects the line.
  // Commas are read only in the DOS form and only between groups of three digits, so 1,234,567
  // gives 1234567, but 1,0245 and 1234,567 reject their lines.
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
      // The name starts one blank after the date: leading spaces are part of it.
      {"-rw-r--r-- 1 u g 5 Jan 5 2021    spaced name ", true, "   spaced name ", false, false, 5, utc(2021, 1, 5)},
      {"-rw-r--r-- 1 u g 5 Jan  5 10:00   leading.txt", true, "  leading.txt", false, false, 5, utc(YEAR, 1, 5, 10, 0)},
      // SELinux context, ACL and extended-attribute marks after the permissions.
      {"-rw-r--r--. 1 alex staff 12 Jan  5 10:00 a.txt", true, "a.txt", false, false, 12, utc(YEAR, 1, 5, 10, 0)},
      {"drwxr-xr-x+ 2 alex staff 4096 Jan  5 10:00 docs", true, "docs", true, false, 4096, utc(YEAR, 1, 5, 10, 0)},
      {"-rw-r--r--@ 1 alex staff 3 Jan 5 2021 x attr", true, "x attr", false, false, 3, utc(2021, 1, 5)},
      {"-rw-r--r--x 1 u g 5 Jan 5 2021 bad-mark", false},
      // No group column.
      {"-rw-r--r--   1 alex   1234 Jan  5 10:00 x", true, "x", false, false, 1234, utc(YEAR, 1, 5, 10, 0)},
      {"-rw-r--r-- 1 1000 1000 Jan 5 2021 numeric-owner", true, "numeric-owner", false, false, 1000, utc(2021, 1, 5)},
      // Devices, pipes and sockets are what they are; a device's numbers are no size.
      {"crw-rw-rw- 1 root root 1,   3 Jan  5  2021 null", true, "null", false, false, 0, utc(2021, 1, 5), 'c'},
      {"brw-rw---- 1 root disk 8,0 Jan 5 2021 sda", true, "sda", false, false, 0, utc(2021, 1, 5), 'b'},
      {"crw-rw-rw- 1 root 1, 3 Jan 5 2021 no-group-dev", true, "no-group-dev", false, false, 0, utc(2021, 1, 5), 'c'},
      {"prw-r--r-- 1 u g 0 Jan 5 2021 fifo", true, "fifo", false, false, 0, utc(2021, 1, 5), 'p'},
      {"srwxrwxrwx 1 u g 0 Jan 5 10:00 sock", true, "sock", false, false, 0, utc(YEAR, 1, 5, 10, 0), 's'},
      {"xrw-r--r-- 1 u g 5 Jan 5 2021 bad-type", false},
      {"-rw-r--r-- 1 u g 18446744073709551615 Jan 5 2021 huge", true, "huge", false, false, 18446744073709551615ull,
       utc(2021, 1, 5)},
      {"-rw-r--r-- 1 u g 18446744073709551616 Jan 5 2021 too-huge", false},
      {"-rw-r--r-- 1 u g 1,024 Jan 5 2021 comma", false},
      {"-rw-r--r-- 1 u g 5 Foo 5 2021 bad-month", false},
      {"-rw-r--r-- 1 u g 5 Jan 5 10:00", false},
      {"total 12", false},
      {"10-23-20 03:25PM <DIR> docs", true, "docs", true, false, 0, utc(2020, 10, 23, 15, 25)},
      {"10-23-20  03:25PM       <DIR>          My Documents", true, "My Documents", true, false, 0,
       utc(2020, 10, 23, 15, 25)},
      {"10-23-20 03:25PM 1024 a.txt", true, "a.txt", false, false, 1024, utc(2020, 10, 23, 15, 25)},
      {"01-02-99 12:05 AM 3 old.bin", true, "old.bin", false, false, 3, utc(1999, 1, 2, 0, 5)},
      {"01-02-69 12:05PM 3 new.bin", true, "new.bin", false, false, 3, utc(2069, 1, 2, 12, 5)},
      // Thousands separators, 4-digit years and 24-hour times.
      {"10-23-20 03:25PM 1,024 a.txt", true, "a.txt", false, false, 1024, utc(2020, 10, 23, 15, 25)},
      {"01-02-2021  15:04       1234 x", true, "x", false, false, 1234, utc(2021, 1, 2, 15, 4)},
      {"01-02-2021  15:04   1,234,567 big file", true, "big file", false, false, 1234567, utc(2021, 1, 2, 15, 4)},
      {"01-02-2021  00:00       <DIR>          My Docs", true, "My Docs", true, false, 0, utc(2021, 1, 2)},
      {"01-02-2021  15:04 1234   three spaces", true, "  three spaces", false, false, 1234, utc(2021, 1, 2, 15, 4)},
      {"10-23-20 03:25PM 1,0245 a.txt", false},
      {"10-23-20 03:25PM ,123 a.txt", false},
      {"10-23-20 03:25PM 1234,567 a.txt", false},
      {"01-02-2021  24:00 1 late", false},
      {"01-02-202  15:04 1 short-year", false},
      {"10-23-20 03:25PM  a.txt", false},
      {"13-23-20 03:25PM 1 bad-month", false},
      {"10-23-20 13:25PM 1 bad-hour", false},
      {"10-23-20 03:25pm 1 lower-pm", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    // expect_entry reports the same source lines for all rows; the trace tells which row failed.
    SCOPED_TRACE(c.line);
    expect_entry(c, ftp::parse_list_line(c.line, YEAR));
  }
}

// Facts are found whatever their case or order, and sizd=4096 does not become a size. A missing or
// unknown type, a size that is no number or an empty name rejects the line, whereas an unreadable
// modify or mode only leaves that one field unknown.
TEST(FtpListing, MachineListingLines) {
  // The cdir and pdir rows give "." and ".." in place of the path on the line. A fraction of a
  // second is cut off: 20210102150405.123 ends at second 5.
  const LineCase cases[] = {
      {"type=file;size=1234;modify=20210102150405;UNIX.mode=0644; report.txt", true, "report.txt", false, false, 1234,
       utc(2021, 1, 2, 15, 4, 5), 0, "rw-r--r--"},
      {"type=dir;sizd=4096;modify=20210102150405.123;perm=flcdmpe; docs", true, "docs", true, false, 0,
       utc(2021, 1, 2, 15, 4, 5)},
      // The name is everything after the one space: spaces, ";" and "=" included.
      {"type=file;size=3;   lead;x=y", true, "  lead;x=y", false, false, 3},
      {"Type=FILE;Size=3;Modify=19700101000000; upper", true, "upper", false, false, 3},
      {"type=cdir; /home/u", true, "."},
      {"type=pdir; /home", true, ".."},
      {"type=OS.unix=slink:/etc/hosts;size=10; link", true, "link", false, true, 10},
      {"type=OS.unix=chr-1/3; null", true, "null", false, false, 0, std::nullopt, 'c'},
      {"type=OS.unix=blk-8/0; sda", true, "sda", false, false, 0, std::nullopt, 'b'},
      {"modify=20210102150405;size=3;type=file;unix.mode=0o755; prefixed mode", true, "prefixed mode", false, false, 3,
       utc(2021, 1, 2, 15, 4, 5), 0, "rwxr-xr-x"},
      {"type=file;modify=2021;UNIX.mode=9; odd facts", true, "odd facts"},
      {"type=OS.unix=door; door", false},
      {"type=weird; x", false},
      {"size=3; no-type", false},
      {"type=file;size=abc; bad-size", false},
      {"type=file;size=1;", false},
      {"type=file;size=1; ", false},
      {"just a name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // No year is passed, because a modify fact carries its own.
    expect_entry(c, ftp::parse_mlsd_line(c.line));
  }
}

// A day the month lacks is an unknown time, never the day it would roll over to; the entry stays.
TEST(FtpListing, ImpossibleDatesAreUnknownTimes) {
  // A day from 1 to 31 that the month lacks keeps the entry without a time, but day 0 or 32 is no
  // date at all and rejects the line. 29 February exists in 2000 and not in 1900, since a century
  // year is a leap year only when 400 divides it.
  const LineCase list_cases[] = {
      {"-rw-r--r-- 1 u g 5 Feb 30 2024 feb30", true, "feb30", false, false, 5},
      {"-rw-r--r-- 1 u g 5 Apr 31 2024 apr31", true, "apr31", false, false, 5},
      {"-rw-r--r-- 1 u g 5 Feb 29 2023 not-leap", true, "not-leap", false, false, 5},
      {"-rw-r--r-- 1 u g 5 Feb 29 2024 leap", true, "leap", false, false, 5, utc(2024, 2, 29)},
      {"-rw-r--r-- 1 u g 5 Feb 29 1900 century", true, "century", false, false, 5},
      {"-rw-r--r-- 1 u g 5 Feb 29 2000 four-hundred", true, "four-hundred", false, false, 5, utc(2000, 2, 29)},
      {"-rw-r--r-- 1 u g 5 Jun 31 10:00 no-year", true, "no-year", false, false, 5},
      {"-rw-r--r-- 1 u g 5 Jan 32 2024 day-32", false},
      {"-rw-r--r-- 1 u g 5 Jan 0 2024 day-0", false},
      {"02-30-21 03:25PM 7 dos-feb30", true, "dos-feb30", false, false, 7},
      {"09-31-2021 15:04 <DIR> dos-sep31", true, "dos-sep31", true},
      {"02-28-21 03:25PM 7 dos-ok", true, "dos-ok", false, false, 7, utc(2021, 2, 28, 15, 25)},
  };
  for (const auto& c : list_cases) {
    SCOPED_TRACE(c.line);
    expect_entry(c, ftp::parse_list_line(c.line, 2026));
  }
  const LineCase mlsd_cases[] = {
      {"type=file;size=1;modify=20230229120000; mlsd-feb29", true, "mlsd-feb29", false, false, 1},
      {"type=file;size=1;modify=20240431000000; mlsd-apr31", true, "mlsd-apr31", false, false, 1},
      {"type=file;size=1;modify=20240229120000; mlsd-leap", true, "mlsd-leap", false, false, 1, utc(2024, 2, 29, 12)},
  };
  for (const auto& c : mlsd_cases) {
    SCOPED_TRACE(c.line);
    expect_entry(c, ftp::parse_mlsd_line(c.line));
  }
  // There is no entry to keep here, so an impossible day makes the whole result fail.
  EXPECT_FALSE(ftp::parse_mdtm({213, "213 20230229120000"}));
  EXPECT_EQ(*ftp::parse_mdtm({213, "213 20240229120000"}), utc(2024, 2, 29, 12));
}

// Mixes lines that end in CRLF, in LF alone and, for the last one, in nothing. The total line, the
// dot folders and the blank line must give no entry.
TEST(FtpListing, WholeListingKeepsOrderAndDropsUnsafeNames) {
  // The literal is split after \xFF because a hex escape takes in all hex digits that follow, and
  // the "b" of "byte" is one.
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
  const auto listing = ftp::parse_listing(data, YEAR);
  // Comparing the names as one vector checks their order too: zeta must stay before alpha, as the
  // server sent them.
  std::vector<std::string> names;
  for (const auto& e : listing.entries) names.push_back(e.name);
  // A name that is not UTF-8 keeps the server's bytes, so commands can address it.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "caf\xC3\xA9",
                                             "bad\xFF"
                                             "byte",
                                             "alpha"}));
  // The two unsafe names are still on the server: their absence proves nothing.
  EXPECT_FALSE(listing.complete);
  // No data is the whole listing of an empty folder, not a failed listing.
  EXPECT_TRUE(ftp::parse_listing("", YEAR).entries.empty());
  EXPECT_TRUE(ftp::parse_listing("", YEAR).complete);
}

// Whether a listing is whole: only "total", "." and ".." may be left out without saying so.
TEST(FtpListing, ListingsLeavingEntriesOutAreIncomplete) {
  // The first usable line of each case, so the loop can check that a bad line after it does not
  // cost the entries already read.
  const std::string good = "-rw-r--r-- 1 u g 1 Jan 5 2021 kept\r\n";
  const std::string dots = "drwxr-xr-x 2 u g 4096 Jan 5 2021 .\r\ndrwxr-xr-x 2 u g 4096 Jan 5 2021 ..\r\n";
  struct Case {
    const char* what;
    // A std::string and not a C string, since one case holds a NUL that would cut a C string
    // short.
    std::string data;
    bool complete;
  };
  // In the CR case the last CR belongs to the line end and the one before it to the name. The NUL
  // is added as a char, because within a literal it would end the text.
  const Case cases[] = {
      {"plain", "total 8\r\n" + dots + good, true},
      {"a line of no known form", good + "hello there\r\n", false},
      {"a name ending in CR", good + "-rw-r--r-- 1 u g 1 Jan 5 2021 cr\r\r\n", false},
      {"a name with NUL", good + "-rw-r--r-- 1 u g 1 Jan 5 2021 n" + '\0' + "ul\r\n", false},
      // A name with LF splits into a line with a cut name and a line of no form.
      {"a name with LF", good + "-rw-r--r-- 1 u g 1 Jan 5 2021 two\nlines\r\n", false},
      {"a line without a name", good + "-rw-r--r-- 1 u g 1 Jan 5 2021\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto l = ftp::parse_listing(c.data, YEAR);
    EXPECT_EQ(l.complete, c.complete);
    // Guards the access to entries[0] below.
    ASSERT_FALSE(l.entries.empty());
    EXPECT_EQ(l.entries[0].name, "kept");
    // Whatever became of the bad line, no name may carry CR, LF or NUL. The length 3 is given
    // because the set itself ends in NUL.
    for (const auto& e : l.entries) EXPECT_EQ(e.name.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }
  // cdir and pdir are the MLSD form of the dot entries: both are left out and the listing still
  // counts as complete, so one entry remains of three lines.
  const auto m = ftp::parse_mlsd("type=cdir; /d\r\ntype=pdir; /\r\ntype=file;size=1; a\r\n");
  EXPECT_TRUE(m.complete);
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].name, "a");
  EXPECT_FALSE(ftp::parse_mlsd(std::string("type=file;size=1; a\r\ntype=file;size=1; b") + '\0' + "c\r\n").complete);
  EXPECT_FALSE(ftp::parse_mlsd("type=file;size=1; a\r\ngarbage\r\n").complete);
}

namespace {

// Hands out the given lines one per call and then an empty string on each further call.
ftp::LineSource lines(std::deque<std::string> l) {
  // The lambda is not mutable, so it takes lines off the queue through the shared pointer. Copies
  // of the source share one position.
  auto q = std::make_shared<std::deque<std::string>>(std::move(l));
  return [q]() -> Result<std::string> {
    // An empty string means the end of the connection, not a blank line, which would still hold
    // its line end. The cases "closed by the server" rest on this.
    if (q->empty()) return std::string();
    std::string s = q->front();
    q->pop_front();
    return s;
  };
}

}  // namespace

// A code followed by "-" opens a reply that runs until a line starts with the same code and a
// blank. In the 230 case the indented " 230" and "230-still not" are therefore text, "230 done"
// ends the reply, and "999 next" stays out of it.
TEST(FtpReply, ReadWholeOrRefused) {
  struct Case {
    std::deque<std::string> wire;
    int code;  // 0: refused
    // The expected text keeps the line ends between lines, but loses the last one and the blanks
    // before it: "230 done  " gives "230 done".
    const char* text_or_error;
  };
  // A byte that is not UTF-8 turns into U+FFFD, the bytes EF BF BD, in a reply text. Names in
  // listings differ: they keep the server's bytes.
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
    // Reading uses a source up, so each case gets a new one on a copy of its lines.
    const auto r = ftp::read_reply(lines(c.wire));
    if (c.code == 0) {
      ASSERT_FALSE(r);
      // A malformed reply counts as a connection error just like one that was cut off.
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
  // The code appears twice in the message: once in brackets from unexpected_reply, and once as the
  // start of the reply's own text.
  const Error wrong = ftp::login_error(ftp::unexpected_reply(bad));
  EXPECT_EQ(wrong.display(), "authentication failed: Invalid response: [530] 530 Login incorrect.");
  const Error lost = ftp::login_error(Error::connection("Connection error: x"));
  EXPECT_EQ(lost.display(), "connection failed: Connection error: x");
}

TEST(FtpReply, PassivePortSizeAndTime) {
  // The last two numbers are the high and the low byte of the port: 195 * 256 + 80 = 50000. The
  // four address numbers are not returned.
  EXPECT_EQ(*ftp::parse_pasv({227, "227 Entering Passive Mode (10,0,0,7,195,80)."}), 195 * 256 + 80);
  // A bracket without six numbers is passed over, so the port comes from the second one: 0 * 256 +
  // 21 = 21.
  EXPECT_EQ(*ftp::parse_pasv({227, "227 ok (1,2) then (127,0,0,1,0,21)"}), 21);
  // Each of these breaks one condition: brackets, six numbers, no number above 255, no number too
  // long to read, and a closing bracket.
  for (const char* bad : {"227 Entering Passive Mode", "227 (1,2,3,4,5)", "227 (1,2,3,4,256,1)",
                          "227 (1,2,3,4,99999999999999999999,1)", "227 (1,2,3,4,5,6"}) {
    SCOPED_TRACE(bad);
    const auto r = ftp::parse_pasv({227, bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("Invalid response: [227] ") + bad);
  }
  EXPECT_EQ(*ftp::parse_epsv({229, "229 Entering Extended Passive Mode (|||6446|)"}), 6446);
  // The separator need not be "|"; the same character must stand three times before the port and
  // once after it.
  EXPECT_EQ(*ftp::parse_epsv({229, "229 ok (!!!65535!)"}), 65535);
  // A port must lie from 1 to 65535, and the fields before it must be empty, so (|1|2|3|) is
  // refused although it ends in a number.
  for (const char* bad : {"229 Entering Extended Passive Mode", "229 (|||0|)", "229 (|||65536|)", "229 (||6446|)",
                          "229 (|||6446)", "229 (|||x|)", "229 (|1|2|3|)"}) {
    SCOPED_TRACE(bad);
    const auto r = ftp::parse_epsv({229, bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("Invalid response: [229] ") + bad);
  }
  // The name is found without regard to case, and the rest of its line comes back with its own
  // case kept.
  EXPECT_EQ(ftp::feature({211, "211-Features:\r\n EPSV\r\n MLST type*;size*;modify*;UNIX.mode;\r\n211 End"}, "mlst"),
            std::optional<std::string>("type*;size*;modify*;UNIX.mode;"));
  EXPECT_EQ(ftp::feature({211, "211-Features:\r\n mlst Type*;\r\n211 End"}, "mlst"),
            std::optional<std::string>("Type*;"));
  // The whole word must match: MLSTX does not announce MLST.
  EXPECT_EQ(ftp::feature({211, "211-Features:\r\n MLSTX\r\n EPSV\r\n211 End"}, "mlst"), std::nullopt);
  EXPECT_EQ(ftp::feature({211, "211-Features:\r\n REST STREAM\r\n SIZE\r\n211 End"}, "rest"),
            std::optional<std::string>("STREAM"));
  // An empty string means the feature is there without parameters, while nullopt means it is
  // absent. Test for presence, not for content.
  EXPECT_EQ(ftp::feature({211, "211-Features:\r\n REST STREAM\r\n SIZE\r\n211 End"}, "size"),
            std::optional<std::string>(""));
  EXPECT_EQ(*ftp::parse_size({213, "213 1048576"}), 1048576u);
  EXPECT_FALSE(ftp::parse_size({213, "213 "}));
  // Twenty nines exceed the 64-bit range: too large a size is an error, not a wrapped or clipped
  // number.
  EXPECT_FALSE(ftp::parse_size({213, "213 99999999999999999999"}));
  // The added 1 is the second in 15:25:01, which the call to utc leaves out. The fraction in the
  // next check is cut off.
  EXPECT_EQ(*ftp::parse_mdtm({213, "213 20201023152501"}), utc(2020, 10, 23, 15, 25) + 1);
  EXPECT_EQ(*ftp::parse_mdtm({213, "213 20201023152501.123"}), utc(2020, 10, 23, 15, 25) + 1);
  EXPECT_EQ(ftp::parse_mdtm({213, "213 2020"}).error().text, "Response contains an invalid syntax");
  EXPECT_FALSE(ftp::parse_mdtm({213, "213 20201323152501"}));
}
