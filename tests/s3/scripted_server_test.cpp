// Downloads against a small HTTP server on 127.0.0.1 whose answers each test scripts, for the
// service behaviour that a real S3 server does not show: short ranges, ignored ranges, a refused head.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "connect/connect.hpp"
#include "lib/text.hpp"
#include "s3/s3.hpp"
#include "support/harness.hpp"

namespace {

using namespace varnel_core;

struct Req {
  std::string method, target, range;
  std::string head;  // the request line and headers as sent
  std::string body;
};
struct Resp {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;
  // For HEAD: the length announced without a body.
  std::optional<std::size_t> head_length;
  // The body goes out one byte per this many milliseconds.
  int drip_ms = 0;
  // After the first byte of the body nothing more is sent.
  bool stall = false;
  // For GET: the Content-Length announced instead of the body's own (a body cut short).
  std::optional<std::size_t> cut_length = std::nullopt;
  // For GET: no Content-Length at all; the end of the connection ends the body.
  bool no_length = false;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<Resp(const Req&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<Req> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  Credentials credentials() const {
    Credentials c;
    c.protocol = Protocol::S3;
    c.host = "http://127.0.0.1:" + std::to_string(port_);
    c.username = "AK";
    c.auth = auth::Password{"SK"};
    c.bucket = "b";
    return c;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Req r;
    const auto sp1 = in.find(' ');
    const auto sp2 = in.find(' ', sp1 + 1);
    r.method = in.substr(0, sp1);
    r.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto rp = in.find("\r\nrange: ");
    if (rp != std::string::npos) r.range = in.substr(rp + 9, in.find("\r\n", rp + 2) - rp - 9);
    const std::size_t end = in.find("\r\n\r\n") + 4;
    r.head = in.substr(0, end);
    r.body = in.substr(end);
    const auto lp = ascii_lower(r.head).find("\r\ncontent-length: ");
    const std::size_t sent = lp == std::string::npos ? 0 : std::stoul(r.head.substr(lp + 18));
    while (r.body.size() < sent) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(r);
    }
    const Resp resp = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nConnection: close\r\n";
    std::size_t length = resp.body.size();
    if (r.method == "HEAD" && resp.head_length) length = *resp.head_length;
    if (r.method != "HEAD" && resp.cut_length) length = *resp.cut_length;
    if (r.method == "HEAD" || !resp.no_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& h : resp.headers) out += h + "\r\n";
    out += "\r\n";
    if (r.method == "HEAD" || (!resp.drip_ms && !resp.stall)) {
      if (r.method != "HEAD") out += resp.body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      return;
    }
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    for (std::size_t i = 0; i < resp.body.size() && !stop_; ++i) {
      if (::send(c, resp.body.data() + i, 1, MSG_NOSIGNAL) != 1) return;
      if (resp.stall) {
        // Bounded: the client gives up long before, or the test ends.
        for (int w = 0; w < 500 && !stop_; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(resp.drip_ms));
    }
  }

  std::function<Resp(const Req&)> handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Req> seen_;
};

const std::string OBJECT = "0123456789abcdefghij";  // 20 bytes

// "bytes=A-B" -> (A, B)
std::pair<std::size_t, std::size_t> asked(const std::string& range) {
  const auto eq = range.find('=');
  const auto dash = range.find('-');
  return {std::stoul(range.substr(eq + 1, dash - eq - 1)), std::stoul(range.substr(dash + 1))};
}

Resp partial(std::size_t first, std::size_t last) {
  Resp r;
  r.status = 206;
  r.body = OBJECT.substr(first, last - first + 1);
  r.headers = {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/20"};
  return r;
}

struct Seen {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  Progress fn() {
    return [this](std::uint64_t d, std::uint64_t t) {
      calls.emplace_back(d, t);
      return true;
    };
  }
};

TEST(S3Scripted, ShortRangeAnswersAreContinuedFromTheFirstMissingByte) {
  ScriptedServer server([](const Req& r) {
    if (r.method == "HEAD") return Resp{200, "", {}, 20};
    const auto [first, last] = asked(r.range);
    return partial(first, std::min(last, first + 6));
  });
  varnel_test::TempDir tmp;
  auto t = transport::connect(server.credentials());
  ASSERT_TRUE(t);
  Seen s;
  auto n = (*t)->download_progress("/obj", tmp / "out", s.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(varnel_test::read_file(tmp / "out"), OBJECT);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].target, "/b/obj");
  EXPECT_EQ(reqs[1].range, "bytes=0-19");
  EXPECT_EQ(reqs[2].range, "bytes=7-19");
  EXPECT_EQ(reqs[3].range, "bytes=14-19");
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{7, 20}, {14, 20}, {20, 20}};
  EXPECT_EQ(s.calls, want);
}

TEST(S3Scripted, RangeAnswersThatAreNotTheAskedRangeAreRefused) {
  const struct {
    const char* what;
    std::function<Resp(std::size_t, std::size_t)> answer;
  } cases[] = {
      {"whole object with 200",
       [](std::size_t, std::size_t) {
         return Resp{200, OBJECT + OBJECT, {}, {}};
       }},
      {"another start", [](std::size_t, std::size_t) { return partial(3, 10); }},
      {"no Content-Range",
       [](std::size_t f, std::size_t l) {
         return Resp{206, OBJECT.substr(f, l - f + 1), {}, {}};
       }},
      {"more than asked",
       [](std::size_t, std::size_t) {
         return Resp{206, OBJECT + "!", {"Content-Range: bytes 0-20/21"}, {}};
       }},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const Req& r) {
      if (r.method == "HEAD") return Resp{200, "", {}, 20};
      const auto [first, last] = asked(r.range);
      return c.answer(first, last);
    });
    varnel_test::TempDir tmp;
    auto t = transport::connect(server.credentials());
    ASSERT_TRUE(t);
    auto n = (*t)->download("/obj", tmp / "out");
    ASSERT_FALSE(n) << c.what;
    EXPECT_EQ(n.error().kind, ErrorKind::Protocol) << c.what;
    EXPECT_LE(std::filesystem::file_size(tmp / "out"), 20u) << c.what;
  }
}

TEST(S3Scripted, EmptyRangeAndErrorStatusTexts) {
  ScriptedServer server([](const Req& r) {
    // A one-byte range refused with a longer error text: the text is kept whole.
    if (r.method == "HEAD") return Resp{200, "", {}, r.target == "/b/denied" ? 1 : 20};
    if (r.target == "/b/denied") return Resp{403, "<Error>no</Error>", {}, {}};
    return Resp{206, "", {"Content-Range: bytes 0-19/20"}, {}};
  });
  varnel_test::TempDir tmp;
  auto t = transport::connect(server.credentials());
  ASSERT_TRUE(t);
  auto n = (*t)->download("/obj", tmp / "out");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "protocol error: S3 returned an empty range");
  n = (*t)->download("/denied", tmp / "out");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "protocol error: Got HTTP 403 with content '<Error>no</Error>'");
}

// An answer that carries less than it announced is a cut-off download, never a complete one.
TEST(S3Scripted, BodiesShorterThanAnnouncedFail) {
  const struct {
    const char* what;
    std::optional<std::size_t> head_length;  // none: the head is refused
    Resp get;
    const char* text;  // empty: only the kind is checked (the HTTP library's own words)
  } cases[] = {
      {"whole object, Content-Length longer than the body",
       {},
       Resp{200, OBJECT.substr(0, 10), {}, {}, 0, false, 20},
       ""},
      {"whole object answered with part of it",
       {},
       Resp{206, OBJECT.substr(0, 10), {"Content-Range: bytes 0-9/20"}, {}},
       "io error: the object ended after 10 of 20 bytes"},
      {"a range cut short", 20, Resp{206, OBJECT.substr(0, 10), {"Content-Range: bytes 0-19/20"}, {}, 0, false, 20},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server([&](const Req& r) {
      if (r.method == "HEAD") return c.head_length ? Resp{200, "", {}, c.head_length} : Resp{403, "", {}, {}};
      return c.get;
    });
    varnel_test::TempDir tmp;
    auto t = transport::connect(server.credentials());
    ASSERT_TRUE(t);
    auto n = (*t)->download("/obj", tmp / "out");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ErrorKind::Io) << n.error().display();
    if (*c.text) {
      EXPECT_EQ(n.error().display(), c.text);
    }
  }
}

// One range of a three-range object fails while the others run: that failure is the download's,
// the target ends as the exact start of the object, and while the download ran (the failing
// answer was still to come) it held its old content.
TEST(S3Scripted, AFailedRangeLeavesAnExactPrefix) {
  const std::size_t part = s3::S3_PART_SIZE;
  const std::size_t size = 2 * part + 1000;
  const std::string object = varnel_test::random_bytes(size, 9);
  const auto range = [&](std::size_t first, std::size_t last) {
    return Resp{
        206,
        object.substr(first, last - first + 1),
        {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)},
        {}};
  };
  const struct {
    const char* what;
    std::size_t failing;  // the first byte of the range that fails
    std::function<Resp(std::size_t, std::size_t)> answer;
    const char* display;  // empty: only the kind is checked (the HTTP library's own words)
    ErrorKind kind;
  } cases[] = {
      {"refused", part,
       [](std::size_t, std::size_t) {
         return Resp{500, "<Error>busy</Error>", {}, {}};
       },
       "protocol error: Got HTTP 500 with content '<Error>busy</Error>'", ErrorKind::Protocol},
      {"cut short", 0,
       [&](std::size_t first, std::size_t last) {
         Resp r = range(first, last);
         r.body.resize(r.body.size() / 2);
         r.cut_length = last - first + 1;
         return r;
       },
       "", ErrorKind::Io},
      {"empty", 2 * part,
       [&](std::size_t first, std::size_t last) {
         Resp r = range(first, last);
         r.body.clear();
         return r;
       },
       "protocol error: S3 returned an empty range", ErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    varnel_test::TempDir tmp;
    const auto target = tmp / "out";
    // The transport writes straight into the path it is given (the caller's part file): what a
    // failure leaves there is the object's exact start, never bytes from elsewhere.
    ScriptedServer server([&](const Req& r) {
      if (r.method == "HEAD") return Resp{200, "", {}, size};
      const auto [first, last] = asked(r.range);
      if (first != c.failing) return range(first, last);
      return c.answer(first, last);
    });
    auto t = transport::connect(server.credentials());
    ASSERT_TRUE(t);
    auto n = (*t)->download("/obj", target);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, c.kind) << n.error().display();
    if (*c.display) {
      EXPECT_EQ(n.error().display(), c.display);
    }
    const std::string got = varnel_test::read_file(target);
    EXPECT_LT(got.size(), size);
    EXPECT_TRUE(got == object.substr(0, got.size())) << got.size() << " bytes are not the object's start";
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++files;
    EXPECT_EQ(files, 1u) << "a work file was left beside the target";
  }
}

TEST(S3Scripted, RefusedHeadFallsBackToTheWholeObject) {
  ScriptedServer server([](const Req& r) {
    if (r.method == "HEAD") return Resp{403, "", {}, {}};
    return Resp{200, OBJECT, {}, {}};
  });
  varnel_test::TempDir tmp;
  varnel_test::write_file(tmp / "out", std::string(100, 'x'));
  auto t = transport::connect(server.credentials());
  ASSERT_TRUE(t);
  Seen s;
  auto n = (*t)->download_progress("/obj", tmp / "out", s.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(varnel_test::read_file(tmp / "out"), OBJECT);
  EXPECT_EQ(s.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{20, 20}}));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].range, "");
}

// A body without a length that the server cuts short ends like a whole one: what arrived is held
// against another HEAD or the listing's size, and with neither the download is not taken as done.
TEST(S3Scripted, BodiesWithoutALengthAreCheckedAgainstAnotherAnswer) {
  struct Case {
    const char* what;
    std::size_t sent;
    bool later_head_answers;
    std::optional<std::uint64_t> listed;
    const char* error;  // none: the download succeeds
  };
  const Case cases[] = {
      {"cut, the second HEAD gives the size", 10, true, std::nullopt,
       "io error: the object ended after 10 of 20 bytes"},
      {"whole, the second HEAD gives the size", 20, true, std::nullopt, nullptr},
      {"cut, the listing gives the size", 10, false, 20, "io error: the object ended after 10 of 20 bytes"},
      {"whole, the listing gives the size", 20, false, 20, nullptr},
      {"no size anywhere", 20, false, std::nullopt,
       "io error: the server sent the object without its length, and no other answer gives it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> heads{0};
    ScriptedServer server([&](const Req& r) {
      if (r.method == "HEAD") {
        if (heads++ > 0 && c.later_head_answers) return Resp{200, "", {}, 20};
        return Resp{503, "", {}, {}};
      }
      Resp resp{200, OBJECT.substr(0, c.sent), {}, {}};
      resp.no_length = true;
      return resp;
    });
    varnel_test::TempDir tmp;
    auto t = transport::connect(server.credentials());
    ASSERT_TRUE(t);
    Seen s;
    auto n = c.listed ? (*t)->download_hinted("/obj", tmp / "out", s.fn(), DownloadSource{*c.listed, std::nullopt})
                      : (*t)->download_progress("/obj", tmp / "out", s.fn());
    if (!c.error) {
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, 20u);
      EXPECT_EQ(varnel_test::read_file(tmp / "out"), OBJECT);
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().display(), c.error);
    EXPECT_TRUE(s.calls.empty()) << "a cut download reported progress as if done";
  }
}

TEST(S3Scripted, EmptyObjectMakesNoRangeRequest) {
  ScriptedServer server([](const Req& r) {
    if (r.method == "HEAD") return Resp{200, "", {}, 0};
    return Resp{500, "", {}, {}};
  });
  varnel_test::TempDir tmp;
  varnel_test::write_file(tmp / "out", "old");
  auto t = transport::connect(server.credentials());
  ASSERT_TRUE(t);
  Seen s;
  auto n = (*t)->download_progress("/empty", tmp / "out", s.fn());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(std::filesystem::file_size(tmp / "out"), 0u);
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// The request limit counts time without progress, not the length of the whole request.
TEST(S3Scripted, SlowAnswersPassAndStalledOnesFail) {
  ScriptedServer server([](const Req& r) {
    if (r.method == "HEAD") return Resp{403, "", {}, {}};
    Resp resp{200, "abcdef", {}, {}};
    if (r.target == "/b/slow") resp.drip_ms = 450;
    if (r.target == "/b/stuck") resp.stall = true;
    return resp;
  });
  varnel_test::TempDir tmp;
  // Six bytes over 2.7 s pass a 2 s limit.
  auto t = s3::imp::connect(server.credentials(), 2);
  ASSERT_TRUE(t);
  auto n = (*t)->download("/slow", tmp / "slow");
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(varnel_test::read_file(tmp / "slow"), "abcdef");
  n = (*t)->download("/stuck", tmp / "stuck");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::Protocol);
  EXPECT_NE(n.error().text.find("too slow"), std::string::npos) << n.error().text;
}

// ---- deletes of many keys

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> paths_of(std::size_t n) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) paths.push_back("/dir/f" + std::to_string(i) + "&<x>");
  return paths;
}

TEST(S3Scripted, ManyDeletesGoAThousandKeysARequestWithTheirDigest) {
  ScriptedServer server([](const Req& r) {
    if (r.method == "POST") return Resp{200, "<DeleteResult></DeleteResult>", {}, {}};
    return Resp{204, "", {}, {}};
  });
  auto t = transport::connect(server.credentials());
  ASSERT_TRUE(t);
  std::vector<std::string> paths = paths_of(2345);
  paths.push_back("/dir/line\nbreak");  // no XML body carries it
  ASSERT_TRUE((*t)->remove_files(paths));
  const auto reqs = server.requests();
  std::vector<std::size_t> batches;
  std::size_t singles = 0;
  for (const Req& r : reqs) {
    if (r.method == "DELETE") {
      ++singles;
      EXPECT_EQ(r.target, "/b/dir/line%0Abreak");
      continue;
    }
    ASSERT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/b?delete=");
    batches.push_back(count_of(r.body, "<Key>"));
    EXPECT_EQ(count_of(r.body, "&amp;&lt;x&gt;</Key>"), batches.back()) << r.body.substr(0, 200);
    // The digest S3 requires of this request, over the body as sent.
    unsigned char md5[16];
    unsigned int len = 0;
    EVP_Digest(r.body.data(), r.body.size(), md5, &len, EVP_md5(), nullptr);
    unsigned char b64[32];
    const int n = EVP_EncodeBlock(b64, md5, 16);
    const std::string want = "content-md5: " + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
    EXPECT_NE(ascii_lower(r.head).find(ascii_lower(want)), std::string::npos) << r.head;
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 345}));
  EXPECT_EQ(singles, 1u);
}

TEST(S3Scripted, ManyDeletesFallBackToOneRequestPerKeyWhereTheServerHasNone) {
  for (const int refusal : {501, 405, 400}) {
    ScriptedServer server([refusal](const Req& r) {
      if (r.method == "POST")
        return Resp{refusal, "<Error><Code>NotImplemented</Code><Message>no</Message></Error>", {}, {}};
      return Resp{204, "", {}, {}};
    });
    auto t = transport::connect(server.credentials());
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->remove_files(paths_of(3))) << refusal;
    // The server said it once: the next call asks no more.
    ASSERT_TRUE((*t)->remove_files(paths_of(2))) << refusal;
    std::vector<std::string> methods;
    for (const Req& r : server.requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"POST", "DELETE", "DELETE", "DELETE", "DELETE", "DELETE"})) << refusal;
  }
}

TEST(S3Scripted, ManyDeletesFailOnAKeyTheServerKept) {
  const std::vector<std::pair<int, std::string>> answers = {
      {200,
       "<DeleteResult><Error><Key>dir/f1&amp;&lt;x&gt;</Key><Code>AccessDenied</Code><Message>Access "
       "Denied</Message></Error></DeleteResult>"},
      {200, "<Error><Code>InternalError</Code><Message>later</Message></Error>"},
      {403, "<Error><Code>AccessDenied</Code></Error>"},
      {200, "not xml"},
  };
  for (const auto& [status, body] : answers) {
    ScriptedServer server([&, status = status, body = body](const Req&) { return Resp{status, body, {}, {}}; });
    auto t = transport::connect(server.credentials());
    ASSERT_TRUE(t);
    const Status s = (*t)->remove_files(paths_of(3));
    ASSERT_FALSE(s) << body;
    EXPECT_EQ(s.error().kind, ErrorKind::Protocol) << body;
    if (status == 200 && body.find("DeleteResult") != std::string::npos) {
      EXPECT_NE(s.error().text.find("dir/f1&<x>"), std::string::npos) << s.error().text;
      EXPECT_NE(s.error().text.find("AccessDenied"), std::string::npos) << s.error().text;
    }
  }
}

}  // namespace
