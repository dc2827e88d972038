// The exclusion filter, the name match and the small rules the folder walks share.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ops/ops.hpp"

using namespace varnel_core;
using namespace varnel_core::ops;

// Checks the small pure functions that the folder walks rest on, with literal inputs and no server
// or disk. Filter::parse turns one semicolon-separated string into patterns, excludes and
// excludes_any apply them to a bare name, and glob_match is tested on its own as a pattern match.
// remote_child and local_child build the paths for the two sides, while source_is_newer feeds the
// decision that needs_move makes for a conflict mode. The tests share no state, so their order
// does not matter.
TEST(FilterParse, SplitsTrimsDropsEmptyAndMarksFolders) {
  // Cut at the semicolons this gives two real pieces and several that are empty or blank. Trimming
  // has to come before the emptiness check, or the piece holding a space and a tab would survive
  // as a pattern.
  const Filter f = Filter::parse("  *.tmp ; build/ ;; \t;");
  ASSERT_EQ(f.patterns.size(), 2u);
  EXPECT_EQ(f.patterns[0], (Pattern{"*.tmp", false}));
  EXPECT_EQ(f.patterns[1], (Pattern{"build", true}));
}

TEST(FilterParse, KeepsOrderInnerSpacesAndLoneSlash) {
  const Filter f = Filter::parse("my file;/;b*;a");
  ASSERT_EQ(f.patterns.size(), 4u);
  EXPECT_EQ(f.patterns[0], (Pattern{"my file", false}));
  // A lone slash is not an empty piece, so it is kept: the slash becomes the folder mark and the
  // text left over is empty. The later tests show that an empty pattern matches an empty name and
  // not "x".
  EXPECT_EQ(f.patterns[1], (Pattern{"", true}));
  EXPECT_EQ(f.patterns[2], (Pattern{"b*", false}));
  EXPECT_EQ(f.patterns[3], (Pattern{"a", false}));
  EXPECT_TRUE(Filter::parse("").patterns.empty());
  EXPECT_TRUE(Filter::parse(" ; ;").patterns.empty());
}

TEST(FilterExcludes, FolderRuleAndFileRule) {
  const Filter f = Filter::parse("*.tmp;build/");
  EXPECT_FALSE(f.excludes("build", false));  // a file named build stays
  EXPECT_TRUE(f.excludes("build", true));
  EXPECT_TRUE(f.excludes("x.tmp", false));
  EXPECT_TRUE(f.excludes("cache.tmp", true));  // patterns without the mark exclude folders too
  EXPECT_FALSE(f.excludes("x.txt", true));
  // excludes_any takes no folder flag, so it answers yes if the name would be excluded either as a
  // file or as a folder. That is why "build" counts here although the file of that name stays.
  EXPECT_TRUE(f.excludes_any("build"));
  EXPECT_TRUE(f.excludes_any("x.TMP"));
  EXPECT_FALSE(f.excludes_any("src"));
  EXPECT_FALSE(Filter{}.excludes("anything", true));
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The star is the one wildcard; question marks and brackets stand for themselves. Rows such as
  // "*ab" on "aab" need the star to grow after a false start: the first a fits, b then fails
  // against the second a, and the match must resume one byte later. The last two rows hold bytes
  // that differ by 0x20, just as A and a do, so folding by setting that bit without a range check
  // would wrongly match them.
  const Case cases[] = {
      {"*.JPG", "photo.jpg", true},
      {"*.jpg", "PHOTO.JPG", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"?", "x", false},
      {"?", "?", true},
      {"[ab]", "a", false},
      {"[ab]", "[AB]", true},
      {"abc", "abc", true},
      {"abc", "ABC", true},
      {"abc", "abcd", false},  // no implicit trailing star
      {"bc", "abc", false},    // no implicit leading star
      {"a**b", "ab", true},
      {"*a*", "banana", true},
      {"*ana", "banana", true},
      {"*x*", "banana", false},
      {"a*", "a", true},
      {"*ab", "aab", true},
      {"*a*b", "ab", true},
      {"x*y", "x", false},
      // Only A to Z fold: other bytes, the bytes of non-ASCII letters included, must be identical.
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

TEST(GlobMatch, HostileNamesFinishQuickly) {
  // Exponential backtracking would never finish these.
  const std::string name(5000, 'a');
  std::string pattern;
  // Forty stars over 5000 equal letters give a huge number of ways to split the name. The pattern
  // ending in b can match none of them, so a matcher that tries them all shows up as a hang, not
  // as a failed expectation.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  EXPECT_FALSE(glob_match(pattern + "*b", name));
  EXPECT_TRUE(glob_match(pattern + "*", name));
}

TEST(RemoteChild, OneSlashBetween) {
  EXPECT_EQ(remote_child("/srv", "a.txt"), "/srv/a.txt");
  EXPECT_EQ(remote_child("/srv/", "a.txt"), "/srv/a.txt");
  EXPECT_EQ(remote_child("/", "etc"), "/etc");
  EXPECT_EQ(remote_child("", "x"), "/x");
  EXPECT_EQ(remote_child("rel", "x"), "rel/x");
  // A slash is added if the folder does not end in one, but slashes already there are not
  // collapsed.
  EXPECT_EQ(remote_child("a//", "x"), "a//x");
}

TEST(NewerRule, BeyondTheCoarserStepAndBothKnown) {
  const auto t = [](std::optional<std::int64_t> at, std::int64_t step = 1) { return FileTime{at, step}; };
  EXPECT_FALSE(source_is_newer(t(102), t(100)));  // exactly 2 seconds is not newer
  EXPECT_TRUE(source_is_newer(t(103), t(100)));
  EXPECT_FALSE(source_is_newer(t(100), t(103)));
  EXPECT_FALSE(source_is_newer(t(std::nullopt), t(100)));
  EXPECT_FALSE(source_is_newer(t(100), t(std::nullopt)));
  EXPECT_FALSE(source_is_newer(t(std::nullopt), t(std::nullopt)));
  // The gap is 3 seconds, beyond the margin of 2. Read as unsigned, -2 would become a huge time
  // and the source would look older.
  EXPECT_TRUE(source_is_newer(t(1), t(-2)));  // signed comparison
  // A listing's minute, or a day, on either side: only later than the whole step is newer.
  EXPECT_FALSE(source_is_newer(t(1000 + 59), t(1000, 60)));
  EXPECT_FALSE(source_is_newer(t(1000 + 60), t(1000, 60)));
  EXPECT_TRUE(source_is_newer(t(1000 + 61), t(1000, 60)));
  EXPECT_FALSE(source_is_newer(t(1000, 60), t(990)));
  EXPECT_FALSE(source_is_newer(t(86400 + 3600), t(86400, 86400)));
  EXPECT_TRUE(source_is_newer(t(2 * 86400 + 1), t(86400, 86400)));
  // Near the top of the range the margin must not be added to the target's time: kMax - 1 plus 2,
  // or kMax - 3 plus 60, would overflow. The real gaps are 1, 3 and 3 seconds, so just the middle
  // case passes its margin.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(source_is_newer(t(kMax), t(kMax - 1)));
  EXPECT_TRUE(source_is_newer(t(kMax), t(kMax - 3)));
  EXPECT_FALSE(source_is_newer(t(kMax), t(kMax - 3, 60)));
}

// Only newer never replaces a newer target or one of unknown time, whatever the sizes; sync also
// replaces a file of another size unless the target is the newer one.
TEST(NewerRule, WhatEachModeMoves) {
  using R = std::optional<MoveReason>;
  struct Case {
    std::optional<std::int64_t> source, target;
    std::uint64_t target_size;  // the source has 10 bytes
    R only_newer, sync;
  };
  // The rows fix the order of the checks in sync. A newer target ends the matter first, so 100
  // onto 200 moves nothing even at 20 bytes; then size is compared, so 200 onto 100 at 20 bytes
  // reports SizeDiffers and not Newer; time decides last. An unknown time on either side rules out
  // Newer but leaves the size check working.
  const Case cases[] = {
      {200, 100, 10, MoveReason::Newer, MoveReason::Newer},
      {200, 100, 20, MoveReason::Newer, MoveReason::SizeDiffers},
      {200, 100, 5, MoveReason::Newer, MoveReason::SizeDiffers},
      {100, 200, 10, std::nullopt, std::nullopt},
      {100, 200, 20, std::nullopt, std::nullopt},
      {100, 200, 5, std::nullopt, std::nullopt},
      {100, 100, 10, std::nullopt, std::nullopt},
      {100, 100, 20, std::nullopt, MoveReason::SizeDiffers},
      {100, 100, 5, std::nullopt, MoveReason::SizeDiffers},
      {100, std::nullopt, 10, std::nullopt, std::nullopt},
      {100, std::nullopt, 20, std::nullopt, MoveReason::SizeDiffers},
      {std::nullopt, 100, 5, std::nullopt, MoveReason::SizeDiffers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source.value_or(-1) << " onto " << c.target.value_or(-1) << ", "
                                    << c.target_size << " bytes");
    const std::optional<TargetFile> target = TargetFile{c.target_size, {c.target, 1}};
    EXPECT_EQ(needs_move(ConflictMode::OnlyNewer, 10, {c.source, 1}, target), c.only_newer);
    EXPECT_EQ(needs_move(ConflictMode::Sync, 10, {c.source, 1}, target), c.sync);
    EXPECT_EQ(needs_move(ConflictMode::SkipExisting, 10, {c.source, 1}, target), std::nullopt);
    EXPECT_TRUE(needs_move(ConflictMode::Overwrite, 10, {c.source, 1}, target).has_value());
  }
  for (const auto mode : {ConflictMode::OnlyNewer, ConflictMode::Sync, ConflictMode::SkipExisting})
    EXPECT_EQ(needs_move(mode, 10, {100, 1}, std::nullopt), MoveReason::Missing);
}

TEST(LossyUtf8, ReplacesInvalidBytes) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because a hex escape takes in as many hex digits as follow, and b is one
  // of them.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");                              // truncated sequence: one replacement
  // After 0xED a valid second byte ends at 0x9F, so 0xA0 cannot continue the sequence and each of
  // the three bytes gets its own replacement, unlike the truncated sequence above.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(LocalChild, RefusesNamesThatLeaveTheFolder) {
  // The explicit length keeps the zero byte in the last name; without it the string would stop at
  // "a", a valid name. "/etc" matters because joining an absolute path to a std::filesystem::path
  // replaces the folder instead of extending it.
  const std::string bads[] = {"", ".", "..", "a/b", "/etc", std::string("a\0b", 3)};
  for (const auto& bad : bads) {
    auto r = local_child("/tmp/x", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  }
  auto ok = local_child("/tmp/x", "...");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::filesystem::path("/tmp/x/..."));
}
