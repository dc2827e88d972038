// Every test program runs with a temporary HOME of its own, so known-hosts, sites,
// preferences and logs never touch the real ones.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "support/harness.hpp"

int main(int argc, char** argv) {
  // Detached workers (keep-up, transfers) may still be inside OpenSSL when main returns: its exit
  // handler would free the locks under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  varnel_test::TempDir home("varnel-home-");
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::unsetenv("SSH_AUTH_SOCK");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
