// Odd names go up, are listed, come down, are renamed and removed by their bytes; a name that a
// protocol cannot carry is refused as its capabilities say, and nothing is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conformance/fixture.hpp"
#include "ops/ops.hpp"

using namespace varnel_core;

namespace {

struct Name {
  const char* what;
  std::string name;
  // Whether the target's protocol carries it.
  bool (*carried)(const transport::Capabilities&);
};

bool always(const transport::Capabilities&) { return true; }
bool line_breaks(const transport::Capabilities& c) { return c.line_breaks_in_names; }
bool raw_bytes(const transport::Capabilities& c) { return c.raw_byte_names; }

// The longest name the server holds (255 bytes on a file system): ASCII, and two-byte characters.
std::string longest_ascii(std::size_t bytes) { return std::string(bytes - 4, 'n') + ".txt"; }
std::string longest_utf8(std::size_t bytes) {
  std::string s;
  while (s.size() + 2 <= bytes) s += "\xC3\xBC";
  return s + std::string(bytes - s.size(), 'x');
}

std::vector<Name> odd_names(std::size_t longest) {
  return {
      {"space inside", "with space.txt", always},
      {"non-ASCII", "\xC3\xBCn\xC3\xAF.txt", always},
      {"leading spaces", "  leading.txt", always},
      {"trailing spaces", "trailing.txt  ", always},
      {"tab and control characters", "ctl\t\x01\x1f\x7f.txt", always},
      {"line feed", "line\nfeed", line_breaks},
      {"carriage return", "carriage\rreturn", line_breaks},
      {"longest", longest_ascii(longest), always},
      {"longest in two-byte characters", longest_utf8(longest), always},
      {"not UTF-8", "\xFF\xFE latin.txt", raw_bytes},
  };
}

// `name` with its first character (one to four bytes) replaced by one letter.
std::string renamed(const std::string& name) {
  const auto lead = static_cast<unsigned char>(name[0]);
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return (name[0] == 'r' ? "s" : "r") + name.substr(len);
}

class Names : public varnel_test::TargetTest {
 protected:
  // The name the server keeps for `name`: a server may repair bytes that are not UTF-8.
  std::string kept(const std::string& name) const {
    return target_->stored_name(target_->keeps_byte_names() ? name : ops::lossy_utf8(name));
  }
  // The names in the root, leading spaces and all.
  std::vector<std::string> shown() { return names(root_); }
};

TEST_P(Names, CarriedByTheirBytesOrRefused) {
  varnel_test::write_file(local_ / "src", "content");
  for (const Name& n : odd_names(target_->longest_name())) {
    SCOPED_TRACE(n.what);
    auto up = t_->upload(local_ / "src", at(n.name));
    if (!n.carried(caps_) || (target_->refuses_byte_ff() && n.name.find('\xff') != std::string::npos)) {
      ASSERT_FALSE(up) << "a name the protocol cannot carry went up";
      EXPECT_EQ(up.error().kind, ErrorKind::Protocol) << up.error().display();
      EXPECT_TRUE(shown().empty());
      continue;
    }
    const std::string name = kept(n.name);
    ASSERT_TRUE(up) << up.error().display();
    EXPECT_EQ(shown(), std::vector<std::string>{name});
    EXPECT_EQ(get(name), "content");

    // The renamed name is as odd: its first character changes.
    const std::string other = renamed(name);
    ASSERT_TRUE(t_->rename(at(name), at(other)));
    EXPECT_EQ(shown(), std::vector<std::string>{other});
    ASSERT_TRUE(t_->remove_file(at(other)));

    ASSERT_TRUE(t_->mkdir(at(name)));
    const auto entries = list(root_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, name);
    EXPECT_TRUE(entries[0].is_dir);
    put(name + "/inner", "x");
    EXPECT_EQ(get(name + "/inner"), "x");
    ASSERT_TRUE(ops::remove_dir_all(*t_, at(name)));
    EXPECT_TRUE(shown().empty());
  }
}

}  // namespace

VARNEL_CONFORMANCE_SUITE(Names);
