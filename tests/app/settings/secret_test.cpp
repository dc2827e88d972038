/*
 * Exercises the keychain functions against a keyring set up by the test, then the site changes
 * that must carry a password to a new name. Reading answers nullopt both for a missing item and
 * for a failure, while set, delete and health give the reason as text. The site tests cover two
 * stores that have to agree: the site file with its save_password flag, and the keyring, where a
 * site's name is the account. KeyringSession is created before the first keychain call and lives
 * to the end of the test.
 */
#include "settings/secret.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>

#include "app/secret_service.hpp"
#include "settings/sites.hpp"

namespace {

using namespace varnel_app;
using varnel_app::sites::Site;
using varnel_test::KeyringSession;

Site site(const std::string& name, bool saved) {
  Site s;
  s.name = name;
  s.protocol = "sftp";
  s.host = "h";
  s.port = 22;
  s.username = "u";
  s.save_password = saved;
  return s;
}

TEST(Keychain, SetGetDelete) {
  KeyringSession keyring;
  EXPECT_EQ(secret::secret_get("site a"), std::nullopt);
  ASSERT_EQ(secret::secret_set("site a", "pässwörd \"1\"").failure(), std::nullopt);
  EXPECT_EQ(secret::secret_get("site a"), "pässwörd \"1\"");
  // Visible to other programs under the service and account attributes.
  EXPECT_EQ(keyring.lookup(secret::service(), "site a"), "pässwörd \"1\"");
  ASSERT_EQ(secret::secret_set("site a", "second").failure(), std::nullopt);
  EXPECT_EQ(secret::secret_get("site a"), "second");
  EXPECT_EQ(secret::secret_get("site b"), std::nullopt);
  EXPECT_EQ(secret::secret_delete("site a").failure(), std::nullopt);
  EXPECT_EQ(secret::secret_get("site a"), std::nullopt);
  // Deleting an item that is already gone, or never existed, counts as success.
  EXPECT_EQ(secret::secret_delete("site a").failure(), std::nullopt);
  EXPECT_EQ(secret::secret_delete("never").failure(), std::nullopt);
  EXPECT_EQ(secret::health(), "OK");
}

TEST(Keychain, OneItemAfterTwoSets) {
  KeyringSession keyring;
  ASSERT_EQ(secret::secret_set("a", "1").failure(), std::nullopt);
  // The second set must replace the item. Were it added beside the first, one delete could leave a
  // password behind for lookup to find.
  ASSERT_EQ(secret::secret_set("a", "2").failure(), std::nullopt);
  ASSERT_EQ(secret::secret_delete("a").failure(), std::nullopt);
  EXPECT_EQ(secret::secret_get("a"), std::nullopt);
  EXPECT_EQ(keyring.lookup(secret::service(), "a"), "");
}

TEST(Keychain, EmptyAccount) {
  KeyringSession keyring;
  EXPECT_EQ(secret::secret_set("", "x").failure(), "Attribute user is invalid: cannot be empty");
  EXPECT_EQ(secret::secret_delete("").failure(), "Attribute user is invalid: cannot be empty");
  // Reading has no way to report an error, so the refused account looks like a missing one.
  EXPECT_EQ(secret::secret_get(""), std::nullopt);
}

TEST(Keychain, DataThatIsNotText) {
  KeyringSession keyring;
  // 0xFF can't occur in UTF-8. The item is there but unreadable as text, which is no fault of the
  // service, so health stays OK.
  keyring.store_raw(secret::service(), "raw", "\xFF\xFE");
  EXPECT_EQ(secret::secret_get("raw"), std::nullopt);
  EXPECT_EQ(secret::health(), "OK");
}

TEST(Keychain, LockedCollection) {
  KeyringSession keyring;
  ASSERT_EQ(secret::secret_set("a", "1").failure(), std::nullopt);
  // The item is stored first, so the nullopt below comes from the lock and not from an absent
  // item.
  keyring.lock_default();
  EXPECT_EQ(secret::secret_get("a"), std::nullopt);
  const std::string locked =
      "The system keychain is unavailable (Couldn't access platform secure storage: the keyring is locked)";
  EXPECT_EQ(secret::secret_set("a", "2").failure(), locked);
  EXPECT_EQ(secret::secret_set("new", "2").failure(), locked);
  EXPECT_EQ(secret::secret_delete("a").failure(), locked);
  EXPECT_EQ(secret::health(), locked);
}

TEST(Keychain, NoSecretService) {
  KeyringSession bus_only(KeyringSession::Mode::NoService);
  const std::string prefix = "The system keychain is unavailable (Couldn't access platform secure storage: ";
  EXPECT_EQ(secret::secret_get("a"), std::nullopt);
  const auto set = secret::secret_set("a", "1").failure();
  ASSERT_TRUE(set);
  // rfind from position 0 can match just at the start, which makes this a prefix test; the detail
  // after the prefix is left open.
  EXPECT_EQ(set->rfind(prefix, 0), 0u) << *set;
  EXPECT_EQ(secret::health().rfind(prefix, 0), 0u) << secret::health();
  const auto del = secret::secret_delete("a").failure();
  ASSERT_TRUE(del);
  EXPECT_EQ(del->rfind(prefix, 0), 0u) << *del;
}

TEST(Keychain, NoDefaultCollection) {
  KeyringSession keyring(KeyringSession::Mode::NoDefault);
  const std::string text =
      "The system keychain is unavailable (Couldn't access platform secure storage: there is no default keyring)";
  EXPECT_EQ(secret::secret_set("a", "1").failure(), text);
  EXPECT_EQ(secret::health(), text);
  EXPECT_EQ(secret::secret_get("a"), std::nullopt);
  // Deleting doesn't need a default collection: nothing is found, and that is success.
  EXPECT_EQ(secret::secret_delete("a").failure(), std::nullopt);
}

TEST(Keychain, NoBus) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(secret::secret_get("a"), std::nullopt);
  EXPECT_EQ(secret::secret_set("a", "1").failure(),
            "The system keychain is unavailable (Couldn't access platform secure storage: Cannot autolaunch D-Bus "
            "without X11 $DISPLAY)");
  EXPECT_EQ(secret::health().rfind("The system keychain is unavailable (", 0), 0u);
}

TEST(Keychain, Explain) {
  namespace kc = platform::keychain;
  // A platform failure concerns the keychain itself and gets the longer wording; the other two
  // concern one item and keep their own text.
  EXPECT_EQ(secret::explain(kc::platform_failure("boom")),
            "The system keychain is unavailable (Platform secure storage failure: boom)");
  EXPECT_EQ(secret::explain(kc::no_entry()), "No matching entry found in secure storage");
  EXPECT_EQ(secret::explain(kc::bad_encoding()), "Data is not UTF-8 encoded");
}

TEST(Keychain, Commands) {
  KeyringSession keyring;
  EXPECT_TRUE(secret::secret_get_command("a").value().is_null());
  ASSERT_TRUE(secret::secret_set_command("a", "pw").is_ok());
  EXPECT_EQ(secret::secret_get_command("a").value(), "pw");
  EXPECT_TRUE(secret::secret_delete_command("a").is_ok());
  EXPECT_EQ(*secret::secret_set_command("", "pw").failure(), "Attribute user is invalid: cannot be empty");
}

TEST(SitePasswords, RenameSwapChainAndMove) {
  KeyringSession keyring;
  ASSERT_TRUE(sites::write({site("a", true), site("b", true), site("c", false)}).is_ok());
  ASSERT_FALSE(secret::secret_set("a", "pa").failure());
  ASSERT_FALSE(secret::secret_set("b", "pb").failure());
  // Swap: each keeps its own password under its new name.
  ASSERT_TRUE(sites::rename_sites({{"a", "b"}, {"b", "a"}}).is_ok());
  // Moving one password at a time would overwrite "pb" with "pa" before it was read; both have to
  // be read before either is written.
  EXPECT_EQ(secret::secret_get("a"), "pb");
  EXPECT_EQ(secret::secret_get("b"), "pa");
  // Chain b→c is refused since c exists and is not renamed; a→d, b→a moves both.
  ASSERT_TRUE(sites::rename_sites({{"a", "d"}, {"b", "a"}}).is_ok());
  // After the swap "a" holds "pb", so that goes to "d", and "pa" goes from "b" to "a".
  EXPECT_EQ(secret::secret_get("d"), "pb");
  EXPECT_EQ(secret::secret_get("a"), "pa");
  EXPECT_EQ(secret::secret_get("b"), std::nullopt);
  const auto v = sites::read();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].name, "a");
  EXPECT_TRUE(v[0].save_password);
  EXPECT_EQ(v[2].name, "d");
  EXPECT_TRUE(v[2].save_password);
}

TEST(SitePasswords, RenameWithoutStoredPasswordClearsFlag) {
  KeyringSession keyring;
  ASSERT_TRUE(sites::write({site("a", true)}).is_ok());
  ASSERT_TRUE(sites::rename_sites({{"a", "b"}}).is_ok());
  const auto v = sites::read();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].name, "b");
  // The flag was set but the keyring held nothing to move; kept, it would promise a password that
  // isn't there.
  EXPECT_FALSE(v[0].save_password);
}

TEST(SitePasswords, RenameKeepsPasswordsWhenWriteFails) {
  KeyringSession keyring;
  ASSERT_TRUE(sites::write({site("a", true), site("b", true)}).is_ok());
  ASSERT_FALSE(secret::secret_set("a", "pa").failure());
  ASSERT_FALSE(secret::secret_set("b", "pb").failure());
  // No site is called "c", but b→c would overwrite this item, so a failed batch must leave it
  // intact too.
  ASSERT_FALSE(secret::secret_set("c", "stale").failure());
  // A file-size limit makes the final write fail, even for root.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Two sites need more than 100 bytes, and with the signal ignored a write past the limit returns
  // an error instead of ending the process. Just the soft limit is lowered, so it can be raised
  // again without privileges.
  small.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto failure = sites::rename_sites({{"a", "b"}, {"b", "c"}}).failure();
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit is already restored here, before a check can write output or end the test.
  EXPECT_EQ(failure, "File too large (os error 27)");
  ASSERT_TRUE(failure);
  EXPECT_EQ(secret::secret_get("a"), "pa");
  EXPECT_EQ(secret::secret_get("b"), "pb");
  EXPECT_EQ(secret::secret_get("c"), "stale");
  const auto v = sites::read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].name, "a");
  EXPECT_EQ(v[1].name, "b");
}

TEST(SitePasswords, DuplicateCopiesPassword) {
  KeyringSession keyring;
  ASSERT_TRUE(sites::write({site("a", true), site("m", true)}).is_ok());
  ASSERT_FALSE(secret::secret_set("a", "pa").failure());
  ASSERT_TRUE(sites::duplicate_site("a", "b").is_ok());
  EXPECT_EQ(secret::secret_get("a"), "pa");
  EXPECT_EQ(secret::secret_get("b"), "pa");
  // Source without a keychain item: the copy has no saved password, the source is unchanged.
  ASSERT_TRUE(sites::duplicate_site("m", "n").is_ok());
  const auto v = sites::read();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_TRUE(v[2].save_password);  // m
  EXPECT_EQ(v[3].name, "n");
  EXPECT_FALSE(v[3].save_password);
}

TEST(SitePasswords, MovePassword) {
  KeyringSession keyring;
  EXPECT_FALSE(sites::move_password("x", "y", false));
  ASSERT_FALSE(secret::secret_set("x", "p").failure());
  // The last argument keeps the source: true copies to "y", false moves to "z". The answer tells
  // whether there was a password to carry.
  EXPECT_TRUE(sites::move_password("x", "y", true));
  EXPECT_EQ(secret::secret_get("x"), "p");
  EXPECT_TRUE(sites::move_password("x", "z", false));
  EXPECT_EQ(secret::secret_get("x"), std::nullopt);
  EXPECT_EQ(secret::secret_get("z"), "p");
}

}  // namespace
