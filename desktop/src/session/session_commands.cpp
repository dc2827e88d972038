/*
 * Turns the front end's connection form into transport credentials, opens the connection and
 * registers the resulting session. The form is decoded through one field table, mapped to
 * credentials and handed to the transport; the outcome travels as one variant that becomes
 * status-tagged JSON at the end. A session is put together only after a folder listing succeeded,
 * so earlier failures return without touching the session registry. Disconnecting runs the other
 * way: the keep-up job stops first, then the session leaves the registry.
 */
#include "session/session_commands.hpp"

#include "browse/home.hpp"
#include "browse/remote_files.hpp"
#include "connect/connect.hpp"
#include "jobs/keepup.hpp"
#include "jobs/transfers.hpp"
#include "transport/capabilities.hpp"

namespace varnel_app::session {

namespace core = varnel_core;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The SFTP rule for a login: "key" with an optional passphrase, "agent", else the password.
core::Auth sftp_auth(const std::string& mode, const std::string& key_path, const std::string& password) {
  // For a key login the password field holds the passphrase. An empty one leaves the optional
  // unset, which says "no passphrase" rather than "an empty passphrase".
  if (mode == "key") {
    std::optional<std::string> passphrase;
    if (!password.empty()) passphrase = password;
    return core::auth::Key{expand_home(key_path), passphrase};
  }
  if (mode == "agent") return core::auth::Agent{};
  // An empty or unknown mode ends here too, so a form without "auth_mode" logs in by password.
  return core::auth::Password{password};
}

// The words are matched exactly: "SFTP" gives nothing, which build_credentials reports as an
// unknown protocol.
std::optional<core::Protocol> protocol_of(const std::string& word) {
  if (word == "sftp") return core::Protocol::Sftp;
  if (word == "ftp") return core::Protocol::Ftp;
  if (word == "ftps") return core::Protocol::Ftps;
  if (word == "s3") return core::Protocol::S3;
  return std::nullopt;
}

// The key's own server when the error names one (a jump host's key), else the form's server.
ConnectResult failed_connect(const core::Error& e, const core::Credentials& creds) {
  // Host and port are chosen by the same test on key_host, so the two always belong to the same
  // server.
  std::string host = e.key_host.empty() ? creds.host : e.key_host;
  const std::uint16_t port = e.key_host.empty() ? creds.port : e.key_port;
  switch (e.kind) {
    case core::ErrorKind::UnknownHostKey: return UnknownHostKey{e.text, e.key_type, std::move(host), port};
    case core::ErrorKind::HostKeyMismatch: return HostKeyMismatch{e.text, e.key_type, std::move(host), port};
    default: return ConnectError{e.display()};
  }
}

// A server that cannot name the login's folder starts it at the top.
std::string home_of(core::Transport& transport) {
  // A failed look-up and an empty answer are treated alike, so a missing home does not fail the
  // connection and the result is never empty.
  auto home = transport.home_folder();
  return home && !home->empty() ? std::move(home).value() : std::string("/");
}

template <class Question>
void host_key_json(ordered_json& j, const Question& q) {
  j["fingerprint"] = q.fingerprint;
  j["key_type"] = q.key_type;
  j["host"] = q.host;
  j["port"] = q.port;
}

}  // namespace

// Built on first use and kept for the life of the program, so the returned reference stays valid.
// A new member of ConnectForm is filled from the form only once it has an entry here.
const std::vector<dispatch::FieldOf<ConnectForm>>& form_fields() {
  using dispatch::Presence;
  using F = ConnectForm;
  static const std::vector<dispatch::FieldOf<ConnectForm>> fields = {
      {"protocol", &F::protocol, Presence::Required},
      {"host", &F::host, Presence::Required},
      {"port", &F::port, Presence::Required},
      {"path", &F::path},
      {"username", &F::username, Presence::Required},
      {"password", &F::password, Presence::Required},
      {"key_path", &F::key_path},
      {"use_jump", &F::use_jump},
      {"auth_mode", &F::auth_mode},
      {"bucket", &F::bucket},
      {"region", &F::region},
      {"jump_host", &F::jump_host},
      {"jump_port", &F::jump_port},
      {"jump_user", &F::jump_user},
      {"jump_password", &F::jump_password},
      {"jump_auth_mode", &F::jump_auth_mode},
      {"jump_key_path", &F::jump_key_path},
  };
  return fields;
}

ConnectForm read_form(const json& form) { return dispatch::read_record(form, form_fields()); }

// The protocol's capabilities decide which fields count, so values left in the form from another
// protocol are dropped here instead of reaching the transport.
Outcome<core::Credentials> build_credentials(const ConnectForm& form, const std::optional<std::string>& trust) {
  const auto protocol = protocol_of(form.protocol);
  if (!protocol) return Failure{"unknown protocol: " + form.protocol};
  core::Credentials c;
  c.protocol = *protocol;
  c.host = form.host;
  c.port = form.port;
  c.username = form.username;
  const auto caps = core::transport::capabilities(*protocol);
  // auth_mode is read only where the protocol has SSH logins; elsewhere the password is used even
  // when the form says "key".
  c.auth = caps.ssh_auth ? sftp_auth(form.auth_mode, form.key_path, form.password)
                         : core::Auth(core::auth::Password{form.password});
  if (caps.bucket) {
    if (!form.bucket.empty()) c.bucket = form.bucket;
    if (!form.region.empty()) c.region = form.region;
  }
  if (trust)
    c.host_key = core::host_key::Trust{*trust};
  else
    c.host_key = core::host_key::Ask{};
  // The use_jump flag alone is not enough: with an empty jump_host the connection goes direct.
  if (caps.jump_host && form.use_jump && !form.jump_host.empty()) {
    core::JumpHost j;
    j.host = form.jump_host;
    // The form's initial port value 0 stands for the usual SSH port: 0 becomes 22, while 2222
    // stays 2222.
    j.port = form.jump_port == 0 ? 22 : form.jump_port;
    j.username = form.jump_user;
    j.auth = sftp_auth(form.jump_auth_mode, form.jump_key_path, form.jump_password);
    j.host_key = core::host_key::AcceptNew{};
    c.jump = std::move(j);
  }
  return c;
}

// The last branch takes whatever is left to be a ConnectError. A fifth alternative in the variant
// would make std::get throw there, so it needs a branch of its own.
ordered_json to_json(const ConnectResult& r) {
  ordered_json j;
  if (const auto* c = std::get_if<Connected>(&r)) {
    j["status"] = "connected";
    j["session_id"] = c->session_id;
    j["entries"] = entries_dto(c->entries);
    j["path"] = c->path;
    j["home"] = c->home;
  } else if (const auto* u = std::get_if<UnknownHostKey>(&r)) {
    j["status"] = "unknown_host_key";
    host_key_json(j, *u);
  } else if (const auto* m = std::get_if<HostKeyMismatch>(&r)) {
    j["status"] = "host_key_mismatch";
    host_key_json(j, *m);
  } else {
    j["status"] = "error";
    j["message"] = std::get<ConnectError>(r).message;
  }
  return j;
}

ConnectResult connect_session(Sessions& sessions, const ConnectForm& form, const std::optional<std::string>& trust) {
  auto built = build_credentials(form, trust);
  if (!built.is_ok()) return ConnectError{built.error().text};
  const auto& creds = *built;

  auto opened = core::transport::connect(creds);
  if (!opened) return failed_connect(opened.error(), creds);
  core::TransportPtr transport = std::move(opened).value();
  const std::string home = home_of(*transport);
  const std::string start = form.path.empty() ? home : form.path;

  bool fell_back = false;
  auto entries = transport->list_dir(start);
  if (!entries) {
    // When the start folder was already "/", the fallback would only repeat the same request.
    if (start == "/") return ConnectError{entries.error().display()};
    auto root = transport->list_dir("/");
    // The first listing's error is reported, because it concerns the folder that was asked for.
    if (!root) return ConnectError{entries.error().display()};
    entries = std::move(root);
    fell_back = true;
  }

  // The id is taken only now, so a failed connect uses none up.
  const std::uint32_t id = sessions.take_id();
  auto session = std::make_shared<SessionState>(id);
  session->transfer_manager =
      std::make_shared<transfers::TransferManager>(id, sessions.max_parallel.load(), sessions.writes, sessions.ended());
  sessions.insert(session);
  {
    // The session can be reached through the registry from the insert on, so its members are set
    // under their mutexes. Each lock has its own block, so the two are never held together.
    std::lock_guard lock(session->transport_mutex);
    session->transport = std::move(transport);
  }
  {
    std::lock_guard lock(session->creds_mutex);
    session->creds = creds.clone();
  }
  session->transfer_manager->store_creds(creds);
  // The path must match the listed entries. With a form path "/old" that fails and a home of
  // "/home/u", the answer has path "/" and home "/home/u".
  return Connected{id, std::move(entries).value(), fell_back ? std::string("/") : start, home};
}

void disconnect(Sessions& sessions, platform::Shell& shell, std::uint32_t id) {
  // The job is stopped while its session is still registered. The event goes out only when stop
  // answers true.
  if (keepup::stop(id)) keepup::emit(shell, keepup::Disconnected{id});
  sessions.remove(id);
}

void bind_commands(dispatch::Dispatcher& d) {
  d.bind("connect_session", [](dispatch::Context& ctx, const ConnectForm& form, std::optional<std::string> trust) {
    // A failed connection is still an ok answer at the command level; the caller has to look at
    // "status" to tell the outcomes apart.
    return Answer::ok(to_json(connect_session(ctx.sessions, form, trust)));
  });
  d.bind("disconnect", [](dispatch::Context& ctx, std::uint32_t id) {
    disconnect(ctx.sessions, ctx.shell, id);
    return Answer::ok();
  });
}

}  // namespace varnel_app::session
