// Every JSON file the program keeps: a text it cannot read whole reads as the empty value and is
// never replaced by a later write.
#include <gtest/gtest.h>

#include <functional>

#include "platform/window_state.hpp"
#include "settings/extras.hpp"
#include "settings/sites.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel_app;
using varnel_test::read_file;
using varnel_test::write_file;

// Files beside `file` whose names come from it: copies kept aside, temporary files.
std::vector<std::string> beside(const fs::path& file) {
  std::vector<std::string> out;
  const std::string name = file.filename().string();
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const std::string n = e.path().filename().string();
    if (n != name && n.find(name) != std::string::npos) out.push_back(n);
  }
  return out;
}

void remove_beside(const fs::path& file) {
  for (const auto& n : beside(file)) fs::remove(file.parent_path() / n);
}

struct Store {
  const char* name;
  fs::path file;
  std::string empty;  // the store's empty value
  std::string valid;  // a value worth keeping
  std::function<bool()> loads_empty;
  std::function<Status()> save;
};

std::vector<Store> stores() {
  const fs::path config = varnel_test::test_home() / ".config/varnel";
  const fs::path window_file = varnel_test::test_home() / ".config/varnel-shell/.window-state.json";
  extras::Prefs prefs;
  prefs.max_parallel = 3;
  sites::Site fresh;
  fresh.name = "fresh";
  fresh.protocol = "sftp";
  fresh.host = "h";
  fresh.port = 22;
  fresh.username = "u";
  return {
      {"sites", config / "sites-app.json", "[]",
       R"([{"name":"prod","protocol":"sftp","host":"prod.example","port":22,"username":"deploy"}])",
       [] { return sites::read().empty(); }, [fresh] { return sites::save_site(fresh); }},
      {"preferences", config / "prefs-app.json", "{}", R"({"max_parallel":5,"exclude_masks":"*.tmp"})",
       [] { return extras::load_prefs() == extras::Prefs{}; }, [prefs] { return extras::save_prefs(prefs); }},
      {"window state", window_file, "{}", R"({"main":{"width":1400,"height":900,"maximized":true}})",
       [window_file] { return window_state::load(window_file).empty(); },
       [window_file] {
         return window_state::save(window_file, {{"main", {{"width", 1000}}}});
       }},
  };
}

// A text the store cannot read loads as empty, stays untouched until a save keeps it aside, and the
// file written in its place reads whole.
void expect_kept_aside(const Store& s, const std::string& bytes) {
  fs::create_directories(s.file.parent_path());
  remove_beside(s.file);
  write_file(s.file, bytes);
  EXPECT_TRUE(s.loads_empty());
  EXPECT_EQ(read_file(s.file), bytes);
  ASSERT_TRUE(s.save().is_ok());
  EXPECT_EQ(beside(s.file), std::vector<std::string>{s.file.filename().string() + ".unreadable"});
  EXPECT_EQ(read_file(s.file.string() + ".unreadable"), bytes);
  EXPECT_FALSE(s.loads_empty());
  remove_beside(s.file);
  fs::remove(s.file);
}

TEST(JsonStores, TextWithANulByteIsUnreadableAndKeptAside) {
  for (const Store& s : stores()) {
    const std::string nul(1, '\0');
    const std::pair<const char*, std::string> texts[] = {
        {"empty value, NUL, real content", s.empty + nul + s.valid},
        {"real content, NUL", s.valid + nul},
        {"real content, NUL between white space", s.valid + "\n" + nul + "\n"},
    };
    for (const auto& [shape, bytes] : texts) {
      SCOPED_TRACE(std::string(s.name) + ": " + shape);
      expect_kept_aside(s, bytes);
    }
  }
}

// A readable file is replaced in place and nothing is kept aside.
TEST(JsonStores, ReadableFilesAreReplacedWithoutACopy) {
  for (const Store& s : stores()) {
    SCOPED_TRACE(s.name);
    fs::create_directories(s.file.parent_path());
    remove_beside(s.file);
    write_file(s.file, s.valid);
    EXPECT_FALSE(s.loads_empty());
    ASSERT_TRUE(s.save().is_ok());
    EXPECT_NE(read_file(s.file), s.valid);
    EXPECT_TRUE(beside(s.file).empty());
    fs::remove(s.file);
  }
}

}  // namespace

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// Nesting beyond any file of ours is not read (writing it back would recurse that deep) and is kept aside.
TEST(JsonStores, DeeplyNestedTextIsUnreadableAndKeptAside) {
  for (const Store& s : stores()) {
    for (const std::string& bytes : {nested(60000), "{\"main\":" + nested(60000) + "}"}) {
      SCOPED_TRACE(std::string(s.name) + ": " + bytes.substr(0, 10));
      expect_kept_aside(s, bytes);
    }
  }
}

// The window-state file holds a few windows: a huge one is not read whole, and a record's fields of
// other kinds, or numbers no screen has, are left out rather than handed to the shell.
TEST(JsonStores, WindowStateIsBoundedAndTyped) {
  const Store s = stores()[2];
  fs::create_directories(s.file.parent_path());
  remove_beside(s.file);
  const std::string huge = R"({"main":{"width":1000},"pad":")" + std::string(64 * 1024 * 1024, 'x') + "\"}";
  write_file(s.file, huge);
  EXPECT_TRUE(s.loads_empty());
  ASSERT_TRUE(s.save().is_ok());
  EXPECT_EQ(beside(s.file), std::vector<std::string>{s.file.filename().string() + ".unreadable"});
  EXPECT_EQ(fs::file_size(s.file.string() + ".unreadable"), huge.size());
  remove_beside(s.file);

  write_file(s.file, R"({"main":{"width":"wide","height":1e300,"x":-5000000,"y":12,"maximized":"yes",)"
                     R"("decorated":false,"extra":[1]},"other":[1,2],"third":7})");
  EXPECT_EQ(window_state::load(s.file),
            nlohmann::json::parse(R"({"main":{"y":12,"decorated":false},"other":{},"third":{}})"));
  fs::remove(s.file);
}
