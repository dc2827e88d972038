// Each operation's failure cases answer their error kind and leave the files as they were; where a
// protocol has no real folders the capabilities say so, and the operation succeeds instead.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conformance/fixture.hpp"

using namespace varnel_core;

namespace {

template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return r.error();
}

class Failures : public varnel_test::TargetTest {
 protected:
  // A folder of its own for one case: d/ holding inner ("x") and the file f ("y").
  std::string prepare(int n) {
    const std::string dir = "case" + std::to_string(n);
    EXPECT_TRUE(t_->mkdir(at(dir)));
    EXPECT_TRUE(t_->mkdir(at(dir + "/d")));
    put(dir + "/d/inner", "x");
    put(dir + "/f", "y");
    return at(dir);
  }

  // The case folder is unchanged: the folder, its file and the file.
  void expect_untouched(const std::string& dir) {
    std::vector<std::string> shown;
    for (const auto& e : list(dir)) shown.push_back(e.name + (e.is_dir ? "/" : ""));
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"d/", "f"}));
    const std::string rel = dir.substr(root_.size() + 1);
    EXPECT_EQ(get(rel + "/f"), "y");
    EXPECT_EQ(get(rel + "/d/inner"), "x");
  }
};

struct Case {
  const char* what;
  // Runs the operation on the case folder `dir`.
  std::function<Status(Transport&, const std::string& dir, const varnel_test::TempDir& local)> op;
  // The answer with real folders and on an object store; nothing means success.
  std::optional<ErrorKind> real;
  std::optional<ErrorKind> object;
  // Whether the case folder must be as it was afterwards.
  bool untouched = true;
};

const std::vector<Case>& cases() {
  using L = const varnel_test::TempDir&;
  static const std::vector<Case> all = {
      {"download a missing file",
       [](Transport& t, const std::string& d, L l) { return status_of(t.download(d + "/missing", l / "kept")); },
       ErrorKind::Protocol, ErrorKind::Protocol},
      {"download into a missing local folder",
       [](Transport& t, const std::string& d, L l) { return status_of(t.download(d + "/f", l / "no/such/x")); },
       ErrorKind::Io, ErrorKind::Io},
      {"upload a missing local file",
       [](Transport& t, const std::string& d, L l) { return status_of(t.upload(l / "no-such-file", d + "/new")); },
       ErrorKind::Io, ErrorKind::Io},
      {"upload into a missing folder",
       [](Transport& t, const std::string& d, L l) { return status_of(t.upload(l / "kept", d + "/none/new")); },
       ErrorKind::Protocol, std::nullopt, false},
      {"remove a missing file", [](Transport& t, const std::string& d, L) { return t.remove_file(d + "/missing"); },
       ErrorKind::Protocol, std::nullopt},
      {"remove a folder as a file", [](Transport& t, const std::string& d, L) { return t.remove_file(d + "/d"); },
       ErrorKind::Protocol, std::nullopt},
      {"remove a missing folder", [](Transport& t, const std::string& d, L) { return t.remove_dir(d + "/missing"); },
       ErrorKind::Protocol, std::nullopt},
      {"remove a folder that is not empty",
       [](Transport& t, const std::string& d, L) { return t.remove_dir(d + "/d"); }, ErrorKind::Protocol, std::nullopt},
      {"remove a file as a folder", [](Transport& t, const std::string& d, L) { return t.remove_dir(d + "/f"); },
       ErrorKind::Protocol, std::nullopt},
      {"create an existing folder", [](Transport& t, const std::string& d, L) { return t.mkdir(d + "/d"); },
       ErrorKind::Protocol, std::nullopt},
      {"create a folder without its parent",
       [](Transport& t, const std::string& d, L) { return t.mkdir(d + "/none/child"); }, ErrorKind::Protocol,
       std::nullopt, false},
      {"rename a missing path",
       [](Transport& t, const std::string& d, L) { return t.rename(d + "/missing", d + "/g"); }, ErrorKind::Protocol,
       ErrorKind::Protocol},
      {"rename into a missing folder",
       [](Transport& t, const std::string& d, L) { return t.rename(d + "/f", d + "/none/f"); }, ErrorKind::Protocol,
       std::nullopt, false},
  };
  return all;
}

TEST_P(Failures, AnswerTheirKindAndKeepTheFiles) {
  varnel_test::write_file(local_ / "kept", "local");
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    SCOPED_TRACE(c.what);
    const std::string dir = prepare(static_cast<int>(i));
    const Status st = c.op(*t_, dir, local_);
    const auto want = caps_.real_folders ? c.real : c.object;
    if (want) {
      ASSERT_FALSE(st) << "succeeded";
      EXPECT_EQ(st.error().kind, *want) << st.error().display();
    } else {
      EXPECT_TRUE(st) << st.error().display();
    }
    if (c.untouched) expect_untouched(dir);
    EXPECT_EQ(varnel_test::read_file(local_ / "kept"), "local");
  }
  // None of the refusals cost the connection.
  EXPECT_TRUE(t_->keepalive());
}

TEST_P(Failures, MissingFolderListsByCapability) {
  auto l = t_->list_dir(at("missing"));
  if (target_->lists_missing_folders_as_empty()) {
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_TRUE(l->empty());
  } else {
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, ErrorKind::Protocol) << l.error().display();
  }
}

// Replacing or refusing is the server's rule; either way nothing is lost or duplicated.
TEST_P(Failures, RenameOntoAnExistingFileReplacesOrRefuses) {
  put("a", "alpha");
  put("b", "beta");
  const Status st = t_->rename(at("a"), at("b"));
  if (st) {
    EXPECT_EQ(names(root_), std::vector<std::string>{"b"});
    EXPECT_EQ(get("b"), "alpha");
  } else {
    EXPECT_EQ(st.error().kind, ErrorKind::Protocol) << st.error().display();
    EXPECT_EQ(names(root_), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(get("a"), "alpha");
    EXPECT_EQ(get("b"), "beta");
  }
}

TEST_P(Failures, OptionalOperationsOnAMissingPath) {
  const Progress go = [](std::uint64_t, std::uint64_t) { return true; };
  const auto expect_kind = [](const Status& st, bool offered) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, offered ? ErrorKind::Protocol : ErrorKind::NotImplemented) << st.error().display();
  };
  expect_kind(t_->set_permissions(at("missing"), 0644), caps_.permissions);
  expect_kind(status_of(t_->download_resume(at("missing"), local_ / "part", 0, go)), caps_.download_resume);
  varnel_test::write_file(local_ / "src", "data");
  expect_kind(status_of(t_->upload_resume(local_ / "src", at("none/missing"), go)), caps_.upload_resume);
  expect_kind(status_of(t_->copy_file(at("missing"), at("copy"))), caps_.copy);
  EXPECT_TRUE(names(root_).empty());
}

// A repeated disconnect is harmless, and the connection every caller holds opens a new one for
// the next operation.
TEST_P(Failures, DisconnectTwiceThenKeepWorking) {
  put("a", "alpha");
  EXPECT_TRUE(t_->disconnect());
  EXPECT_TRUE(t_->disconnect());
  EXPECT_EQ(names(root_), std::vector<std::string>{"a"});
  EXPECT_EQ(get("a"), "alpha");
}

}  // namespace

VARNEL_CONFORMANCE_SUITE(Failures);
