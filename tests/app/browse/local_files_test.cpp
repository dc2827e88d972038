// Local file commands, local previews and checksums, the known-hosts list, the terminal and reveal
// commands with stand-in programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "browse/checksum.hpp"
#include "browse/file_commands.hpp"
#include "browse/home.hpp"
#include "browse/name_order.hpp"
#include "browse/preview_files.hpp"
#include "support/harness.hpp"

namespace {

using namespace varnel_test;
using namespace varnel_app;
using nlohmann::json;

// Gives JSON null for a missing name, so a test can tell absence with is_null.
json by_name(const json& list, const std::string& name) {
  for (const auto& e : list)
    if (e["name"] == name) return e;
  return nullptr;
}

TEST(LocalFiles, ParentAndHomeRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A trailing slash does not count as a level, so "/a/b/" gives "/a". The root and names without
  // a slash have no parent and come back unchanged.
  for (const Case& c : std::vector<Case>{
           {"/", "/"}, {"", ""}, {"a", "a"}, {"/a", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a"}, {"a/b", "a"}, {"//", "//"}})
    EXPECT_EQ(parent_local(c.in), c.out) << c.in;

  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(home_local(), "/home/u");
  // Expansion needs a leading "~/": a lone "~", a "~name" and a "~" further inside the path stay
  // as they are.
  EXPECT_EQ(expand_home("~"), "~");
  EXPECT_EQ(expand_home("~/"), "/home/u/");
  EXPECT_EQ(expand_home("~/k/id"), "/home/u/k/id");
  EXPECT_EQ(expand_home("/x/~/y"), "/x/~/y");
  EXPECT_EQ(expand_home("~name/x"), "~name/x");
  ::setenv("HOME", "", 1);
  // An empty HOME still counts as set and gives an empty home, without falling back to another
  // variable.
  EXPECT_EQ(home_local(), "");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/w", 1);
  // With HOME unset, USERPROFILE is next, and the root is the last resort.
  EXPECT_EQ(home_local(), "/w");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(home_local(), "/");
}

TEST(LocalFiles, ListChangeAndSize) {
  TempDir t;
  const std::string d = t.path().string();
  // An empty folder gives an empty array, not null.
  EXPECT_EQ(list_local(d).value(), json::array());
  write_file(t / "f", "12345");
  fs::create_directory(t / "sub");
  write_file(t / "sub" / "g", "123");
  fs::create_directory_symlink(t / "sub", t / "to-sub");
  fs::create_symlink(t / "gone", t / "broken");
  write_file(t / "bad\xff", "");
  write_file(t / "old", "");
  struct utimbuf times {
    - 86400, -86400
  };
  // Dated one day before 1970, so its time is negative; the listing must then give null for mtime.
  ASSERT_EQ(::utime((t / "old").c_str(), &times), 0);

  Answer listed = list_local(d);
  ASSERT_TRUE(listed.is_ok());
  // The entries are f, sub, to-sub, broken, the name with the byte 0xFF, and old. The file g lies
  // one level down and is not listed.
  EXPECT_EQ(listed.value().size(), 6u);
  const json f = by_name(listed.value(), "f");
  // The fields are name, is_dir, is_symlink, size and mtime; a new one has to be counted here.
  EXPECT_EQ(f.size(), 5u);
  EXPECT_EQ(f["is_dir"], false);
  EXPECT_EQ(f["is_symlink"], false);
  EXPECT_EQ(f["size"], 5);
  EXPECT_TRUE(f["mtime"].is_number_integer());
  // The listing describes the link itself, so a link to a folder is not a folder here.
  // local_is_dir below follows the link and answers true for the same path.
  EXPECT_EQ(by_name(listed.value(), "to-sub")["is_dir"], false);
  EXPECT_EQ(by_name(listed.value(), "to-sub")["is_symlink"], true);
  EXPECT_EQ(by_name(listed.value(), "broken")["is_symlink"], true);
  EXPECT_FALSE(by_name(listed.value(), "bad\xff").is_null());  // the bytes, for the page to send back
  EXPECT_TRUE(by_name(listed.value(), "old")["mtime"].is_null());
  EXPECT_TRUE(local_is_dir(d + "/to-sub"));
  // Following a dangling link finds nothing, which is answered as false, not as an error.
  EXPECT_FALSE(local_is_dir(d + "/broken"));
  EXPECT_FALSE(local_is_dir(d + "/f"));

  EXPECT_EQ(list_local(d + "/f").failure(), "Not a directory (os error 20)");
  EXPECT_EQ(list_local(d + "/nope").failure(), "No such file or directory (os error 2)");

  // Sizes: files 5 + 3, the link texts count their own length, the link to the folder is not entered.
  const std::uint64_t links = (t / "sub").string().size() + (t / "gone").string().size();
  // The two other files are empty and add nothing. Following to-sub would count g twice and give 3
  // bytes too many.
  EXPECT_EQ(local_dir_size::command(d).value(), 5u + 3u + links);
  // A file and a missing path get the same message, unlike list_local, which passes on the
  // system's error.
  EXPECT_EQ(local_dir_size::command(d + "/f").failure(), d + "/f is not a directory");
  EXPECT_EQ(local_dir_size::command(d + "/nope").failure(), d + "/nope is not a directory");

  // Missing parents are made on the way. A folder that already exists is a success, a file of that
  // name is not.
  EXPECT_TRUE(local_mkdir(d + "/a/b/c").is_ok());
  EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
  EXPECT_TRUE(local_mkdir(d + "/a").is_ok());
  EXPECT_EQ(local_mkdir(d + "/f").failure(), "File exists (os error 17)");

  EXPECT_TRUE(local_rename(d + "/f", d + "/a/f2").is_ok());
  EXPECT_EQ(read_file(t / "a/f2"), "12345");
  EXPECT_EQ(local_rename(d + "/nope", d + "/x").failure(), "No such file or directory (os error 2)");
  // A name another program took since the pane was listed, a file, a folder or a dangling link,
  // is never replaced.
  write_file(t / "a/g", "mine");
  write_file(t / "a/taken", "theirs");
  fs::create_directory(t / "a/taken-dir");
  fs::create_symlink("nowhere", t / "a/taken-link");
  for (const char* to : {"/a/taken", "/a/taken-dir", "/a/taken-link"}) {
    // The dangling link is the hard case: a test that follows links would find nothing there and
    // let the rename replace it.
    EXPECT_EQ(local_rename(d + "/a/g", d + to).failure(), d + to + " already exists") << to;
    // The source must survive a refused rename as well.
    EXPECT_EQ(read_file(t / "a/g"), "mine");
  }
  EXPECT_EQ(read_file(t / "a/taken"), "theirs");
  EXPECT_TRUE(fs::is_symlink(t / "a/taken-link"));
  fs::remove(t / "a/g");
  fs::remove(t / "a/taken");
  fs::remove(t / "a/taken-dir");
  fs::remove(t / "a/taken-link");

  // The second argument says whether the caller takes the path for a folder. When that does not
  // match what is on disk, the delete is refused in both directions and nothing goes.
  EXPECT_EQ(local_delete(d + "/a/f2", true).failure(), "Not a directory (os error 20)");
  EXPECT_EQ(local_delete(d + "/a", false).failure(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(t / "a/f2"));
  // A link given as a folder goes alone; what it points to stays.
  EXPECT_TRUE(local_delete(d + "/to-sub", true).is_ok());
  // Had the delete followed the link, g would be gone.
  EXPECT_TRUE(fs::exists(t / "sub/g"));
  fs::create_directory_symlink(t / "sub", t / "a" / "inner-link");
  // The same rule inside a recursive delete: inner-link is removed as a link and the folder behind
  // it is not entered.
  EXPECT_TRUE(local_delete(d + "/a", true).is_ok());
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_TRUE(fs::exists(t / "sub/g"));
  EXPECT_TRUE(local_delete(d + "/broken", false).is_ok());
}

// The listing arrives in nearly the order the pane shows: case-blind, digit runs by value, so the
// page puts it in its own order with about one comparison per name.
TEST(LocalFiles, ListingComesInNameOrder) {
  TempDir t;
  // Written in mixed order, so a sorted answer cannot come from the order of creation.
  for (const char* name : {"s10", "B", "s2", "a", "s02", "s1b", "_x", "A", "\xc3\xa9t\xc3\xa9"})
    write_file(t / name, "");
  const Answer listed = list_local(t.path().string());
  ASSERT_TRUE(listed.is_ok());
  std::vector<std::string> names;
  for (const auto& e : listed.value()) names.push_back(e["name"]);
  // "_x" comes first because the underscore (0x5F) lies before the lower-case letters (0x61 and
  // up) that names are compared by. s02 and s2 are equal in value, so their bytes decide. The
  // accented name starts with byte 0xC3 and ends the list.
  EXPECT_EQ(names, (std::vector<std::string>{"_x", "A", "a", "B", "s1b", "s02", "s2", "s10", "\xc3\xa9t\xc3\xa9"}));
}

// A folder large enough to be looked up by several threads comes back whole, each entry with its own size.
TEST(LocalFiles, ALargeFolderIsListedWhole) {
  TempDir t;
  const int n = 5000;
  // Sizes run from 0 to 6 and differ between neighbours, so a size attached to the wrong entry
  // shows: f10 must have 3 bytes, f11 must have 4.
  for (int i = 0; i < n; ++i) write_file(t / ("f" + std::to_string(i)), std::string(i % 7, 'x'));
  const Answer listed = list_local(t.path().string());
  ASSERT_TRUE(listed.is_ok());
  ASSERT_EQ(listed.value().size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The index equals the number in the name because digit runs sort by value: f2 before f10.
    // Plain byte order would put f10 first.
    const auto& e = listed.value()[static_cast<std::size_t>(i)];
    ASSERT_EQ(e["name"], "f" + std::to_string(i));
    ASSERT_EQ(e["size"], i % 7) << i;
  }
}

TEST(NameOrder, DigitRunsByValueCaseBlindThenBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  // In the last two pairs the digit runs are equal in value, so the rest decides: "007" ends
  // before "7a" does, and b precedes c although "a01c" has the smaller bytes. The pair x, x makes
  // sure that a key is not less than itself.
  for (const Case& c : std::vector<Case>{{"s2", "s10", true},
                                         {"s10", "s2", false},
                                         {"file9.txt", "file10.txt", true},
                                         {"B", "a", false},
                                         {"a", "B", true},
                                         {"A", "a", true},  // equal but for case: the bytes decide
                                         {"s02", "s2", true},
                                         {"s2", "s02", false},
                                         {"ab", "abc", true},
                                         {"abc", "ab", false},
                                         {"x", "x", false},
                                         {"007", "7a", true},
                                         {"a1b", "a01c", true}})
    EXPECT_EQ(name_order::key(c.a) < name_order::key(c.b), c.before) << c.a << " / " << c.b;
}

TEST(LocalFiles, PreviewLimitsAndChecksums) {
  TempDir t;
  // Exactly 1 MiB, the largest text that is still shown; its neighbour is one byte over.
  write_file(t / "text", std::string(1048576, 'a'));
  write_file(t / "text+1", std::string(1048577, 'a'));
  write_file(t / "bin", "\xff\xd8\xff");
  write_file(t / "empty", "");
  EXPECT_EQ(local_read_text((t / "text").string()).value().get<std::string>().size(), 1048576u);
  EXPECT_EQ(local_read_text((t / "text+1").string()).failure(), "file too large to view (>1 MiB)");
  // The byte 0xFF cannot occur in UTF-8, so the text view refuses what the image view below
  // accepts.
  EXPECT_EQ(local_read_text((t / "bin").string()).failure(), "stream did not contain valid UTF-8");
  EXPECT_EQ(local_read_text((t / "nope").string()).failure(), "No such file or directory (os error 2)");
  EXPECT_EQ(local_read_text((t / "empty").string()).value(), "");
  // Three bytes make four Base64 characters, without padding.
  EXPECT_EQ(local_read_image((t / "bin").string()).value(), "/9j/");
  EXPECT_EQ(local_read_image((t / "empty").string()).value(), "");
  // Grown with zero bytes to exactly 25 MiB, the largest image allowed.
  fs::resize_file(t / "text", 26214400);
  // 26214400 is 3 times 8738133 plus 1. The whole groups give 34952532 characters, and the single
  // byte left over adds a padded group of 4.
  EXPECT_EQ(local_read_image((t / "text").string()).value().get<std::string>().size(), 26214400u / 3 * 4 + 4);
  fs::resize_file(t / "text", 26214401);
  EXPECT_EQ(local_read_image((t / "text").string()).failure(), "image too large to view (>25 MiB)");
  // Two bytes leave one padding sign; the 25 MiB case above covers one byte left over, the
  // three-byte image none.
  EXPECT_EQ(extras::base64("ab"), "YWI=");

  // The SHA-256 of no input at all. Comparing the dump pins the whole answer, field names
  // included.
  EXPECT_EQ(checksum::local_checksum((t / "empty").string()).value().dump(),
            R"({"hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","method":"local"})");
  write_file(t / "big", random_bytes(700000, 3));
  // Compared with a hash that the harness takes of the same file.
  EXPECT_EQ(checksum::local_checksum((t / "big").string()).value()["hash"], sha256_file(t / "big"));
  EXPECT_EQ(checksum::local_checksum(t.path().string()).failure(), "Is a directory (os error 21)");
  EXPECT_EQ(checksum::local_checksum((t / "nope").string()).failure(), "No such file or directory (os error 2)");
}

TEST(LocalFiles, KnownHostsListedAndForgotten) {
  ::setenv("HOME", test_home().c_str(), 1);
  const fs::path file = test_home() / ".config/varnel/known_hosts";
  // A missing file is an empty list, and removing from it counts zero lines; neither is a failure.
  EXPECT_EQ(known_hosts_list(), nlohmann::ordered_json::array());
  EXPECT_EQ(known_hosts_remove("a").value(), 0);
  fs::create_directories(file.parent_path());
  write_file(file,
             "a ssh-ed25519 AAAA added by varnel\n# comment\n\nonlyhost\n[a]:2222 ssh-rsa BBBB\n"
             "b ecdsa-sha2-nistp256 CCCC\na ssh-rsa DDDD\n");
  // Comments, blank lines and lines with a single word are left out, and text after the key is
  // ignored. The host a has two keys and is listed twice, in file order.
  EXPECT_EQ(known_hosts_list().dump(),
            R"([{"host":"a","key_type":"ssh-ed25519"},{"host":"[a]:2222","key_type":"ssh-rsa"},)"
            R"({"host":"b","key_type":"ecdsa-sha2-nistp256"},{"host":"a","key_type":"ssh-rsa"}])");
  // Host names are matched with their case, so "A" removes nothing.
  EXPECT_EQ(known_hosts_remove("A").value(), 0);
  // Both lines of the host go in one call, and the answer counts lines.
  EXPECT_EQ(known_hosts_remove("a").value(), 2);
  // Lines that the listing skips are kept when the file is rewritten, byte for byte and in order.
  EXPECT_EQ(read_file(file), "# comment\n\nonlyhost\n[a]:2222 ssh-rsa BBBB\nb ecdsa-sha2-nistp256 CCCC\n");
  // Not valid UTF-8: the list comes back empty instead of failing.
  write_file(file, "\xff\xfe bad\n");
  EXPECT_EQ(known_hosts_list(), nlohmann::ordered_json::array());
}

// A stand-in program that writes its arguments, one a line, to a file.
fs::path recorder(const TempDir& bin, const std::string& name, const fs::path& out) {
  const fs::path p = bin / name;
  // The arguments go to a .tmp file that is then renamed, so wait_for, which looks for the final
  // name, never reads a half-written record. One argument a line shows where each one ends.
  write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + ".tmp' && mv '" +
                    out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string wait_for(const fs::path& p) {
  // Gives up after 200 naps of 25 ms, about 5 s. The program under test is started without being
  // waited for, so its record may come late.
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return fs::exists(p) ? read_file(p) : std::string("(nothing)");
}

TEST(LocalFiles, TerminalGetsSshWithSeparateOperands) {
  TempDir bin;
  const fs::path out = bin / "args";
  recorder(bin, "x-terminal-emulator", out);
  ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  // Starts like an ssh option and holds a space, quotes, a semicolon and a backslash, so splitting
  // or shell handling anywhere on the way would change the record.
  const std::string user = "-o ProxyCommand=x; it's \"me\" \\";
  EXPECT_TRUE(open_ssh_terminal("host;touch x", 2222, user).is_ok());
  // User and host arrive as one argument, after the "--" that ends ssh's options; otherwise the
  // leading "-o" would be read as one.
  EXPECT_EQ(wait_for(out), "-e\nssh\n-p\n2222\n--\n" + user + "@host;touch x\n");
  // Removed so that the next wait cannot pick up this first record.
  fs::remove(out);
  EXPECT_TRUE(open_ssh_terminal("h", 22, "").is_ok());
  // Without a user there is no "@" before the host.
  EXPECT_EQ(wait_for(out), "-e\nssh\n-p\n22\n--\nh\n");

  ::setenv("PATH", bin.path().string().c_str(), 1);
  fs::remove(bin / "x-terminal-emulator");
  // PATH now names just the emptied folder, so no terminal can be found and the system's error
  // comes back.
  EXPECT_EQ(open_ssh_terminal("h", 22, "").failure(), "No such file or directory (os error 2)");
}

TEST(LocalFiles, RevealFallsBackToTheFolderHandler) {
  // No session bus: the parent folder goes to the default handler of folders, a stand-in here.
  TempDir t;
  const fs::path out = t / "args";
  recorder(t, "folder-opener", out);
  ::setenv("PATH", (t.path().string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (t / "no-bus").string()).c_str(), 1);
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (t / "none").c_str(), 1);
  fs::create_directories(t / "data/applications");
  // Registers the recorder as a program for folders; mimeapps.list below makes it the default. The
  // search paths set above point into the test folder, so handlers installed on the machine are
  // not chosen.
  write_file(t / "data/applications/folder-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Opener\nExec=folder-opener %U\nMimeType=inode/directory;\n");
  fs::create_directories(t / "config");
  write_file(t / "config/mimeapps.list", "[Default Applications]\ninode/directory=folder-opener.desktop\n");
  // The space in the name shows whether the path arrives whole: as it is in a plain path, as %20
  // in a URI.
  fs::create_directories(t / "shown dir");
  write_file(t / "shown dir/f", "");
  EXPECT_TRUE(reveal_path((t / "shown dir/f").string()).is_ok());
  const std::string uri = wait_for(out);
  // The handler gets the folder (as a path or a file URI), never the file itself.
  EXPECT_TRUE(uri == (t / "shown dir").string() + "\n" || uri.find("shown%20dir\n") != std::string::npos) << uri;
}

TEST(LocalFiles, KeyDialogStartFolder) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  fs::create_directories(home / "k");
  // The key file itself need not exist; its folder is enough.
  EXPECT_EQ(key_dialog_start((home / "k/id").string()), (home / "k").string());
  // Neither the named folder nor .ssh exists yet, so the home folder is used.
  EXPECT_EQ(key_dialog_start("~/missing/id"), home.path().string());
  EXPECT_EQ(key_dialog_start(""), home.path().string());
  fs::create_directories(home / ".ssh");
  // The same path again: with .ssh present, that folder is preferred to the home folder.
  EXPECT_EQ(key_dialog_start("~/missing/id"), (home / ".ssh").string());
  // An existing folder still wins over .ssh, here after expanding the "~/".
  EXPECT_EQ(key_dialog_start("~/k/id"), (home / "k").string());
  // A bare file name gives no folder to open, so it is treated like a missing one.
  EXPECT_EQ(key_dialog_start("id_rsa"), (home / ".ssh").string());
}

}  // namespace
