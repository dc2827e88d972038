// The claims jobs take on the remote files they write: which files count as one, and how a second
// claim on one waits, goes on when the first is let go, and gives up when its job stops.
#include "ops/write_claims.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connect/connect.hpp"

using namespace varnel_core;

namespace {

Credentials creds(Protocol p, std::string host, std::uint16_t port, std::optional<std::string> bucket = {}) {
  Credentials c;
  c.protocol = p;
  c.host = std::move(host);
  c.port = port;
  c.bucket = std::move(bucket);
  return c;
}

TEST(WriteClaims, OneServerIsOneAddressWhateverTheProtocolOrCase) {
  using transport::server_key;
  const Credentials sftp = creds(Protocol::Sftp, "files.example.com", 22);
  EXPECT_EQ(server_key(sftp), server_key(creds(Protocol::Sftp, "Files.Example.COM", 22)));
  EXPECT_EQ(server_key(creds(Protocol::Ftp, "h", 21)), server_key(creds(Protocol::Ftps, "h", 21)));
  struct Other {
    const char* what;
    Credentials c;
  };
  Credentials jumped = sftp;
  jumped.jump.emplace();
  jumped.jump->host = "bastion";
  for (const auto& o : {Other{"another host", creds(Protocol::Sftp, "other.example.com", 22)},
                        Other{"another port", creds(Protocol::Sftp, "files.example.com", 2222)},
                        Other{"through a jump host", jumped}}) {
    SCOPED_TRACE(o.what);
    EXPECT_NE(server_key(sftp), server_key(o.c));
  }
  EXPECT_NE(server_key(creds(Protocol::S3, "s3.local", 9000, "a")),
            server_key(creds(Protocol::S3, "s3.local", 9000, "b")));
}

TEST(WriteClaims, OnlyTheSameFileOnTheSameServerWaits) {
  auto claims = std::make_shared<ops::WriteClaims>();
  const ops::Writes here{claims, "a:22", {}, {}};
  auto first = here.claim("/srv/f");
  ASSERT_TRUE(first && *first);
  // Another file, or the same path on another server: at once.
  EXPECT_TRUE(here.claim("/srv/g"));
  EXPECT_TRUE((ops::Writes{claims, "b:22", {}, {}}.claim("/srv/f")));

  // The same file: the second waits until the first lets go; a stopped job gives up.
  int looks = 0;
  auto stopped = ops::Writes{claims, "a:22", [&] { return ++looks == 2; }, {}}.claim("/srv/f");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);

  std::atomic<bool> waiting{false};
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto c = ops::Writes{
        claims,
        "a:22",
        [&] {
          waiting = true;
          return false;
        },
        {}}.claim("/srv/f");
    got = c.ok();
  });
  while (!waiting) std::this_thread::yield();
  EXPECT_FALSE(got);
  first->reset();  // lets go
  second.join();
  EXPECT_TRUE(got);
  // Let go by the second when it ended: free again.
  EXPECT_TRUE(here.claim("/srv/f"));
  // Without a registry nothing is claimed.
  auto none = ops::Writes{}.claim("/srv/f");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
