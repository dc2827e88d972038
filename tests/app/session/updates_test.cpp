// Update check and install against a local HTTPS server with a test CA, with packages signed by minisign.
#include "update/updates.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel_test;
using varnel_app::updates::Settings;

// Serves update feeds and packages over HTTPS and runs check_update and install_update against
// them. SetUp makes a CA, a server certificate and two signing keys, starts this Python script and
// lays down an old program. A test then builds and signs a package, writes the feed that points to
// it and passes Settings, comparing the exact refusal text or the installed files. The order is
// fixed: a signature covers the package's bytes, and the feed carries the signature. The server's
// log serves as the request counter, and the work folder is searched for what an install left
// behind.
constexpr const char* kServer = R"(
import http.server, ssl, sys
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)
    def do_GET(self):
        if self.path == '/stall':
            self.send_response(200)
            self.send_header('Content-Length', '1000000')
            self.end_headers()
            self.wfile.write(b'x' * 10)
            self.wfile.flush()
            self.rfile.read(1)  # until the client gives up and closes
            return
        if self.path.startswith('/endless'):
            # A body that never ends; "/endless-announced" also claims 200 MB up front.
            self.send_response(200)
            if self.path == '/endless-announced':
                self.send_header('Content-Length', str(200 * 1024 * 1024))
            self.end_headers()
            chunk = b'{"version": "9.9.9", "notes": "' + b'x' * 65536
            try:
                while True:
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                return
        super().do_GET()
    def log_message(self, fmt, *args):
        sys.stderr.write('REQUEST %s\n' % self.path)
        sys.stderr.flush()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
srv.daemon_threads = True
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)";

// Within single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: a'b becomes 'a'\''b'.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns void because ASSERT needs it. A failure leaves this function only, and the caller goes
// on. The tool's error output is merged in so that the message shows it.
void sh(const std::string& cmd) {
  std::string out;
  ASSERT_EQ(run_shell(cmd + " 2>&1", &out), 0) << cmd << "\n" << out;
}

// -w0 keeps the Base64 on one line, as settings and feed take it as a single string.
std::string base64_file(const fs::path& p) {
  std::string out;
  EXPECT_EQ(run_shell("base64 -w0 " + sh_quote(p.string()), &out), 0);
  return out;
}

class Updates : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the server object below goes before the folder with its
  // files.
  TempDir dir;
  fs::path www = dir / "www";
  fs::path log = dir / "server.log";
  std::uint16_t port = 0;
  Process server;
  std::string pubkey;

  // The certificate names the address in subjectAltName because TLS clients match an IP address
  // there. Certificate, script and port have to exist before the server is spawned.
  void SetUp() override {
    fs::create_directories(www / "updates");
    const std::string d = sh_quote(dir.path().string());
    // A test CA and a server certificate for 127.0.0.1 signed by it.
    sh("cd " + d +
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
       " -days 2 -subj /CN=VarnelTestCA"
       " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr"
       " -subj /CN=127.0.0.1"
       " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
       " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
       " -extfile ext.cnf");
    // "k" is the key the settings accept; "other" signs the package that has to be refused for its
    // key.
    make_key("k");
    make_key("other");
    // The whole .pub file is encoded, comment line included, not just the key inside it.
    pubkey = base64_file(dir / "k.pub");
    write_file(dir / "server.py", kServer);
    port = free_port();
    server = Process::spawn({"/usr/bin/python3", (dir / "server.py").string(), std::to_string(port), www.string(),
                             (dir / "srv.pem").string(), (dir / "srv.key").string()},
                            {}, log);
    // Without the wait the first request could come before the server listens. A fatal failure in
    // SetUp keeps the test body from running.
    ASSERT_TRUE(wait_for_port(port));
    // The folder of the installed program, holding the running version.
    fs::create_directories(dir / "app");
    // expect_old_version_in_place compares against this exact text, so the two have to change
    // together.
    write_file(dir / "app" / "varnel_app", "#!/bin/sh\necho old\n");
    fs::permissions(dir / "app" / "varnel_app", fs::perms::owner_all);
  }

  void make_key(const std::string& name) {
    // -W makes a key without a password, so that signing does not stop for input.
    sh("cd " + sh_quote(dir.path().string()) + " && minisign -G -W -p " + name + ".pub -s " + name + ".key");
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

  // A package whose program writes the path it was started as to $VARNEL_TEST_MARKER.
  fs::path make_package(const std::string& name) {
    // Each package name has its own source folder, so building one does not change another's
    // files.
    const fs::path src = dir / ("src-" + name);
    fs::create_directories(src / "share");
    write_file(src / "varnel_app", "#!/bin/sh\nprintf '%s' \"$0\" > \"$VARNEL_TEST_MARKER\"\n");
    fs::permissions(src / "varnel_app", fs::perms::owner_all);
    write_file(src / "share" / "notes.txt", "new version\n");
    // Packs from inside the folder, so the program lies at the archive's top with no folder around
    // it. Stored under www, the archive is served as "/" plus its name.
    sh("tar -czf " + sh_quote((www / name).string()) + " -C " + sh_quote(src.string()) + " .");
    return www / name;
  }

  // The Base64 of the minisign signature file, with `comment` as its trusted comment.
  std::string sign(const fs::path& file, const std::string& comment, const std::string& key = "k") {
    const fs::path sig = file.string() + ".minisig";
    // Removes an earlier signature of the same file, so the one read below was made by this call.
    fs::remove(sig);
    // The comment goes through the shell's printf, which turns the two characters \t into the tab
    // that separates the fields. A percent sign in it would be read as a format.
    sh("minisign -S -s " + sh_quote((dir / (key + ".key")).string()) + " -m " + sh_quote(file.string()) + " -x " +
       sh_quote(sig.string()) + " -t \"$(printf " + sh_quote(comment) + ")\"");
    return base64_file(sig);
  }

  // platforms is written as given, so a test can leave out the size or offer another system.
  // Without notes the key is missing altogether, which to_json reports as null.
  void write_feed(const std::string& version, const nlohmann::json& platforms, bool with_notes = true) {
    nlohmann::json feed = {{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}, {"platforms", platforms}};
    if (with_notes) feed["notes"] = "Faster listings";
    write_file(www / "updates" / "latest.json", feed.dump());
  }

  // A feed offering `version` with a package signed for it.
  void publish(const std::string& version) {
    const auto pkg = make_package("pkg.tar.gz");
    // The version stands both here, under the signature, and in the feed; an install refuses the
    // package when they differ.
    const auto sig = sign(pkg, "timestamp:1\\tfile:pkg.tar.gz\\tversion:" + version);
    write_feed(version,
               {{"linux-x86_64", {{"url", url("/pkg.tar.gz")}, {"signature", sig}, {"size", fs::file_size(pkg)}}}});
  }

  // A working setup that tests change one field at a time. The default version lies just below the
  // 0.6.0 most tests offer.
  Settings settings(const std::string& current = "0.5.1") const {
    Settings s;
    s.endpoints = {url("/updates/latest.json")};
    s.pubkey = pubkey;
    s.current_version = current;
    s.install_dir = dir / "app";
    s.program = "varnel_app";
    s.ca_file = (dir / "ca.pem").string();
    return s;
  }

  int requests() const {
    // The script logs a request before it sends the headers, so a client that has its answer finds
    // the line already written.
    const std::string text = read_file(log);
    int n = 0;
    // The step moves one character past the match; without it find would return the same place
    // forever.
    for (std::size_t at = 0; (at = text.find("REQUEST ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string install_failure(const Settings& s) {
    auto r = varnel_app::updates::install_update(s);
    // An unexpected success becomes "installed" and the path, so a comparison with a refusal fails
    // with a readable text.
    return r.is_ok() ? "installed " + r->string() : r.error().text;
  }

  void expect_old_version_in_place() {
    EXPECT_EQ(read_file(dir / "app" / "varnel_app"), "#!/bin/sh\necho old\n");
    // An install prepares its files in a folder beside "app"; a refused one must not leave such a
    // folder.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".app.new-"), std::string::npos) << e.path();
  }
};

TEST(VersionOrder, SemanticVersionPrecedence) {
  using varnel_app::updates::compare_versions;
  EXPECT_EQ(compare_versions("0.6.0", "0.5.1"), 1);
  EXPECT_EQ(compare_versions("0.5.1", "0.5.1"), 0);
  // Parts compare as numbers: as text, "10" would sort before "9".
  EXPECT_EQ(compare_versions("0.5.10", "0.5.9"), 1);
  // A pre-release comes before its release.
  EXPECT_EQ(compare_versions("1.0.0-rc.1", "1.0.0"), -1);
  // When all shared parts are equal, the longer pre-release is the newer one.
  EXPECT_EQ(compare_versions("1.0.0-alpha", "1.0.0-alpha.1"), -1);
  EXPECT_EQ(compare_versions("1.0.0-alpha.beta", "1.0.0-beta"), -1);
  // Numeric pre-release parts compare as numbers too, so 2 is below 11.
  EXPECT_EQ(compare_versions("1.0.0-2", "1.0.0-11"), -1);
  // A numeric part ranks below one with letters.
  EXPECT_EQ(compare_versions("1.0.0-11", "1.0.0-rc"), -1);
  // Build metadata has no say in the order.
  EXPECT_EQ(compare_versions("1.0.0+build.5", "1.0.0"), 0);
  // Text that is not a full version gives no order at all, here for a missing third part and below
  // for a leading zero.
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), std::nullopt);
  EXPECT_EQ(compare_versions("01.0.0", "1.0.0"), std::nullopt);
}

TEST_F(Updates, ANewerVersionIsOffered) {
  publish("0.6.0");
  const auto info = varnel_app::updates::check_update(settings());
  ASSERT_TRUE(info);
  // The text is compared instead of the JSON value, so the order of the fields counts as well.
  EXPECT_EQ(varnel_app::updates::to_json(*info).dump(), R"({"version":"0.6.0","notes":"Faster listings"})");

  // "x" is no signature, yet the version is offered: the check does not verify the package, the
  // install does.
  write_feed("0.6.0", {{"linux-x86_64", {{"url", url("/pkg.tar.gz")}, {"signature", "x"}}}}, false);
  const auto bare = varnel_app::updates::check_update(settings());
  ASSERT_TRUE(bare);
  EXPECT_EQ(varnel_app::updates::to_json(*bare).dump(), R"({"version":"0.6.0","notes":null})");
}

TEST_F(Updates, TheSameOrAnOlderVersionIsNot) {
  // Equal, older, and a pre-release of the running version, which also counts as older.
  for (const char* offered : {"0.5.1", "0.5.0", "0.5.1-rc.1"}) {
    publish(offered);
    EXPECT_FALSE(varnel_app::updates::check_update(settings())) << offered;
    EXPECT_EQ(install_failure(settings()), "already up to date") << offered;
  }
  expect_old_version_in_place();
}

TEST_F(Updates, VersionZeroChecksNothingButInstallStillChecks) {
  publish("0.6.0");
  // With 0.0.0 as the running version the check ends before the network, although the feed offers
  // something newer.
  EXPECT_FALSE(varnel_app::updates::check_update(settings("0.0.0")));
  EXPECT_EQ(requests(), 0);
  write_feed("0.6.0", {{"darwin-x86_64", {{"url", url("/pkg.tar.gz")}, {"signature", "x"}}}});
  EXPECT_EQ(install_failure(settings("0.0.0")),
            "the platform `linux-x86_64` was not found in the response `platforms` object");
  // One request for the feed and none for a package, because the feed has no entry for this
  // platform.
  EXPECT_EQ(requests(), 1);
}

TEST_F(Updates, SettingsAreCheckedBeforeAnyRequest) {
  publish("0.6.0");
  auto s = settings();
  // Same address and feed with just the scheme changed, so the refusal is due to the scheme.
  s.endpoints = {"http://127.0.0.1:" + std::to_string(port) + "/updates/latest.json"};
  EXPECT_EQ(install_failure(s), "The configured updater endpoint must use a secure protocol like `https`.");
  // The check has no error text: a refused setup looks the same as no update.
  EXPECT_FALSE(varnel_app::updates::check_update(s));
  s.endpoints = {};
  EXPECT_EQ(install_failure(s), "Updater does not have any endpoints set.");
  EXPECT_EQ(requests(), 0);
}

TEST_F(Updates, FeedFailures) {
  // The JSON breaks off in the middle. This, an untrusted certificate and a missing feed all give
  // the same text.
  write_file(www / "updates" / "latest.json", "{\"version\": ");
  EXPECT_EQ(install_failure(settings()), "Could not fetch a valid release JSON from the remote");
  EXPECT_FALSE(varnel_app::updates::check_update(settings()));

  publish("0.6.0");
  auto s = settings();
  s.ca_file.clear();  // the test CA is not in the system store
  EXPECT_EQ(install_failure(s), "Could not fetch a valid release JSON from the remote");
  EXPECT_FALSE(varnel_app::updates::check_update(s));

  s = settings();
  s.endpoints = {url("/missing.json")};
  EXPECT_EQ(install_failure(s), "Could not fetch a valid release JSON from the remote");
  expect_old_version_in_place();
}

TEST_F(Updates, RefusedPackagesAnswerTheirText) {
  const auto pkg = make_package("pkg.tar.gz");
  const std::string good = "timestamp:1\\tfile:pkg.tar.gz\\tversion:0.6.0";
  // Offers no size, so the refusals here come from the signature, the version or the download.
  auto offer = [&](const std::string& version, const std::string& sig, const std::string& path = "/pkg.tar.gz") {
    write_feed(version, {{"linux-x86_64", {{"url", url(path)}, {"signature", sig}}}});
  };

  // A proper signature of the right file, made with the key the settings do not accept.
  offer("0.6.0", sign(pkg, good, "other"));
  EXPECT_EQ(install_failure(settings()), "The signature was created with a different key than the one provided");

  // The package changed after it was signed.
  const auto sig = sign(pkg, good);
  const fs::path changed = make_package("changed.tar.gz");
  write_file(changed, read_file(changed) + "x");
  // The signature was made over pkg.tar.gz, but the feed points to another archive with a byte
  // added.
  offer("0.6.0", sig, "/changed.tar.gz");
  EXPECT_EQ(install_failure(settings()), "The signature verification failed");

  // A trusted comment rewritten to name another version, without the key.
  sign(pkg, good);
  std::string sigfile = read_file(pkg.string() + ".minisig");
  // 13 is the length of "version:0.6.0", and the new text is as long. The feed below also says
  // 0.7.0, so the versions agree and it is the signature over the comment that has to catch the
  // change.
  sigfile.replace(sigfile.find("version:0.6.0"), 13, "version:0.7.0");
  write_file(dir / "forged.minisig", sigfile);
  offer("0.7.0", base64_file(dir / "forged.minisig"));
  EXPECT_EQ(install_failure(settings()), "The signature verification failed");

  // The signature itself holds; the refusal comes from 0.6.1 in its comment against 0.6.0 in the
  // feed.
  offer("0.6.0", sign(pkg, "timestamp:1\\tfile:pkg.tar.gz\\tversion:0.6.1"));
  EXPECT_EQ(install_failure(settings()),
            "The update was signed for version 0.6.1 but the update endpoint announced version 0.6.0. The endpoint "
            "response may have been tampered with to force installing a different release.");

  offer("0.6.0", sign(pkg, "timestamp:1\\tfile:pkg.tar.gz"));
  EXPECT_EQ(install_failure(settings()),
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");

  // Signature and version are in order, so the missing file is what gets reported.
  offer("0.6.0", sign(pkg, good), "/nothing-here.tar.gz");
  EXPECT_EQ(install_failure(settings()), "Download request failed with status: 404 Not Found");

  expect_old_version_in_place();
}

TEST_F(Updates, AStalledDownloadIsGivenUp) {
  const auto pkg = make_package("pkg.tar.gz");
  // "/stall" announces 1000000 bytes, sends 10 and then waits. The signature is genuine, so it is
  // not what ends the install.
  write_feed("0.6.0",
             {{"linux-x86_64",
               {{"url", url("/stall")}, {"signature", sign(pkg, "timestamp:1\\tfile:pkg.tar.gz\\tversion:0.6.0")}}}});
  auto s = settings();
  // Shortened so that the test waits about a second for the download to be given up.
  s.stall_limit = std::chrono::seconds(1);
  const auto text = install_failure(s);
  EXPECT_EQ(text.rfind("Download failed: ", 0), 0u) << text;
  expect_old_version_in_place();
}

// The peak resident size of this process since the last reset_peak_rss(), in bytes.
std::uint64_t peak_rss() {
  // The kernel gives VmHWM in kB. substr(6) skips the label, stoull the white space before the
  // number, and 1024 turns it into bytes. 0 means the line was not found.
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
// On Linux, writing 5 here sets the peak back to the current resident size, so growth is measured
// from now.
void reset_peak_rss() { write_file("/proc/self/clear_refs", "5"); }

// An endless feed or package never makes the program hold more than a little of it.
TEST_F(Updates, EndlessFeedsAndPackagesAreCutAndMemoryStaysFlat) {
  // Far below the 64 MiB streamed in the ceiling cases, so holding the package in memory would
  // break the bound.
  constexpr std::uint64_t kBound = 24 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed buffers in its quarantine, so streamed bytes show as growth there;
  // the normal build measures the bound.
  constexpr bool kMeasure = false;
#else
  constexpr bool kMeasure = true;
#endif
  struct Case {
    const char* what;
    // A function and not ready settings, because the package cases all write the same latest.json:
    // each feed has to be written just before its own run.
    std::function<Settings()> prepare;
    std::string refusal;
  };
  const std::string sig = sign(make_package("pkg.tar.gz"), "timestamp:1\\tfile:pkg.tar.gz\\tversion:0.6.0");
  // The limit is the smaller of the declared size and the ceiling: 3 MiB declared stops at 3145728
  // bytes, while 1000000000000 declared, or nothing, stops at 64 MiB.
  auto endless_package = [&](std::optional<std::uint64_t> declared) {
    nlohmann::json entry = {{"url", url("/endless")}, {"signature", sig}};
    if (declared) entry["size"] = *declared;
    write_feed("0.6.0", {{"linux-x86_64", entry}});
    auto s = settings();
    s.package_ceiling = 64 * 1024 * 1024;
    return s;
  };
  const std::vector<Case> cases = {
      {"endless feed",
       [&] {
         auto s = settings();
         s.endpoints = {url("/endless")};
         return s;
       },
       "The update feed is larger than 1 MiB and was refused"},
      {"feed announcing 200 MB",
       [&] {
         auto s = settings();
         s.endpoints = {url("/endless-announced")};
         return s;
       },
       "The update feed is larger than 1 MiB and was refused"},
      {"package beyond its declared size", [&] { return endless_package(3 * 1024 * 1024); },
       "The update package is larger than the 3145728 bytes the update feed declares"},
      {"package beyond the ceiling", [&] { return endless_package(std::nullopt); },
       "The update package is larger than 64 MiB, the most an update may be"},
      // A feed may lower the ceiling, never lift it.
      {"package declaring a huge size", [&] { return endless_package(1000000000000); },
       "The update package is larger than 64 MiB, the most an update may be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Prepared before the peak is reset, so that writing the feed does not count as growth.
    const Settings s = c.prepare();
    reset_peak_rss();
    const std::uint64_t before = peak_rss();
    EXPECT_EQ(install_failure(s), c.refusal);
    if (kMeasure) {
      EXPECT_LT(peak_rss() - before, kBound);
    }
    // Only the feed cases fail a check, since it does not download the package; the package cases
    // would be offered as 0.6.0.
    if (c.refusal.starts_with("The update feed")) {
      EXPECT_FALSE(varnel_app::updates::check_update(s));
    }
  }
  expect_old_version_in_place();
}

TEST_F(Updates, AGoodPackageIsInstalledAndStarted) {
  publish("0.6.0");
  // Set before the fork, so that the child and the program it becomes inherit the variable.
  const fs::path marker = dir / "started";
  ::setenv("VARNEL_TEST_MARKER", marker.c_str(), 1);
  // Installed here; only the restart, which replaces the process, runs in a child. A forked child
  // cannot do the install: the proxy lookup waits on GLib worker threads that fork leaves behind.
  const auto installed = varnel_app::updates::install_update(settings());
  ASSERT_TRUE(installed.is_ok()) << installed.error().text;
  // On success restart turns the child into the new program, whose script ends with 0. Exit code 4
  // is reached only when restart returns.
  EXPECT_EXIT(
      {
        varnel_app::updates::restart(*installed);
        ::_exit(4);
      },
      ::testing::ExitedWithCode(0), "");
  // The marker holds the path the program was started as: the final place, not the folder the
  // install prepared.
  EXPECT_EQ(read_file(marker), (dir / "app" / "varnel_app").string());
  EXPECT_EQ(read_file(dir / "app" / "share" / "notes.txt"), "new version\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Wider than the check for refused installs: it also catches an old version set aside under a
  // name with ".app." in it.
  for (const auto& name : left) EXPECT_EQ(name.find(".app."), std::string::npos) << name;
}

}  // namespace
