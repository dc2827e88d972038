// From the connection form to Credentials, and the JSON forms of entries and results.
#include <gtest/gtest.h>

#include "browse/home.hpp"
#include "browse/remote_files.hpp"
#include "session/session_commands.hpp"

namespace {

using nlohmann::json;
namespace session = varnel_app::session;
namespace core = varnel_core;

core::Credentials creds(json form, std::optional<std::string> trust = std::nullopt) {
  auto r = session::build_credentials(session::read_form(form), trust);
  EXPECT_TRUE(r.is_ok()) << form.dump();
  return r.is_ok() ? *r : core::Credentials{};
}

json base(const std::string& protocol) {
  return {{"protocol", protocol}, {"host", "h"}, {"port", 2222}, {"username", "u"}, {"password", "pw"}};
}

TEST(ConnectForm, ProtocolWords) {
  EXPECT_EQ(creds(base("sftp")).protocol, core::Protocol::Sftp);
  EXPECT_EQ(creds(base("ftp")).protocol, core::Protocol::Ftp);
  EXPECT_EQ(creds(base("ftps")).protocol, core::Protocol::Ftps);
  EXPECT_EQ(creds(base("s3")).protocol, core::Protocol::S3);
  for (const char* word : {"SFTP", "Sftp", " sftp", "scp", ""}) {
    auto r = session::build_credentials(session::read_form(base(word)), std::nullopt);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().text, std::string("unknown protocol: ") + word);
  }
}

TEST(ConnectForm, Logins) {
  auto f = base("sftp");
  const auto c = creds(f);
  EXPECT_EQ(c.host, "h");
  EXPECT_EQ(c.port, 2222);
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(std::get<core::auth::Password>(c.auth).password, "pw");

  f["auth_mode"] = "key";
  f["key_path"] = "~/.ssh/id";
  auto key = std::get<core::auth::Key>(creds(f).auth);
  EXPECT_EQ(key.path, varnel_app::expand_home("~/.ssh/id"));
  EXPECT_EQ(key.passphrase, "pw");
  f["password"] = "";
  EXPECT_EQ(std::get<core::auth::Key>(creds(f).auth).passphrase, std::nullopt);

  f["auth_mode"] = "agent";
  EXPECT_TRUE(std::holds_alternative<core::auth::Agent>(creds(f).auth));
  f["auth_mode"] = "Key";
  EXPECT_TRUE(std::holds_alternative<core::auth::Password>(creds(f).auth));

  // FTP and S3 always log in with the password.
  auto ftp = base("ftp");
  ftp["auth_mode"] = "key";
  EXPECT_EQ(std::get<core::auth::Password>(creds(ftp).auth).password, "pw");
}

TEST(ConnectForm, HostKeyDecision) {
  EXPECT_TRUE(std::holds_alternative<core::host_key::Ask>(creds(base("sftp")).host_key));
  EXPECT_EQ(std::get<core::host_key::Trust>(creds(base("sftp"), "SHA256:x").host_key).fingerprint, "SHA256:x");
  EXPECT_EQ(std::get<core::host_key::Trust>(creds(base("sftp"), "").host_key).fingerprint, "");
}

TEST(ConnectForm, BucketAndRegionOnlyForS3) {
  auto f = base("s3");
  EXPECT_FALSE(creds(f).bucket);
  EXPECT_FALSE(creds(f).region);
  f["bucket"] = "b";
  f["region"] = "eu-west-1";
  EXPECT_EQ(creds(f).bucket, "b");
  EXPECT_EQ(creds(f).region, "eu-west-1");
  f["protocol"] = "sftp";
  EXPECT_FALSE(creds(f).bucket);
  EXPECT_FALSE(creds(f).region);
}

TEST(ConnectForm, JumpHost) {
  auto f = base("sftp");
  f["use_jump"] = true;
  EXPECT_FALSE(creds(f).jump);  // no jump host named
  f["jump_host"] = "j";
  f["jump_user"] = "ju";
  f["jump_password"] = "jpw";
  auto j = creds(f).jump;
  ASSERT_TRUE(j);
  EXPECT_EQ(j->host, "j");
  EXPECT_EQ(j->port, 22);
  EXPECT_EQ(j->username, "ju");
  EXPECT_EQ(std::get<core::auth::Password>(j->auth).password, "jpw");
  EXPECT_TRUE(std::holds_alternative<core::host_key::AcceptNew>(j->host_key));
  f["jump_port"] = 2200;
  f["jump_auth_mode"] = "key";
  f["jump_key_path"] = "/k";
  j = creds(f).jump;
  EXPECT_EQ(j->port, 2200);
  EXPECT_EQ(std::get<core::auth::Key>(j->auth).path, "/k");
  f["use_jump"] = false;
  EXPECT_FALSE(creds(f).jump);
  f["use_jump"] = true;
  f["protocol"] = "ftp";
  EXPECT_FALSE(creds(f).jump);
}

TEST(ConnectForm, JsonForms) {
  core::Entry e;
  e.name = "a";
  e.size = 5;
  EXPECT_EQ(
      varnel_app::entry_dto(e).dump(),
      R"({"name":"a","is_dir":false,"is_symlink":false,"size":5,"mtime":null,"perms":null,"uid":null,"gid":null})");
  e.mtime = -1;
  e.perms = "rwxr-x---";
  e.uid = 0;
  e.gid = 7;
  EXPECT_EQ(
      varnel_app::entry_dto(e).dump(),
      R"({"name":"a","is_dir":false,"is_symlink":false,"size":5,"mtime":-1,"perms":"rwxr-x---","uid":0,"gid":7})");
  EXPECT_EQ(session::to_json(session::Connected{3, {}, "/x", "/home/a"}).dump(),
            R"({"status":"connected","session_id":3,"entries":[],"path":"/x","home":"/home/a"})");
  EXPECT_EQ(
      session::to_json(session::UnknownHostKey{"SHA256:k", "ssh-ed25519", "h", 2222}).dump(),
      R"({"status":"unknown_host_key","fingerprint":"SHA256:k","key_type":"ssh-ed25519","host":"h","port":2222})");
  EXPECT_EQ(session::to_json(session::HostKeyMismatch{"SHA256:k", "ssh-rsa", "h", 22}).dump(),
            R"({"status":"host_key_mismatch","fingerprint":"SHA256:k","key_type":"ssh-rsa","host":"h","port":22})");
  EXPECT_EQ(session::to_json(session::ConnectError{"m"}).dump(), R"({"status":"error","message":"m"})");
}

TEST(ExpandHome, Rules) {
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(varnel_app::expand_home("~/x"), "/home/u/x");
  EXPECT_EQ(varnel_app::expand_home("~/"), "/home/u/");
  EXPECT_EQ(varnel_app::expand_home("~//x"), "/x");
  EXPECT_EQ(varnel_app::expand_home("~"), "~");
  EXPECT_EQ(varnel_app::expand_home("~name/x"), "~name/x");
  EXPECT_EQ(varnel_app::expand_home("/x/~/y"), "/x/~/y");
  ::setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(varnel_app::expand_home("~/x"), "/home/u/x");
}

}  // namespace
