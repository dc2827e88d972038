/*
 * Checks how the preferences go to and from prefs-app.json in the test home, and how the live
 * upload flag and exclude masks follow them. Tests write file text or fill a struct, call load or
 * save, and compare the struct, the file's bytes or the live values. Loading turns a missing or
 * faulty file into the defaults, while save and decode report a failure as text. The live values
 * are process-wide state, so DefaultsWithoutFile needs a process where nothing has changed them
 * yet.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "settings/extras.hpp"
#include "support/harness.hpp"
#include "transport/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel_app;
using extras::Prefs;
using varnel_test::read_file;
using varnel_test::write_file;

fs::path file() { return varnel_test::test_home() / ".config/varnel/prefs-app.json"; }

// Copies the text under its mutex, so the caller compares a string that a later save can't change.
std::string masks() {
  std::lock_guard lock(extras::EXCLUDE_MASKS.mutex);
  return extras::EXCLUDE_MASKS.text;
}

TEST(Prefs, DefaultsWithoutFile) {
  EXPECT_TRUE(varnel_core::ATOMIC_UPLOADS.load());
  EXPECT_EQ(masks(), "");
  const auto a = extras::load_prefs_command();
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(a.value(), nlohmann::json::parse(R"({"show_hidden":false,"confirm_delete":true,"confirm_overwrite":true,
    "atomic_uploads":true,"max_parallel":2,"show_owner_group":false,"exclude_masks":"","notify_done":true})"));
  EXPECT_TRUE(varnel_core::ATOMIC_UPLOADS.load());
  EXPECT_FALSE(fs::exists(file()));
}

// A refused text gives the full defaults instead of a half-read record: the repeated key leaves
// max_parallel at 2 although both copies say 4.
TEST(Prefs, ReadingTable) {
  Prefs four;
  four.max_parallel = 4;
  Prefs full;
  full.show_hidden = true;
  full.atomic_uploads = false;
  // The largest unsigned 32-bit number is accepted; the row with 4294967296, one more, must be
  // refused and not wrap round to 0.
  full.max_parallel = 4294967295u;
  full.exclude_masks = "*.tmp;é";
  const std::vector<std::pair<std::string, Prefs>> cases = {
      {R"({"max_parallel":4})", four},
      {" {\n\"max_parallel\" : 4 , \"unknown\": [1, {}]}\r\n", four},
      {R"({"max_parallel":"4"})", Prefs{}},
      {R"({"max_parallel":4,"max_parallel":4})", Prefs{}},
      {R"({"max_parallel":-1})", Prefs{}},
      {R"({"max_parallel":1.5})", Prefs{}},
      {R"({"max_parallel":4294967296})", Prefs{}},
      {R"({"max_parallel":4} x)", Prefs{}},
      {"\xEF\xBB\xBF{\"max_parallel\":4}", Prefs{}},
      {R"([false,true,true,true,4,false,"",true])", Prefs{}},
      {R"({"exclude_masks":null})", Prefs{}},
      {"{\"exclude_masks\":\"\xC3\"}", Prefs{}},
      {"", Prefs{}},
      {R"({"show_hidden":true,"atomic_uploads":false,"max_parallel":4294967295,"exclude_masks":"*.tmp;\u00e9"})", full},
  };
  for (const auto& [text, want] : cases) {
    write_file(file(), text);
    EXPECT_EQ(extras::load_prefs(), want) << text;
  }
}

TEST(Prefs, ExactBytesAndRoundTrip) {
  Prefs p;
  p.show_hidden = true;
  p.max_parallel = 8;
  p.exclude_masks = "*.tmp;build/;\"q\"\\\t\x01";
  ASSERT_TRUE(extras::save_prefs(p).is_ok());
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"show_hidden\": true,\n"
            "  \"confirm_delete\": true,\n"
            "  \"confirm_overwrite\": true,\n"
            "  \"atomic_uploads\": true,\n"
            "  \"max_parallel\": 8,\n"
            "  \"show_owner_group\": false,\n"
            "  \"exclude_masks\": \"*.tmp;build/;\\\"q\\\"\\\\\\t\\u0001\",\n"
            "  \"notify_done\": true\n"
            "}");
  EXPECT_EQ(extras::load_prefs(), p);
}

TEST(Prefs, UnknownKeyDroppedOnSave) {
  write_file(file(), R"({"max_parallel":3,"extra":1})");
  // The key is skipped on reading and has no field to live in, so the next save loses it.
  const Prefs p = extras::load_prefs();
  EXPECT_EQ(p.max_parallel, 3u);
  ASSERT_TRUE(extras::save_prefs(p).is_ok());
  EXPECT_EQ(read_file(file()).find("extra"), std::string::npos);
}

TEST(Prefs, SaveAppliesOnlyAfterWrite) {
  Prefs p;
  p.atomic_uploads = false;
  p.exclude_masks = "*.tmp;build/";
  ASSERT_TRUE(extras::save_prefs(p).is_ok());
  EXPECT_FALSE(varnel_core::ATOMIC_UPLOADS.load());
  EXPECT_EQ(masks(), "*.tmp;build/");

  // A failed save changes neither value.
  fs::remove_all(varnel_test::test_home() / ".config");
  write_file(varnel_test::test_home() / ".config", "not a folder");
  // The flag is left at its default of true, so a save that applied its values before writing
  // would change both live values.
  Prefs q;
  q.exclude_masks = "other";
  EXPECT_EQ(extras::save_prefs(q).failure(), "Not a directory (os error 20)");
  EXPECT_FALSE(varnel_core::ATOMIC_UPLOADS.load());
  EXPECT_EQ(masks(), "*.tmp;build/");
  // Loading applies what it reads: here the defaults.
  extras::load_prefs();
  EXPECT_TRUE(varnel_core::ATOMIC_UPLOADS.load());
  EXPECT_EQ(masks(), "");
}

TEST(Prefs, NoHomeDirectory) {
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  Prefs p;
  p.atomic_uploads = false;
  // Without either variable there is no path, and the save fails before it can switch the flag
  // off.
  EXPECT_EQ(extras::save_prefs(p).failure(), "cannot locate config directory");
  EXPECT_TRUE(varnel_core::ATOMIC_UPLOADS.load());
  EXPECT_EQ(extras::load_prefs(), Prefs{});
}

TEST(Prefs, SaveCreatesFolder) {
  ASSERT_FALSE(fs::exists(file().parent_path()));
  ASSERT_TRUE(extras::save_prefs(Prefs{}).is_ok());
  EXPECT_TRUE(fs::exists(file()));
}

TEST(Prefs, DecodeMessages) {
  EXPECT_EQ(extras::decode(nlohmann::json::parse(R"({"max_parallel":"4"})")).failure(),
            "invalid type: string, expected u32");
  EXPECT_EQ(extras::decode(nlohmann::json(1)).failure(), "invalid type: integer, expected struct Prefs");
  EXPECT_EQ(extras::decode(nlohmann::json::object()).value(), Prefs{});
}

}  // namespace

namespace {

// Values built in code carry signed integers; they decode like parsed ones.
TEST(Prefs, DecodeSignedIntegers) {
  EXPECT_EQ(varnel_app::extras::decode(nlohmann::json{{"max_parallel", 5}})->max_parallel, 5u);
  // A cast of -5 to unsigned 32 bits would give 4294967291, which is in range, so the sign has to
  // be checked first.
  EXPECT_FALSE(varnel_app::extras::decode(nlohmann::json{{"max_parallel", -5}}).is_ok());
}

}  // namespace
