// The site, preference, keychain and import commands as the command channel calls them.
#include "settings/site_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/recording_shell.hpp"
#include "app/secret_service.hpp"
#include "settings/sites.hpp"
#include "support/harness.hpp"

namespace {

using nlohmann::json;
using varnel_app::dispatch::Context;
using varnel_test::Answered;

// Sends commands by name with JSON arguments and waits for the answer. ctx is built from sessions
// and shell, so they must stay declared above it: members are constructed in declaration order.
struct Channel {
  varnel_app::Sessions sessions;
  varnel_test::RecordingShell shell;
  varnel_app::dispatch::Dispatcher dispatcher;
  Context ctx{sessions, shell};

  Channel() { varnel_app::install_site_commands(dispatcher); }

  // Dispatches one command and blocks until its reply fills the promise. After 20 seconds it gives
  // a failed answer with the text "timeout", so a command that doesn't reply can't hang the tests
  // here.
  Answered call(const std::string& name, json args = json::object()) {
    // The promise is shared with the reply object, so a reply that comes after the timeout still
    // has one to fill.
    auto p = std::make_shared<std::promise<Answered>>();
    auto f = p->get_future();
    varnel_app::platform::Request r{name, std::move(args), std::make_unique<varnel_test::PromiseReply>(p), "main"};
    EXPECT_TRUE(dispatcher.dispatch(ctx, r)) << name;
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Answered{false, nullptr, "timeout"};
    return f.get();
  }
};

const json kSite = json::parse(R"({"name":"a","protocol":"sftp","host":"h","port":22,"username":"u"})");

TEST(SiteChannel, SitesRoundTrip) {
  Channel c;
  EXPECT_EQ(c.call("list_sites").value, json::array());
  ASSERT_TRUE(c.call("save_site", {{"site", kSite}}).ok);
  json b = kSite;
  b["name"] = "B";
  ASSERT_TRUE(c.call("save_site", {{"site", b}}).ok);
  auto list = c.call("list_sites");
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 2u);
  // Case is ignored in the order: by bytes "B" (66) would come before "a" (97).
  EXPECT_EQ(list.value[0]["name"], "a");
  // The key was not sent; the list gives its default.
  EXPECT_EQ(list.value[1]["color"], "");
  Answered r = c.call("rename_sites", {{"renames", json::parse(R"([["a","x//y"]])")}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure, "\u201Cx//y\u201D isn't a valid site name");
  ASSERT_TRUE(c.call("rename_sites", {{"renames", json::parse(R"([["a","c"]])")}}).ok);
  ASSERT_TRUE(c.call("duplicate_site", {{"from", "c"}, {"to", "d"}}).ok);
  EXPECT_EQ(c.call("duplicate_site", {{"from", "c"}, {"to", "d"}}).failure,
            "A site named \u201Cd\u201D already exists");
  ASSERT_TRUE(c.call("delete_site", {{"name", "B"}}).ok);
  EXPECT_EQ(c.call("list_sites").value.size(), 2u);
  ASSERT_TRUE(c.call("delete_all_sites").ok);
  EXPECT_EQ(c.call("list_sites").value, json::array());
}

TEST(SiteChannel, RecordRefusals) {
  Channel c;
  json no_name = kSite;
  no_name.erase("name");
  EXPECT_EQ(c.call("save_site", {{"site", no_name}}).failure,
            "invalid args `site` for command `save_site`: missing field `name`");
  json bad_port = kSite;
  bad_port["port"] = "22";
  EXPECT_EQ(c.call("save_site", {{"site", bad_port}}).failure,
            "invalid args `site` for command `save_site`: invalid type: string, expected u16");
  // -1 is an integer but outside the range, hence "invalid value"; the text "22" above is "invalid
  // type".
  EXPECT_EQ(c.call("save_prefs", {{"prefs", {{"max_parallel", -1}}}}).failure,
            "invalid args `prefs` for command `save_prefs`: invalid value: integer, expected u32");
  // A refused record must not reach the site file.
  EXPECT_FALSE(varnel_test::read_file(varnel_test::test_home() / ".config/varnel/sites-app.json").size());
}

TEST(SiteChannel, Prefs) {
  Channel c;
  auto loaded = c.call("load_prefs");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.value["max_parallel"], 2);
  const auto saved = c.call("save_prefs", {{"prefs", {{"max_parallel", 5}, {"unknown", 1}}}});
  ASSERT_TRUE(saved.ok) << saved.failure;
  EXPECT_EQ(c.call("load_prefs").value["max_parallel"], 5);
  // Saving replaces the whole record: confirm_delete wasn't sent, so it has its default.
  EXPECT_EQ(c.call("load_prefs").value["confirm_delete"], true);
}

TEST(SiteChannel, SecretsAndImports) {
  // Declared before the channel, so it also outlives it.
  varnel_test::KeyringSession keyring;
  Channel c;
  EXPECT_TRUE(c.call("secret_get", {{"account", "a"}}).value.is_null());
  ASSERT_TRUE(c.call("secret_set", {{"account", "a"}, {"password", "pw"}}).ok);
  EXPECT_EQ(c.call("secret_get", {{"account", "a"}}).value, "pw");
  ASSERT_TRUE(c.call("secret_delete", {{"account", "a"}}).ok);
  EXPECT_EQ(c.call("secret_set", {{"account", ""}, {"password", "pw"}}).failure,
            "Attribute user is invalid: cannot be empty");

  auto w = c.call("import_winscp", {{"text", "[Sessions\\s]\nHostName=h\n"}});
  ASSERT_TRUE(w.ok) << w.failure;
  // The JSON library keeps object keys sorted, so comparing the dumped text is stable.
  EXPECT_EQ(w.value.dump(), R"({"imported":1,"passwords":0,"skipped":[],"warnings":[]})");
  EXPECT_EQ(c.call("import_winscp", {{"text", ""}}).failure,
            "No [Sessions\\\u2026] entries found \u2014 is this a WinSCP.ini export?");
  varnel_test::write_file(varnel_test::test_home() / ".ssh/config", "Host web\n");
  auto s = c.call("import_ssh_config");
  ASSERT_TRUE(s.ok) << s.failure;
  EXPECT_EQ(s.value["imported"], 1);
  // One site from WinSCP and one from the ssh file; "Host web" needs no HostName.
  EXPECT_EQ(c.call("list_sites").value.size(), 2u);
}

// WinSCP writes a NUL as "%00": such a name is refused, and one that reached the site file some
// other way crosses the channel as itself, so deleting it never deletes "nulA".
TEST(SiteChannel, ANulInASiteNameNeverAddressesAnotherSite) {
  using namespace std::string_literals;
  Channel c;
  auto names = [&] {
    std::vector<std::string> out;
    // The loop binds to a member of the temporary answer, which keeps that answer alive until the
    // loop ends.
    for (const auto& site : c.call("list_sites").value) out.push_back(site["name"]);
    return out;
  };
  auto w = c.call("import_winscp", {{"text",
                                     "[Sessions\\nul%0041]\nHostName=h1\n[Sessions\\nulA]\nHostName=h2\n"
                                     "[Sessions\\ssh%00]\nHostName=h3\n"}});
  ASSERT_TRUE(w.ok) << w.failure;
  // "%00" is read as the NUL and "41" as plain text; read together as one code, 0x41, the name
  // would be "nulA".
  EXPECT_EQ(w.value["imported"], 1);
  EXPECT_EQ(w.value["skipped"],
            json::array({"nul%0041 \u2014 name holds a NUL character", "ssh%00 \u2014 name holds a NUL character"}));
  EXPECT_EQ(names(), std::vector<std::string>{"nulA"});

  // The s suffix keeps the NUL, which would otherwise end the text. "41" is added separately
  // because "\041" is one octal escape, an exclamation mark.
  varnel_test::write_file(varnel_test::test_home() / ".ssh/config", "Host nul\0"s + "41 web\n");
  auto s = c.call("import_ssh_config");
  ASSERT_TRUE(s.ok) << s.failure;
  EXPECT_EQ(s.value["skipped"], json::array({"nul\\041 \u2014 name holds a NUL character"}));

  std::vector<varnel_app::sites::Site> stored = varnel_app::sites::read();
  varnel_app::sites::Site nul;
  nul.name = "nul\0"s + "41";
  nul.host = "h0";
  stored.push_back(nul);
  // write takes the name the importers refuse, and keeps the order given.
  ASSERT_TRUE(varnel_app::sites::write(stored).is_ok());
  // On the wire the NUL is followed by "00", and then comes the "41" of the name itself.
  const std::string wire = "nul\0"s + "0041";
  EXPECT_EQ(names(), (std::vector<std::string>{"nulA", "web", wire}));
  ASSERT_TRUE(c.call("delete_site", {{"name", wire}}).ok);
  EXPECT_EQ(names(), (std::vector<std::string>{"nulA", "web"}));
}

}  // namespace
