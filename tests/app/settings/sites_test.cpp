/*
 * Pins down the site file's format and the functions that change it. Tests put text or sites in
 * the file, call a function and compare either what read gives back or the raw bytes. Writing
 * keeps the order it is given; save, rename and duplicate sort the list first, while delete
 * doesn't. A faulty file reads as an empty list with no error, so a change that goes ahead moves
 * such a file aside before it writes.
 */
#include "settings/sites.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using varnel_app::sites::Site;
using namespace varnel_app;
using varnel_test::read_file;
using varnel_test::write_file;

fs::path store() { return varnel_test::test_home() / ".config/varnel/sites-app.json"; }

// With the name "a" this equals what kMinimal reads as; the other fields keep their defaults.
Site site(const std::string& name) {
  Site s;
  s.name = name;
  s.protocol = "sftp";
  s.host = "h";
  s.port = 22;
  s.username = "u";
  return s;
}

std::vector<std::string> names(const std::vector<Site>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.name);
  return out;
}

// ASSERT leaves just this helper when it fails: the calling test is marked failed but goes on.
void put_sites(const std::vector<Site>& v) { ASSERT_TRUE(sites::write(v).is_ok()); }

const char* const kMinimal = R"({"name":"a","protocol":"sftp","host":"h","port":22,"username":"u"})";

TEST(SiteFile, ReadingTable) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t count;  // sites read; 0 for the faulty files
  };
  const std::string one = std::string("[") + kMinimal + "]";
  // One fault refuses the whole file: a good site next to a faulty one gives 0, not 1. A port must
  // be a whole number up to 65535, so 70000 fails. The array form lists the values in key order;
  // the five required ones are enough, and four are too few.
  const std::vector<Case> cases = {
      {"empty array", "[]", 0},
      {"empty array and line feed", "[]\n", 0},
      {"one minimal site", one, 1},
      {"white space around", " \t\r\n" + one + " \r\n\t", 1},
      {"empty file", "", 0},
      {"object", "{}", 0},
      {"null", "null", 0},
      {"trailing text", one + "x", 0},
      {"two values", one + "[]", 0},
      {"byte-order mark", "\xEF\xBB\xBF" + one, 0},
      {"duplicate key", R"([{"name":"a","name":"b","protocol":"sftp","host":"h","port":22,"username":"u"}])", 0},
      {"port out of range", R"([{"name":"a","protocol":"sftp","host":"h","port":70000,"username":"u"}])", 0},
      {"port as string", R"([{"name":"a","protocol":"sftp","host":"h","port":"22","username":"u"}])", 0},
      {"port fractional", R"([{"name":"a","protocol":"sftp","host":"h","port":22.5,"username":"u"}])", 0},
      {"port negative", R"([{"name":"a","protocol":"sftp","host":"h","port":-1,"username":"u"}])", 0},
      {"color null", R"([{"name":"a","protocol":"sftp","host":"h","port":22,"username":"u","color":null}])", 0},
      {"flag as number", R"([{"name":"a","protocol":"sftp","host":"h","port":22,"username":"u","use_jump":1}])", 0},
      {"missing required", R"([{"name":"a","protocol":"sftp","host":"h","port":22}])", 0},
      {"comment", "[/* x */]", 0},
      {"trailing comma", std::string("[") + kMinimal + ",]", 0},
      {"invalid UTF-8", "[{\"name\":\"\xFF\",\"protocol\":\"sftp\",\"host\":\"h\",\"port\":22,\"username\":\"u\"}]", 0},
      {"element not an object", "[1]", 0},
      {"one good, one faulty", std::string("[") + kMinimal + ",{\"name\":1}]", 0},
      {"extra keys skipped",
       R"([{"name":"a","protocol":"sftp","host":"h","port":22,"username":"u","password":"pw","comment":{"x":[1,null]}}])",
       1},
      {"array form", R"([["a","sftp","h",22,"u"]])", 1},
      {"array form, all 18", R"([["a","sftp","h",22,"u","key","k","","","/p",true,"j",2200,"ju","agent","",false,""]])",
       1},
      {"array form too long", R"([["a","sftp","h",22,"u","key","k","","","/p",true,"j",2200,"ju","agent","","","",1]])",
       0},
      {"array form too short", R"([["a","sftp","h",22]])", 0},
  };
  for (const auto& c : cases) {
    write_file(store(), c.text);
    EXPECT_EQ(sites::read().size(), c.count) << c.what;
  }
}

TEST(SiteFile, MissingFileAndMinimalDefaults) {
  EXPECT_TRUE(sites::read().empty());
  write_file(store(), std::string("[") + kMinimal + "]");
  const auto v = sites::read();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], site("a"));
  // Checked by value as well, since the comparison above would still hold if a default changed on
  // both sides.
  EXPECT_EQ(v[0].jump_port, 0);
  EXPECT_FALSE(v[0].use_jump);
  EXPECT_FALSE(v[0].save_password);
}

TEST(SiteFile, ExtraKeysAreDroppedOnWrite) {
  write_file(store(),
             R"([{"name":"a","protocol":"sftp","host":"h","port":22,"username":"u","password":"pw","comment":"c"}])");
  auto v = sites::read();
  ASSERT_EQ(v.size(), 1u);
  put_sites(v);
  const std::string text = read_file(store());
  // The quote in front matters: the key "save_password" also ends in password and is expected in
  // the file.
  EXPECT_EQ(text.find("\"password\""), std::string::npos);
  EXPECT_EQ(text.find("comment"), std::string::npos);
}

TEST(SiteFile, ExactBytes) {
  put_sites({});
  EXPECT_EQ(read_file(store()), "[]");

  Site s = site("a/\"q\"\\ é");
  s.host = std::string("t\tn\nr\rb\bf\f\x01\x1f\x7f");
  s.port = 65535;
  s.jump_port = 22;
  s.use_jump = true;
  s.save_password = true;
  s.color = "red";
  put_sites({s, site("b")});
  // Key order, two-space steps and the missing final line feed are part of the format, so a
  // reordered field fails here.
  const std::string expected =
      "[\n  {\n"
      "    \"name\": \"a/\\\"q\\\"\\\\ é\",\n"
      "    \"protocol\": \"sftp\",\n"
      "    \"host\": \"t\\tn\\nr\\rb\\bf\\f\\u0001\\u001f\x7f\",\n"
      "    \"port\": 65535,\n"
      "    \"username\": \"u\",\n"
      "    \"auth_mode\": \"\",\n"
      "    \"key_path\": \"\",\n"
      "    \"bucket\": \"\",\n"
      "    \"region\": \"\",\n"
      "    \"path\": \"\",\n"
      "    \"use_jump\": true,\n"
      "    \"jump_host\": \"\",\n"
      "    \"jump_port\": 22,\n"
      "    \"jump_user\": \"\",\n"
      "    \"jump_auth_mode\": \"\",\n"
      "    \"jump_key_path\": \"\",\n"
      "    \"save_password\": true,\n"
      "    \"color\": \"red\"\n"
      "  },\n  {\n"
      "    \"name\": \"b\",\n"
      "    \"protocol\": \"sftp\",\n"
      "    \"host\": \"h\",\n"
      "    \"port\": 22,\n"
      "    \"username\": \"u\",\n"
      "    \"auth_mode\": \"\",\n"
      "    \"key_path\": \"\",\n"
      "    \"bucket\": \"\",\n"
      "    \"region\": \"\",\n"
      "    \"path\": \"\",\n"
      "    \"use_jump\": false,\n"
      "    \"jump_host\": \"\",\n"
      "    \"jump_port\": 0,\n"
      "    \"jump_user\": \"\",\n"
      "    \"jump_auth_mode\": \"\",\n"
      "    \"jump_key_path\": \"\",\n"
      "    \"save_password\": false,\n"
      "    \"color\": \"\"\n"
      "  }\n]";
  EXPECT_EQ(read_file(store()), expected);
  // And back again, unchanged and in order.
  const auto back = sites::read();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], s);
  EXPECT_EQ(back[1], site("b"));
}

TEST(SiteFile, OneSiteIs22Lines) {
  put_sites({site("x")});
  const std::string text = read_file(store());
  // Two brackets, two braces and 18 keys make 22 lines, with 21 line feeds between them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
  EXPECT_NE(text.back(), '\n');
}

TEST(SiteFile, NoHomeDirectory) {
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  EXPECT_FALSE(sites::sites_path());
  // Reading treats a missing home as no sites; writing must report it, or the change would be lost
  // unnoticed.
  EXPECT_TRUE(sites::read().empty());
  EXPECT_EQ(sites::write({site("a")}).failure(), "cannot locate config directory");
  EXPECT_EQ(sites::save_site(site("a")).failure(), "cannot locate config directory");
}

TEST(SiteFile, UserProfileWhenNoHome) {
  const fs::path home = varnel_test::test_home();
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", home.c_str(), 1);
  EXPECT_EQ(sites::sites_path(), home / ".config/varnel/sites-app.json");
}

TEST(SiteFile, WriteFailureGivesSystemText) {
  // A file where the folder should be.
  write_file(varnel_test::test_home() / ".config", "x");
  // The folder can't be made below a plain file, so even an empty list fails to save.
  EXPECT_EQ(sites::write({}).failure(), "Not a directory (os error 20)");
}

TEST(SiteOrder, Table) {
  // Names are compared in lower case by character code, and ties keep their input order: "A", "a"
  // stay as they were given and so do "a", "A". "Ab" is a prefix of "abc" once lowered, so it
  // comes first. Accented letters follow z, with ä (0xE4) before é (0xE9). A capital sigma at the
  // end of a word has to become ς: as σ (0x3C3) it would sort after ς (0x3C2) and put "σας" before
  // "ΣΑΣ".
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"b", "A", "a"}, {"A", "a", "b"}},
      {{"a", "A"}, {"a", "A"}},
      {{"abc", "Ab"}, {"Ab", "abc"}},
      {{"Zeta", "Émile", "eve", "Ärger", "zulu"}, {"eve", "Zeta", "zulu", "Ärger", "Émile"}},
      {{"ΣΑΣ", "σας", "Ωmega", "alpha"}, {"alpha", "ΣΑΣ", "σας", "Ωmega"}},
  };
  for (const auto& [in, out] : cases) {
    std::vector<Site> v;
    for (const auto& n : in) v.push_back(site(n));
    sites::sort_sites(v);
    EXPECT_EQ(names(v), out);
  }
}

TEST(SiteCommands, SaveReplacesOrAppendsAndSorts) {
  Site a = site("a");
  a.color = "red";
  put_sites({site("c"), a, a});
  Site b = site("B");
  ASSERT_TRUE(sites::save_site(b).is_ok());
  // Both sites named "a" stay, as write makes no test for duplicates, and "B" sorts between them
  // and "c".
  EXPECT_EQ(names(sites::read()), (std::vector<std::string>{"a", "a", "B", "c"}));
  Site a2 = site("a");
  a2.host = "other";
  ASSERT_TRUE(sites::save_site(a2).is_ok());
  const auto v = sites::read();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], a2);  // colour replaced too
  EXPECT_EQ(v[1], a);   // only the first of two
  // No name test in save_site.
  ASSERT_TRUE(sites::save_site(site("x//y")).is_ok());
  EXPECT_EQ(sites::read().back().name, "x//y");
}

TEST(SiteCommands, DeleteKeepsOrderAndRemovesAll) {
  put_sites({site("z"), site("a"), site("z"), site("b")});
  ASSERT_TRUE(sites::delete_site("nope").is_ok());
  // An unknown name is no error, and the list isn't sorted: "z" is still in front.
  EXPECT_EQ(names(sites::read()), (std::vector<std::string>{"z", "a", "z", "b"}));
  ASSERT_TRUE(sites::delete_site("z").is_ok());
  // Every site of that name goes, not just the first.
  EXPECT_EQ(names(sites::read()), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(sites::delete_all_sites().is_ok());
  EXPECT_EQ(read_file(store()), "[]");
}

TEST(SiteCommands, DeleteAllCreatesFile) {
  // There is no file or folder yet; the empty list is written all the same.
  ASSERT_TRUE(sites::delete_all_sites().is_ok());
  EXPECT_EQ(read_file(store()), "[]");
}

TEST(SiteCommands, ListAnswersAll18Keys) {
  put_sites({site("b"), site("a")});
  const auto a = sites::list_sites_command();
  ASSERT_TRUE(a.is_ok());
  ASSERT_EQ(a.value().size(), 2u);
  EXPECT_EQ(a.value()[0]["name"], "b");
  EXPECT_EQ(a.value()[0].size(), 18u);
  EXPECT_EQ(a.value()[0]["jump_port"], 0);
}

TEST(SiteCommands, RenameRefusals) {
  put_sites({site("a"), site("b"), site("x")});
  const std::string before = read_file(store());
  using R = std::vector<sites::Rename>;
  // Blank names count as invalid, also with the wide space U+3000, and so do names with an empty
  // part around a slash. The pair a→n is good, yet the unknown "q" refuses its whole batch. Two
  // pairs may not share the target "c", and "x" is taken by a site that keeps its name.
  const std::vector<std::pair<R, std::string>> cases = {
      {{{"a", "   "}}, "\u201C   \u201D isn't a valid site name"},
      {{{"a", "/x"}}, "\u201C/x\u201D isn't a valid site name"},
      {{{"a", "x/"}}, "\u201Cx/\u201D isn't a valid site name"},
      {{{"a", "x//y"}}, "\u201Cx//y\u201D isn't a valid site name"},
      {{{"a", "\u3000"}}, "\u201C\u3000\u201D isn't a valid site name"},
      {{{"a", "n"}, {"q", "m"}}, "There is no site \u201Cq\u201D"},
      {{{"a", "c"}, {"b", "c"}}, "A site named \u201Cc\u201D already exists"},
      {{{"a", "x"}}, "A site named \u201Cx\u201D already exists"},
  };
  for (const auto& [batch, text] : cases) {
    EXPECT_EQ(sites::rename_sites(batch).failure(), text);
    // Comparing bytes shows that no pair of a refused batch was applied.
    EXPECT_EQ(read_file(store()), before);
  }
}

TEST(SiteCommands, RenameBatches) {
  put_sites({site("b"), site("a")});
  // A pair that renames to itself is dropped: the list is still sorted and written.
  ASSERT_TRUE(sites::rename_sites({{"a", "a"}}).is_ok());
  EXPECT_EQ(names(sites::read()), (std::vector<std::string>{"a", "b"}));
  // Swap.
  Site a = site("a"), b = site("b");
  a.host = "ha";
  b.host = "hb";
  put_sites({a, b});
  ASSERT_TRUE(sites::rename_sites({{"a", "b"}, {"b", "a"}}).is_ok());
  auto v = sites::read();
  ASSERT_EQ(v.size(), 2u);
  // The hosts tell the records apart: the one now called "a" is the old "b".
  EXPECT_EQ(v[0].name, "a");
  EXPECT_EQ(v[0].host, "hb");
  EXPECT_EQ(v[1].host, "ha");
  // Chain, and a second pair for the same old name has no effect; x/y is valid.
  put_sites({a, b});
  // Old names mean those from before the batch, so the record renamed a→b isn't carried on to
  // "x/y" by the next pair.
  ASSERT_TRUE(sites::rename_sites({{"a", "b"}, {"b", "x/y"}, {"a", "z"}}).is_ok());
  v = sites::read();
  ASSERT_EQ(names(v), (std::vector<std::string>{"b", "x/y"}));
  EXPECT_EQ(v[0].host, "ha");
  EXPECT_EQ(v[1].host, "hb");
}

TEST(SiteCommands, Duplicate) {
  Site a = site("a");
  a.color = "blue";
  put_sites({a});
  EXPECT_EQ(sites::duplicate_site("a", "a").failure(), "A site named \u201Ca\u201D already exists");
  EXPECT_EQ(sites::duplicate_site("q", "r").failure(), "There is no site \u201Cq\u201D");
  ASSERT_TRUE(sites::duplicate_site("a", "").is_ok());
  // Unlike rename, duplicate doesn't test the form of the new name: the empty one and "x//y" both
  // pass.
  ASSERT_TRUE(sites::duplicate_site("a", "x//y").is_ok());
  const auto v = sites::read();
  ASSERT_EQ(names(v), (std::vector<std::string>{"", "a", "x//y"}));
  EXPECT_EQ(v[2].color, "blue");
}

TEST(SiteCommands, UpsertImportKeepsColour) {
  Site old = site("a");
  old.color = "green";
  std::vector<Site> v = {site("z"), old};
  Site in = site("a");
  in.host = "new";
  // The host and the flag come from the import, but the stored colour stays "green".
  in.color = "ignored";
  in.save_password = true;
  sites::upsert_import(v, in);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].host, "new");
  EXPECT_EQ(v[1].color, "green");
  EXPECT_TRUE(v[1].save_password);
  sites::upsert_import(v, site("n"));
  // A new name is appended and nothing is sorted here, so "z" stays first.
  EXPECT_EQ(names(v), (std::vector<std::string>{"z", "a", "n"}));
}

TEST(SiteCommands, UnreadableFileIsKeptAside) {
  // The trailing comma makes the file unreadable although it holds a site; writing over it would
  // lose that site.
  const std::string broken = std::string("[") + kMinimal + ",]";
  write_file(store(), broken);
  EXPECT_TRUE(sites::read().empty());
  ASSERT_TRUE(sites::save_site(site("n")).is_ok());
  EXPECT_EQ(names(sites::read()), (std::vector<std::string>{"n"}));
  EXPECT_EQ(read_file(fs::path(store().string() + ".unreadable")), broken);
  // A second faulty file gets a name of its own.
  write_file(store(), "junk");
  ASSERT_TRUE(sites::delete_all_sites().is_ok());
  EXPECT_EQ(read_file(fs::path(store().string() + ".unreadable")), broken);
  // The number keeps the first saved copy from being overwritten.
  EXPECT_EQ(read_file(fs::path(store().string() + ".unreadable-2")), "junk");
  // A refused change keeps the faulty file where it is.
  write_file(store(), "junk2");
  // The refusal comes before any write, so nothing is moved aside.
  EXPECT_EQ(sites::duplicate_site("a", "b").failure(), "There is no site \u201Ca\u201D");
  EXPECT_EQ(read_file(store()), "junk2");
}

TEST(SiteCommands, WritesLeaveNoTemporaryFiles) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sites::save_site(site(std::to_string(i))).is_ok());
  std::size_t n = 0;
  // The comparison adds 1 for each entry with another name, so a leftover is counted whatever it
  // is called.
  for (const auto& e : fs::directory_iterator(store().parent_path())) n += e.path().filename() != "sites-app.json";
  EXPECT_EQ(n, 0u);
}

TEST(SiteDecode, CommandMessages) {
  // The command channel puts the argument and command names in front of these texts.
  EXPECT_EQ(
      sites::decode(nlohmann::json::parse(R"({"protocol":"sftp","host":"h","port":22,"username":"u"})")).failure(),
      "missing field `name`");
  EXPECT_EQ(sites::decode(nlohmann::json("x")).failure(), "invalid type: string, expected struct Site");
  EXPECT_EQ(
      sites::decode(nlohmann::json::parse(R"({"name":"a","protocol":"sftp","host":"h","port":"22","username":"u"})"))
          .failure(),
      "invalid type: string, expected u16");
  // An unknown key is skipped, as it is in the file.
  EXPECT_TRUE(sites::decode(
                  nlohmann::json::parse(R"({"name":"a","protocol":"sftp","host":"h","port":22,"username":"u","x":1})"))
                  .is_ok());
}

}  // namespace
