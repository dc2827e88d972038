// The transport against a real S3-compatible server that checks signatures.
#include "support/s3_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "connect/connect.hpp"
#include "s3/s3.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_core;
using s3::S3_PART_SIZE;
using varnel_test::S3Server;
using varnel_test::TempDir;

TransportPtr open(const S3Server& server) {
  auto t = transport::connect(server.credentials());
  EXPECT_TRUE(t) << t.error().display();
  return std::move(*t);
}

std::vector<std::pair<std::string, bool>> names(const std::vector<Entry>& es) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : es) out.emplace_back(e.name, e.is_dir);
  std::sort(out.begin(), out.end());
  return out;
}

struct Calls {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  int stop_at = -1;  // answer false at this call
  std::thread::id caller = std::this_thread::get_id();
  bool other_thread = false;
  Progress fn() {
    return [this](std::uint64_t done, std::uint64_t total) {
      if (std::this_thread::get_id() != caller) other_thread = true;
      seen.emplace_back(done, total);
      return static_cast<int>(seen.size()) - 1 != stop_at;
    };
  }
  // Counts only rise, end at `total`, and the callback ran on the caller's thread alone: a
  // download tells of its bytes as they arrive, not only as its ranges end.
  void expect_rising_to(std::uint64_t total) const {
    EXPECT_FALSE(other_thread);
    std::uint64_t before = 0;
    for (const auto& [done, t] : seen) {
      EXPECT_EQ(t, total);
      EXPECT_GE(done, before);
      before = done;
    }
    EXPECT_EQ(before, total);
  }
  // Ranges and parts end in any order: each call adds one of `pieces`, counts only rise, and the
  // callback ran on the caller's thread alone.
  void expect_pieces(std::vector<std::uint64_t> pieces, std::uint64_t total) const {
    EXPECT_FALSE(other_thread);
    std::vector<std::uint64_t> steps;
    std::uint64_t before = 0;
    for (const auto& [done, t] : seen) {
      EXPECT_EQ(t, total);
      EXPECT_TRUE(done > before || total == 0) << done;
      steps.push_back(done - before);
      before = done;
    }
    std::sort(steps.begin(), steps.end());
    std::sort(pieces.begin(), pieces.end());
    EXPECT_EQ(steps, pieces);
  }
};

// What sits in a folder besides `keep`: hidden work files left behind, for one.
std::vector<std::string> others(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

// The file holds the first bytes of `data`, however many.
void expect_prefix(const std::filesystem::path& p, const std::string& data) {
  const std::string got = varnel_test::read_file(p);
  ASSERT_LE(got.size(), data.size());
  EXPECT_TRUE(got == data.substr(0, got.size())) << "not a prefix; " << got.size() << " bytes";
}

// The pieces a transfer of `size` bytes moves in: ranges or parts of S3_PART_SIZE, the last shorter.
std::vector<std::uint64_t> pieces_of(std::uint64_t size) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t at = 0; at < size; at += S3_PART_SIZE) out.push_back(std::min(S3_PART_SIZE, size - at));
  return out;
}

TEST(S3Server, WrongSecretIsRefusedAtTheFirstRequest) {
  S3Server server;
  Credentials c = server.credentials();
  c.auth = auth::Password{"not-the-secret"};
  auto t = transport::connect(c);
  ASSERT_TRUE(t) << t.error().display();
  auto l = (*t)->list_dir("/");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(l.error().display().starts_with("protocol error: Got HTTP 403 with content '")) << l.error().display();
  EXPECT_NE(l.error().text.find("SignatureDoesNotMatch"), std::string::npos);

  // The right keys pass the same check; a missing bucket fails only when used.
  EXPECT_TRUE(open(server)->list_dir("/"));
  c = server.credentials();
  c.bucket = "no-such-bucket";
  auto missing = transport::connect(c);
  ASSERT_TRUE(missing);
  auto ml = (*missing)->list_dir("/");
  ASSERT_FALSE(ml);
  EXPECT_TRUE(ml.error().display().starts_with("protocol error: Got HTTP 404 with content '"));
}

TEST(S3Server, FoldersArePrefixes) {
  S3Server server;
  TempDir tmp;
  auto t = open(server);
  varnel_test::write_file(tmp / "f", "hello");
  ASSERT_TRUE(t->mkdir("/docs"));
  ASSERT_TRUE(t->mkdir("/empty/"));
  for (const char* p : {"/docs/a.txt", "/docs/sub/b.txt", "/top.txt", "/docs/x", "/docs/x/inner"}) {
    ASSERT_TRUE(t->upload(tmp / "f", p)) << p;
  }
  EXPECT_EQ(server.count_requests({"PUT /varnel-test/docs/ "}), 1u);

  auto top = t->list_dir("/");
  ASSERT_TRUE(top) << top.error().display();
  const std::vector<std::pair<std::string, bool>> want_top = {{"docs", true}, {"empty", true}, {"top.txt", false}};
  EXPECT_EQ(names(*top), want_top);
  for (const Entry& e : *top) {
    if (e.name == "top.txt") {
      EXPECT_EQ(e.size, 5u);
      EXPECT_TRUE(e.mtime);
      EXPECT_NEAR(static_cast<double>(*e.mtime), static_cast<double>(std::time(nullptr)), 600);
    } else {
      EXPECT_EQ(e.size, 0u);
      EXPECT_FALSE(e.mtime);
    }
  }

  // docs and docs/ list the same prefix; the marker is hidden; x is both a file and a folder.
  const std::vector<std::pair<std::string, bool>> want_docs = {
      {"a.txt", false}, {"sub", true}, {"x", false}, {"x", true}};
  for (const char* p : {"/docs", "/docs/", "docs"}) {
    auto l = t->list_dir(p);
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_EQ(names(*l), want_docs) << p;
  }
  EXPECT_EQ(server.count_requests({"GET /varnel-test?", "prefix=docs%2F"}), 3u);
  auto empty = t->list_dir("/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // remove_dir takes only the marker: a folder with content stays listed.
  EXPECT_TRUE(t->remove_dir("/docs"));
  EXPECT_TRUE(t->remove_dir("/never-there"));
  top = t->list_dir("/");
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), want_top);
  EXPECT_TRUE(t->remove_dir("/empty"));
  top = t->list_dir("/");
  ASSERT_TRUE(top);
  const std::vector<std::pair<std::string, bool>> after = {{"docs", true}, {"top.txt", false}};
  EXPECT_EQ(names(*top), after);
}

TEST(S3Server, DeleteAndRenameByCopy) {
  S3Server server;
  TempDir tmp;
  auto t = open(server);
  const std::string data = varnel_test::random_bytes(100000, 7);
  varnel_test::write_file(tmp / "f", data);
  ASSERT_TRUE(t->upload(tmp / "f", "/a.txt"));

  ASSERT_TRUE(t->rename("/a.txt", "/moved/b.txt"));
  EXPECT_EQ(server.count_requests({"PUT /varnel-test/moved/b.txt"}), 1u);
  auto top = t->list_dir("/");
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), (std::vector<std::pair<std::string, bool>>{{"moved", true}}));
  ASSERT_TRUE(t->download("/moved/b.txt", tmp / "back"));
  EXPECT_EQ(varnel_test::read_file(tmp / "back"), data);

  // Onto itself: nothing moves and nothing is lost.
  EXPECT_TRUE(t->rename("/moved/b.txt", "//moved/b.txt"));
  ASSERT_TRUE(t->download("/moved/b.txt", tmp / "back"));
  EXPECT_EQ(varnel_test::read_file(tmp / "back"), data);

  // A missing source: the copy fails and nothing is deleted.
  const auto deletes = server.count_requests({"DELETE "});
  auto r = t->rename("/nothing", "/else");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  EXPECT_EQ(server.count_requests({"DELETE "}), deletes);

  ASSERT_TRUE(t->remove_file("/moved/b.txt"));
  top = t->list_dir("/");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->empty());
}

TEST(S3Server, DownloadOfAMissingObjectLeavesTheLocalFileAlone) {
  S3Server server;
  TempDir tmp;
  auto t = open(server);
  varnel_test::write_file(tmp / "keep", "precious");
  auto r = t->download("/missing.bin", tmp / "keep");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("protocol error: Got HTTP 404 with content '")) << r.error().display();
  EXPECT_EQ(varnel_test::read_file(tmp / "keep"), "precious");
  // The head failed quietly, then the whole object was asked for.
  EXPECT_EQ(server.count_requests({"HEAD /varnel-test/missing.bin"}), 1u);
  EXPECT_EQ(server.count_requests({"GET /varnel-test/missing.bin -"}), 1u);

  // A local file that cannot be written is an input/output error.
  ASSERT_TRUE(t->upload(tmp / "keep", "/there"));
  r = t->download("/there", tmp / "no-such-dir" / "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_NE(r.error().text.find("(os error 2)"), std::string::npos);
  auto u = t->upload(tmp / "no-such-file", "/x");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, ErrorKind::Io);
}

// An object a listing gave as one piece's worth is fetched in one request, without a look first;
// one that grew past that since the listing still arrives whole, as the one version that answer
// was. A bigger one is looked at, then fetched in ranges.
TEST(S3Server, ListedSmallObjectsComeInOneRequest) {
  S3Server server;
  TempDir tmp;
  auto t = open(server);
  const Progress always = [](std::uint64_t, std::uint64_t) { return true; };
  struct Case {
    const char* name;
    std::uint64_t listed;
    std::uint64_t size;
    std::size_t heads;
  } cases[] = {
      {"small", 5000, 5000, 0},
      {"grown", 5000, transport::COPY_CHUNK + 4321, 0},
      {"piece", transport::COPY_CHUNK, transport::COPY_CHUNK, 0},
      {"big", transport::COPY_CHUNK + 1, transport::COPY_CHUNK + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = varnel_test::random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    varnel_test::write_file(tmp / c.name, data);
    const std::string remote = std::string("/listed/") + c.name;
    ASSERT_TRUE(t->upload(tmp / c.name, remote));
    auto got = t->download_hinted(remote, tmp / "down", always, DownloadSource{c.listed, std::nullopt});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.size);
    EXPECT_EQ(varnel_test::sha256_file(tmp / "down"), varnel_test::sha256_hex(data));
    const std::string path = "/varnel-test/listed/" + std::string(c.name) + " ";
    EXPECT_EQ(server.count_requests({"HEAD " + path}), c.heads);
    EXPECT_EQ(server.count_requests({"GET " + path}), 1u);
  }
}

// Upload and download of one size, compared byte for byte, with the requests each makes.
class S3Sizes : public testing::TestWithParam<std::uint64_t> {};

TEST_P(S3Sizes, RoundTrip) {
  const std::uint64_t size = GetParam();
  S3Server server;
  TempDir tmp;
  auto t = open(server);
  const std::string data = varnel_test::random_bytes(size, static_cast<std::uint32_t>(size));
  varnel_test::write_file(tmp / "up", data);

  Calls up;
  auto sent = t->upload_progress(tmp / "up", "/dir/blob.bin", up.fn());
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, size);
  const std::uint64_t parts = size > S3_PART_SIZE ? (size + S3_PART_SIZE - 1) / S3_PART_SIZE : 0;
  EXPECT_EQ(server.count_requests({"POST /varnel-test/dir/blob.bin?uploads"}), parts ? 1u : 0u);
  EXPECT_EQ(server.count_requests({"PUT /varnel-test/dir/blob.bin?partNumber="}), parts);
  EXPECT_EQ(server.count_requests({"PUT /varnel-test/dir/blob.bin -"}), parts ? 0u : 1u);
  up.expect_pieces(parts ? pieces_of(size) : std::vector<std::uint64_t>{size}, size);
  // Each request is signed with the hash of its own body, as a service that checks payloads requires.
  if (!parts) {
    EXPECT_EQ(server.count_requests({"PUT /varnel-test/dir/blob.bin - " + varnel_test::sha256_hex(data)}), 1u);
  }
  for (std::uint64_t n = 1; n <= parts; ++n) {
    const std::string part = data.substr((n - 1) * S3_PART_SIZE, S3_PART_SIZE);
    EXPECT_EQ(server.count_requests({"?partNumber=" + std::to_string(n) + "&", " " + varnel_test::sha256_hex(part)}),
              1u)
        << "part " << n;
  }

  Calls down;
  auto got = t->download_progress("/dir/blob.bin", tmp / "down", down.fn());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, size);
  EXPECT_EQ(varnel_test::sha256_file(tmp / "down"), varnel_test::sha256_hex(data));
  const std::uint64_t ranges = (size + S3_PART_SIZE - 1) / S3_PART_SIZE;
  EXPECT_EQ(server.count_requests({"GET /varnel-test/dir/blob.bin bytes="}), ranges);
  down.expect_rising_to(size);
  if (size == S3_PART_SIZE + 1) {
    EXPECT_EQ(server.count_requests({"bytes=0-8388607"}), 1u);
    EXPECT_EQ(server.count_requests({"bytes=8388608-8388608"}), 1u);
  }
}

// Five pieces keep four requests busy and queue one.
INSTANTIATE_TEST_SUITE_P(PartSize, S3Sizes,
                         testing::Values(0, 1000, S3_PART_SIZE, S3_PART_SIZE + 1, 2 * S3_PART_SIZE,
                                         4 * S3_PART_SIZE + 12345),
                         [](const testing::TestParamInfo<std::uint64_t>& i) { return std::to_string(i.param); });

TEST(S3Server, CancelAfterTheFirstPartAbortsTheUpload) {
  S3Server server;
  TempDir tmp;
  auto t = open(server);
  varnel_test::write_file(tmp / "up", varnel_test::random_bytes(2 * S3_PART_SIZE + 10, 3));
  Calls c;
  c.stop_at = 0;
  auto r = t->upload_progress(tmp / "up", "/big.bin", c.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cancelled");
  EXPECT_EQ(c.seen.size(), 1u);
  // The three parts went out at once; whatever of them was still running stopped.
  EXPECT_LE(server.count_requests({"PUT /varnel-test/big.bin?partNumber="}), 3u);
  EXPECT_EQ(server.count_requests({"DELETE /varnel-test/big.bin?uploadId="}), 1u);
  EXPECT_EQ(server.count_requests({"POST /varnel-test/big.bin?uploadId="}), 0u);
  auto l = t->list_dir("/");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());

  // A single-request upload is already written when the callback cancels.
  varnel_test::write_file(tmp / "small", "abc");
  Calls s;
  s.stop_at = 0;
  r = t->upload_progress(tmp / "small", "/small", s.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  l = t->list_dir("/");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 1u);
}

// Waits until `done` holds; false when it never came within a generous bound.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A progress callback that blocks (a pause) at the first piece: the requests in flight still end
// meanwhile instead of stalling on their connections (the server answers every part, the ranges'
// bytes reach the file), none starts until it returns, and the transfer then completes.
TEST(S3Server, ABlockedProgressCallbackLetsTheRequestsInFlightEnd) {
  S3Server server;
  TempDir tmp;
  auto t = open(server);
  // One piece more than go at once, so that one must wait for the callback.
  const std::size_t wide = s3::S3_PARALLEL_REQUESTS;
  const std::uint64_t size = wide * S3_PART_SIZE + 99;
  const std::string data = varnel_test::random_bytes(size, 6);
  varnel_test::write_file(tmp / "up", data);
  const std::vector<std::string> put = {"PUT /varnel-test/big.bin?partNumber="};
  const std::vector<std::string> get = {"GET /varnel-test/big.bin bytes="};

  struct Direction {
    const char* name;
    std::function<bool()> in_flight_ended;
    std::vector<std::string> started;
    std::function<Status(const Progress&)> run;
  };
  const std::vector<Direction> directions = {
      {"upload", [&] { return server.count_answers({"200 PUT /varnel-test/big.bin?partNumber="}) == wide; }, put,
       [&](const Progress& p) -> Status {
         auto r = t->upload_progress(tmp / "up", "/big.bin", p);
         if (!r) return std::move(r).error();
         return {};
       }},
      // The ranges land in a hidden file beside the target, written as their bytes arrive.
      {"download",
       [&] {
         const auto hidden = others(tmp.path(), "up");
         return hidden.size() == 1 && varnel_test::read_file(tmp / hidden[0]).substr(0, wide * S3_PART_SIZE) ==
                                          data.substr(0, wide * S3_PART_SIZE);
       },
       get,
       [&](const Progress& p) -> Status {
         auto r = t->download_progress("/big.bin", tmp / "down", p);
         if (!r) return std::move(r).error();
         return {};
       }},
  };
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.name);
    bool first = true;
    bool ended = false;
    std::size_t started = 0;
    Calls calls;
    const Progress inner = calls.fn();
    const Progress blocking = [&](std::uint64_t done, std::uint64_t total) {
      if (first) {
        first = false;
        ended = eventually(d.in_flight_ended);
        started = server.count_requests(d.started);
      }
      return inner(done, total);
    };
    const Status s = d.run(blocking);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_TRUE(ended) << "the requests in flight stalled while the callback blocked";
    EXPECT_EQ(started, wide);
    if (std::string(d.name) == "upload")
      calls.expect_pieces(pieces_of(size), size);
    else
      calls.expect_rising_to(size);
  }
  EXPECT_EQ(varnel_test::sha256_file(tmp / "down"), varnel_test::sha256_hex(data));
}

// Over a slow link a range takes many seconds: the bytes are told as they arrive, not only when
// a whole range has ended.
TEST(S3Server, ASlowDownloadTellsOfItsBytesBeforeAnyRangeEnds) {
  S3Server server;
  TempDir tmp;
  const std::uint64_t size = 2 * S3_PART_SIZE;
  const std::string data = varnel_test::random_bytes(size, 9);
  varnel_test::write_file(tmp / "up", data);
  ASSERT_TRUE(
      open(server)->upload_progress(tmp / "up", "/slow.bin", [](std::uint64_t, std::uint64_t) { return true; }));
  Credentials c = server.credentials();
  const auto colon = c.host.rfind(':');
  varnel_test::TcpProxy proxy(static_cast<std::uint16_t>(std::stoi(c.host.substr(colon + 1))));
  c.host = c.host.substr(0, colon + 1) + std::to_string(proxy.port());
  auto t = transport::connect(c);
  ASSERT_TRUE(t) << t.error().display();
  proxy.throttle(2 * 1024 * 1024);
  Calls calls;
  auto got = (*t)->download_progress("/slow.bin", tmp / "down", calls.fn());
  ASSERT_TRUE(got) << got.error().display();
  // Told only as ranges end, every count would be a whole number of ranges.
  EXPECT_TRUE(
      std::any_of(calls.seen.begin(), calls.seen.end(), [](const auto& s) { return s.first % S3_PART_SIZE != 0; }));
  calls.expect_rising_to(size);
  EXPECT_EQ(varnel_test::sha256_file(tmp / "down"), varnel_test::sha256_hex(data));
}

// A cancel stops every range in flight; the target keeps exactly what arrived in one piece from
// the start, and nothing else is left beside it.
TEST(S3Server, CancelledParallelDownloadLeavesAnExactPrefix) {
  S3Server server;
  TempDir up;
  auto t = open(server);
  const std::string data = varnel_test::random_bytes(5 * S3_PART_SIZE + 7, 4);
  varnel_test::write_file(up / "five", data);
  ASSERT_TRUE(t->upload(up / "five", "/five"));
  varnel_test::write_file(up / "two", "tiny");
  ASSERT_TRUE(t->upload(up / "two", "/two"));
  for (const int stop_at : {0, 2}) {
    SCOPED_TRACE(stop_at);
    TempDir tmp;
    varnel_test::write_file(tmp / "partial", "older content");
    Calls d;
    d.stop_at = stop_at;
    auto g = t->download_progress("/five", tmp / "partial", d.fn());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(d.seen.size(), static_cast<std::size_t>(stop_at + 1));
    expect_prefix(tmp / "partial", data);
    EXPECT_EQ(others(tmp.path(), "partial"), std::vector<std::string>{});
  }
  // The same connection goes on with a whole download over the partial file, which keeps its
  // permissions; a link is written through.
  TempDir tmp;
  varnel_test::write_file(tmp / "partial", "older content");
  std::filesystem::permissions(tmp / "partial",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(t->download("/five", tmp / "partial"));
  EXPECT_EQ(varnel_test::sha256_file(tmp / "partial"), varnel_test::sha256_hex(data));
  EXPECT_EQ(std::filesystem::status(tmp / "partial").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(others(tmp.path(), "partial"), std::vector<std::string>{});
  std::filesystem::create_symlink(tmp / "partial", tmp / "link");
  ASSERT_TRUE(t->download("/two", tmp / "link"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "link"));
  EXPECT_EQ(varnel_test::read_file(tmp / "partial"), "tiny");
}

TEST(S3Server, ListingPagesPastAThousandObjects) {
  S3Server server;
  TempDir tmp;
  varnel_test::write_file(tmp / "f", "x");
  constexpr int COUNT = 1010;
  constexpr int THREADS = 4;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < THREADS; ++w) {
    workers.emplace_back([&, w] {
      auto t = transport::connect(server.credentials());
      if (!t) {
        ++failures;
        return;
      }
      for (int i = w; i < COUNT; i += THREADS) {
        if (!(*t)->upload(tmp / "f", "/many/k" + std::to_string(10000 + i))) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_EQ(failures.load(), 0);

  auto t = open(server);
  auto l = t->list_dir("/many");
  ASSERT_TRUE(l) << l.error().display();
  ASSERT_EQ(l->size(), static_cast<std::size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) EXPECT_EQ((*l)[i].name, "k" + std::to_string(10000 + i));
  EXPECT_EQ(server.count_requests({"GET /varnel-test?", "prefix=many%2F"}), 2u);
  EXPECT_EQ(server.count_requests({"GET /varnel-test?", "continuation-token="}), 1u);
}

}  // namespace
