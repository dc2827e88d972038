// The session commands: connect_session and disconnect.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "types.hpp"

namespace varnel_app::session {

// The connection form of the front end (`form`, snake_case keys), after the channel checked it.
struct ConnectForm {
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string username;
  std::string password;
  std::string key_path;
  bool use_jump = false;
  std::string auth_mode;
  std::string bucket;
  std::string region;
  std::string jump_host;
  std::uint16_t jump_port = 0;
  std::string jump_user;
  std::string jump_password;
  std::string jump_auth_mode;
  std::string jump_key_path;
};
// The form's fields, declared once: the channel's field rules and the decoding both come from here.
const std::vector<dispatch::FieldOf<ConnectForm>>& form_fields();
ConnectForm read_form(const nlohmann::json& form);

// The credentials the form describes, or the failure "unknown protocol: {}".
Outcome<varnel_core::Credentials> build_credentials(const ConnectForm& form, const std::optional<std::string>& trust);

struct Connected {
  std::uint32_t session_id = 0;
  std::vector<varnel_core::Entry> entries;
  std::string path;
  // The login's home on the server, where the remote pane's Home goes: "path" alone cannot tell it
  // once the session opened in a site's own folder or a reopened tab's last one.
  std::string home;
};
// The host-key question names the server as the form addressed it and the key's type.
struct UnknownHostKey {
  std::string fingerprint;
  std::string key_type;
  std::string host;
  std::uint16_t port = 0;
};
struct HostKeyMismatch {
  std::string fingerprint;
  std::string key_type;
  std::string host;
  std::uint16_t port = 0;
};
struct ConnectError {
  std::string message;
};
using ConnectResult = std::variant<Connected, UnknownHostKey, HostKeyMismatch, ConnectError>;
// Tagged by "status": "connected" (with "session_id", "entries", "path" and "home"), "unknown_host_key",
// "host_key_mismatch", "error"; the two host-key answers carry "fingerprint", "key_type", "host" and "port".
nlohmann::ordered_json to_json(const ConnectResult& r);

// Opens the connection, lists the start folder (the form's, else the login's home; falling back to
// "/") and only then registers the session. A failure leaves nothing behind and uses up no session id.
ConnectResult connect_session(Sessions& sessions, const ConnectForm& form, const std::optional<std::string>& trust);

// Stops a keep-up job bound to the session and removes the session; the connection closes when its
// last holder lets go. An unknown id changes nothing.
void disconnect(Sessions& sessions, platform::Shell& shell, std::uint32_t id);

// Binds connect_session and disconnect.
void bind_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app::session

namespace varnel_app::dispatch {
template <>
struct Param<session::ConnectForm> {
  static constexpr Kind kind = Kind::Record;
  static RecordCheck check() { return record_of(session::form_fields()); }
  static session::ConnectForm decode(const nlohmann::json& v) { return session::read_form(v); }
};
}  // namespace varnel_app::dispatch
