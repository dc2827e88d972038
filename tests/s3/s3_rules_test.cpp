// Key rules, time stamps, endpoints and the connection set-up (which sends no request).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "s3/s3.hpp"
#include "s3/started_uploads.hpp"
#include "support/harness.hpp"

namespace fs = std::filesystem;

namespace {

using namespace varnel_core;
using s3::imp::endpoint_for;
using s3::imp::parse_rfc3339;
using s3::imp::to_key;
using s3::imp::to_prefix;

// Only leading slashes are stripped for a key; inner and trailing ones stay, since S3 treats
// "docs//" and "docs/" as different names. The prefix is the key with one slash added when it is
// not empty and does not already end in one: "///docs/a.txt" gives the key "docs/a.txt" and the
// prefix "docs/a.txt/". The empty path and "/" both give an empty prefix, which lists the whole
// bucket.
TEST(S3Rules, KeysAndPrefixes) {
  const struct {
    std::string path, key, prefix;
  } cases[] = {
      {"/", "", ""},
      {"", "", ""},
      {"/docs/a.txt", "docs/a.txt", "docs/a.txt/"},
      {"///docs/a.txt", "docs/a.txt", "docs/a.txt/"},
      {"/docs", "docs", "docs/"},
      {"docs/", "docs/", "docs/"},
      {"docs//", "docs//", "docs//"},
      {"/a//b/", "a//b/", "a//b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_key(c.path), c.key) << c.path;
    EXPECT_EQ(to_prefix(c.path), c.prefix) << c.path;
  }
}

// The date and time may be joined by "T", "t" or a space, and a fraction is dropped. An offset is
// subtracted to reach UTC: 05:04:05+02:00 and 22:04:05-05:00 the evening before are both
// 03:04:05Z. Text without a zone, with a dot but no digits, with month 13 or with anything after
// the zone gives no time at all.
TEST(S3Rules, LastModifiedTimes) {
  const struct {
    std::string text;
    std::optional<std::int64_t> secs;
  } cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645},
      {"2024-01-02T03:04:05.123Z", 1704164645},
      {"2024-01-02t03:04:05z", 1704164645},
      {"2024-01-02 03:04:05Z", 1704164645},
      {"2024-01-02T05:04:05+02:00", 1704164645},
      {"2024-01-01T22:04:05-05:00", 1704164645},
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:00:00Z", 951825600},
      {"Tue, 02 Jan 2024 03:04:05 GMT", std::nullopt},
      {"2024-01-02T03:04:05", std::nullopt},
      {"2024-01-02T03:04:05.Z", std::nullopt},
      {"2024-13-02T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.secs) << c.text;
}

// A host that brings its own scheme also brings its own port, so the port field is ignored (1234
// gives way to 9000) and a path such as "/base" is dropped. Without a scheme the port field is
// appended and decides between http and https. An empty host leaves the URL empty and path style
// off, whatever the port.
TEST(S3Rules, Endpoints) {
  const struct {
    std::string host;
    std::uint16_t port;
    std::string url;
    bool path_style;
  } cases[] = {
      {"", 22, "", false},
      {"https://store.example:9000/base", 1234, "https://store.example:9000", true},
      {"http://store.example", 9000, "http://store.example", true},
      {"store.example", 9000, "http://store.example:9000", true},
      // Port 443 without a scheme is TLS.
      {"store.example", 443, "https://store.example:443", true},
  };
  for (const auto& c : cases) {
    Credentials creds;
    creds.host = c.host;
    creds.port = c.port;
    const auto ep = endpoint_for(creds);
    EXPECT_EQ(ep.url, c.url) << c.host;
    EXPECT_EQ(ep.path_style, c.path_style) << c.host;
  }
}

TEST(S3Rules, RegionEndpointsAndAddressing) {
  EXPECT_EQ(s3::client::region_endpoint("us-east-1"), "https://s3.amazonaws.com");
  EXPECT_EQ(s3::client::region_endpoint("eu-west-1"), "https://s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(s3::client::region_endpoint("cn-north-1"), "https://s3.cn-north-1.amazonaws.com.cn");
  // A name outside the table is the endpoint itself.
  EXPECT_EQ(s3::client::region_endpoint("objects.example.net"), "objects.example.net");

  // With no endpoint set, the URL comes from the region, and the bucket goes in front of the host
  // name. In the key a space is escaped but the slash stays a separator.
  s3::client::Config vhost;
  vhost.bucket = "photos";
  vhost.region = "eu-west-1";
  auto b = s3::client::Bucket::create(vhost);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ((*b)->url("a b/c.txt"), "https://photos.s3.eu-west-1.amazonaws.com/a%20b/c.txt");

  // A region that is really a host name has no scheme of its own; the bucket's URL still comes out
  // as https.
  vhost.region = "objects.example.net";
  b = s3::client::Bucket::create(vhost);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->url("k"), "https://photos.objects.example.net/k");

  s3::client::Config path;
  path.bucket = "photos";
  path.region = "us-east-1";
  path.endpoint = "http://127.0.0.1:9000";
  path.path_style = true;
  b = s3::client::Bucket::create(path);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->url("docs/x"), "http://127.0.0.1:9000/photos/docs/x");
  // An empty key addresses the bucket itself, with no slash at the end.
  EXPECT_EQ((*b)->url(""), "http://127.0.0.1:9000/photos");

  path.endpoint = "ftp://127.0.0.1:9000";
  EXPECT_FALSE(s3::client::Bucket::create(path));
}

// Credentials that set-up accepts; each test below spoils one part of them. The host carries its
// scheme and port, so the port field can stay unset.
Credentials s3_creds() {
  Credentials c;
  c.protocol = Protocol::S3;
  c.host = "http://127.0.0.1:9";
  c.username = "AK";
  c.auth = auth::Password{"SK"};
  c.bucket = "b";
  return c;
}

TEST(S3Rules, SetUpFailures) {
  // Two things are wrong here, the missing bucket and the SSH key. The error names the bucket,
  // which pins that it is checked first.
  Credentials c = s3_creds();
  c.bucket.reset();
  c.auth = auth::Key{"/k", std::nullopt};
  auto r = s3::connect(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection failed: S3 requires a bucket name");

  for (Auth a : {Auth{auth::Key{"/k", std::nullopt}}, Auth{auth::Agent{}}}) {
    c = s3_creds();
    c.auth = a;
    r = s3::connect(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "authentication failed: S3 uses access/secret keys, not SSH credentials");
  }

  // The access key travels in a request header, where a line break would end that header and begin
  // another. Set-up refuses it as a credentials error.
  c = s3_creds();
  c.username = "AK\r\nX-Injected: 1";
  r = s3::connect(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);

  c = s3_creds();
  c.host = "gopher://127.0.0.1:9";
  r = s3::connect(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Connection);
}

TEST(S3Rules, SetUpSendsNothingAndDefaultsAreTheInterfaces) {
  // Nothing listens on port 9: set-up still succeeds, and the first listing fails.
  Credentials c = s3_creds();
  auto t = s3::connect(c);
  ASSERT_TRUE(t) << t.error().display();
  c.auth = auth::Anonymous{};
  ASSERT_TRUE(s3::connect(c));

  // The refused connection shows up as a protocol error, not a connection error, because it is met
  // by a request and not by set-up.
  auto l = (*t)->list_dir("/");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::Protocol);

  // Both succeed with no server there, so neither may come to depend on an answer.
  EXPECT_TRUE((*t)->keepalive());
  EXPECT_TRUE((*t)->disconnect());
  const Progress go = [](std::uint64_t, std::uint64_t) { return true; };
  EXPECT_EQ((*t)->set_permissions("/a", 0644).error().display(),
            "not implemented: permissions are not supported on this protocol");
  EXPECT_EQ((*t)->download_resume("/a", "/tmp/x", 0, go).error().display(),
            "not implemented: resume is not supported on this protocol");
  EXPECT_EQ((*t)->upload_resume("/tmp/x", "/a", go).error().display(),
            "not implemented: upload resume is not supported on this protocol");
  EXPECT_EQ((*t)->exec_command("ls").error().display(), "not implemented: exec is not supported on this protocol");
  EXPECT_EQ((*t)->copy_file("/a", "/b").error().display(), "not implemented: copy is not supported on this protocol");
}

// "/" and "//" both reduce to the empty key, which would address the bucket itself. The fixed
// text, with nothing listening at the endpoint, shows that the refusal comes before any request. A
// rename has to check both of its ends.
TEST(S3Rules, TopLevelIsRefusedAsAnObject) {
  auto t = s3::connect(s3_creds());
  ASSERT_TRUE(t);
  const std::string text = "protocol error: the bucket's top level is not an object";
  EXPECT_EQ((*t)->mkdir("/").error().display(), text);
  EXPECT_EQ((*t)->remove_file("/").error().display(), text);
  EXPECT_EQ((*t)->remove_dir("//").error().display(), text);
  EXPECT_EQ((*t)->rename("/", "/x").error().display(), text);
  EXPECT_EQ((*t)->rename("/x", "/").error().display(), text);
  EXPECT_EQ((*t)->download("/", "/tmp/never").error().display(), text);
  EXPECT_EQ((*t)->upload("/etc/hostname", "/").error().display(), text);
}

}  // namespace

namespace {

using varnel_core::s3::client::Object;
using varnel_core::s3::client::Page;

// Keeps the order of the entries, because that order is part of what is tested. The folder flag
// tells apart a file and a folder of the same name.
std::vector<std::pair<std::string, bool>> names(const std::vector<varnel_core::Entry>& es) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : es) out.emplace_back(e.name, e.is_dir);
  return out;
}

TEST(S3Listing, EntriesFromPages) {
  // Each page gives its folder prefixes first, then its objects as key, size and time. "docs/" is
  // the marker of the listed folder itself and yields no entry.
  const std::vector<Page> pages = {
      {{"docs/sub/", "docs//", "docs/x/"}, {{"docs/", 0, "2024-01-02T03:04:05Z"}, {"docs/a.txt", 5, "bad"}}},
      {{"docs/../", "docs/./"},
       {{"docs/x", 3, "2024-01-02T03:04:05.5Z"}, {"docs/..", 1, ""}, {"docs/.", 1, ""}, {"other/y", 2, ""}}},
  };
  // Starts as true so that the call has to clear it; the next test starts from false for the
  // opposite reason.
  bool complete = true;
  const auto es = varnel_core::s3::imp::entries_from_pages("docs/", pages, &complete);
  // "docs//", "docs/../", "docs/./", "docs/.." and "docs/." name nothing a folder can hold.
  EXPECT_FALSE(complete);
  // Page order, folders before files within a page; a file and a folder may share a name.
  const std::vector<std::pair<std::string, bool>> want = {{"sub", true}, {"x", true}, {"a.txt", false}, {"x", false}};
  EXPECT_EQ(names(es), want);
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(es[0].size, 0u);
  EXPECT_FALSE(es[0].mtime);
  EXPECT_EQ(es[2].size, 5u);
  // An unreadable time costs the entry its time only; name and size stay.
  EXPECT_FALSE(es[2].mtime);
  EXPECT_EQ(es[3].mtime, 1704164645);
  EXPECT_FALSE(es[3].is_symlink);
  EXPECT_FALSE(es[3].perms);
  // "other/y" does not start with the prefix and still holds "/": dropped.
}

TEST(S3Listing, TopLevelShowsMarkersAsFolders) {
  const std::vector<Page> pages = {{{"docs/"}, {{"top.txt", 1, ""}}}};
  const std::vector<std::pair<std::string, bool>> want = {{"docs", true}, {"top.txt", false}};
  bool complete = false;
  EXPECT_EQ(names(varnel_core::s3::imp::entries_from_pages("", pages, &complete)), want);
  EXPECT_TRUE(complete);
}

}  // namespace

namespace {

// The record of started multipart uploads names an upload as left behind only once the process
// that started it has ended, and only for its own key; a finished one is dropped, and the file
// goes with the last.
TEST(S3Rules, StartedUploadsAreAbandonedOnlyWhenTheirProcessEnded) {
  // The "uploads" folder is not made here, so noting the first upload has to create it.
  varnel_test::TempDir dir;
  const auto record = dir / "uploads" / "bucket";
  ASSERT_TRUE(s3::note_started(record, "a/key", "mine-live"));
  // The child notes an upload under its own process and ends. It leaves by _exit, as returning
  // would run the remaining tests a second time, and reports through its exit status because a
  // failed expectation in it would not reach the parent. The id holds a line break and a space,
  // which must survive the record unchanged.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(s3::note_started(record, "a/key", "killed\n id") ? 0 : 1);
  int status = 0;
  // An ended child keeps its process id until it is waited for, so this must come before asking
  // for abandoned uploads.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(s3::note_started(record, "a/key-longer", "other-key"));

  // "mine-live" is left out because this process still runs, "other-key" because its key differs.
  // Keys must match whole: neither the longer "a/key-longer" nor the shorter "a/ke" counts as
  // "a/key".
  EXPECT_EQ(s3::abandoned_uploads(record, "a/key"), std::vector<std::string>{"killed\n id"});
  EXPECT_TRUE(s3::abandoned_uploads(record, "a/ke").empty());
  s3::forget_started(record, "a/key", "killed\n id");
  EXPECT_TRUE(s3::abandoned_uploads(record, "a/key").empty());
  s3::forget_started(record, "a/key", "mine-live");
  s3::forget_started(record, "a/key-longer", "other-key");
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
