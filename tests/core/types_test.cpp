/*
 * Pins down the shared value types: the text and classification of errors, the deep copy of
 * credentials and the default exit code of a command result. The error texts are compared in full,
 * so a change of wording in display() has to be matched here.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "types.hpp"

using namespace varnel_core;

TEST(Error, DisplayTexts) {
  struct Case {
    Error e;
    std::string want;
  };
  const Case cases[] = {
      {Error::connection("x"), "connection failed: x"},
      {Error::auth("x"), "authentication failed: x"},
      {Error::io("x"), "io error: x"},
      {Error::protocol("x"), "protocol error: x"},
      {Error::not_implemented("copy is not supported on this protocol"),
       "not implemented: copy is not supported on this protocol"},
      {Error::cancelled(), "cancelled"},
      {Error::unknown_host_key("SHA256:abc"), "unknown server host key: SHA256:abc"},
      {Error::host_key_mismatch("SHA256:abc"),
       "HOST KEY MISMATCH \u2014 the server's key (SHA256:abc) contradicts the stored one; possible "
       "man-in-the-middle attack"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.want);
}

TEST(Error, IoFromErrnoNamesTheNumber) {
  // The expected text calls strerror itself, so the test does not depend on the system's wording
  // for errno 2.
  EXPECT_EQ(Error::io_os(2).display(), std::string("io error: ") + std::strerror(2) + " (os error 2)");
}

TEST(Error, LostConnectionKinds) {
  // The messages are empty, so the kind alone decides. Refused logins, cancelling and a mismatched
  // host key must not count as a lost connection.
  EXPECT_TRUE(Error::connection("").looks_like_lost_connection());
  EXPECT_TRUE(Error::io("").looks_like_lost_connection());
  EXPECT_TRUE(Error::protocol("").looks_like_lost_connection());
  EXPECT_FALSE(Error::auth("").looks_like_lost_connection());
  EXPECT_FALSE(Error::cancelled().looks_like_lost_connection());
  EXPECT_FALSE(Error::host_key_mismatch("").looks_like_lost_connection());
}

TEST(Credentials, CloneIsIndependent) {
  auto src = std::make_unique<Credentials>();
  src->host = "h";
  src->auth = auth::Key{"/k", std::string("pp")};
  src->host_key = host_key::Trust{"SHA256:f"};
  src->jump = JumpHost{"j", 2222, "ju", auth::Password{"jp"}, host_key::AcceptNew{}};
  // The copy is taken before the source is changed and then destroyed. Nested parts, the key
  // passphrase and the jump host's login, must keep their old values too.
  const Credentials copy = src->clone();
  src->host = "changed";
  std::get<auth::Key>(src->auth).passphrase = "other";
  src->jump->username = "x";
  src.reset();
  EXPECT_EQ(copy.host, "h");
  EXPECT_EQ(*std::get<auth::Key>(copy.auth).passphrase, "pp");
  EXPECT_EQ(std::get<host_key::Trust>(copy.host_key).fingerprint, "SHA256:f");
  EXPECT_EQ(copy.jump->username, "ju");
  EXPECT_EQ(std::get<auth::Password>(copy.jump->auth).password, "jp");
}

// A default of 0 would read as success for a command whose status never arrived.
TEST(ExecResult, NoReportedStatusIsMinusOne) { EXPECT_EQ(ExecResult{}.exit_code, -1); }
