/*
 * Logs a session in with a password, a key file or the SSH agent, and turns what went wrong into a
 * Status. `authenticate` takes the session lock and picks the login by the variant held in `auth`;
 * the logins run under that lock and do not take it themselves. Failures reported by libssh2 pass
 * through `auth_or_connect`, which separates refused credentials from other trouble.
 */
#include "sftp/auth.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace varnel_core::sftp {
namespace {

constexpr char PUTTY_SIGNATURE[] = "PuTTY-User-Key-File";
// Leaves out the terminating NUL, so 19 bytes are compared and not 20.
constexpr std::size_t PUTTY_SIGNATURE_LEN = sizeof PUTTY_SIGNATURE - 1;

// A `c_str()` argument passed without a length would end at the first NUL, naming another path,
// user or passphrase.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

Error nul_error() {
  return Error::connection(LibError{false, LIBSSH2_ERROR_INVAL, "argument contains a NUL character"}.text());
}

// Answers every prompt of every info request with the one password.
struct SingleResponse {
  std::string password;
};

// `abstract` points at the session's own user pointer, which `password_login` has aimed at its
// responder. The prompts' wording is not looked at.
void single_response_cb(const char*, int, const char*, int, int num_prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                        LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  const auto* r = static_cast<const SingleResponse*>(*abstract);
  for (int i = 0; i < num_prompts; ++i) {
    // libssh2 frees the answers with its default free().
    char* text = static_cast<char*>(std::malloc(r->password.size() + 1));
    if (!text) {
      // An answer without memory goes out empty, and the loop still fills in the remaining ones.
      responses[i].text = nullptr;
      responses[i].length = 0;
      continue;
    }
    std::memcpy(text, r->password.data(), r->password.size());
    text[r->password.size()] = '\0';
    responses[i].text = text;
    // The length excludes the terminator: a password of 3 bytes takes 4 and is sent as 3.
    responses[i].length = static_cast<unsigned int>(r->password.size());
  }
}

// Tries the plain password method first, then keyboard-interactive with the same password. If both
// fail, the error returned is that of the second.
Status password_login(Session& s, const std::string& user, const std::string& password) {
  if (has_nul(user) || has_nul(password)) return nul_error();
  libssh2_userauth_password_ex(s.get(), user.c_str(), static_cast<unsigned int>(user.size()), password.c_str(),
                               static_cast<unsigned int>(password.size()), nullptr);
  // The session is asked instead of the return code, which is dropped because a failure here just
  // leads on to the second method.
  if (libssh2_userauth_authenticated(s.get())) return {};
  SingleResponse responder{password};
  void** abstract = libssh2_session_abstract(s.get());
  // The responder lives on this stack frame, so the earlier pointer is put back before returning,
  // whatever the outcome.
  void* saved = *abstract;
  *abstract = &responder;
  const int rc = libssh2_userauth_keyboard_interactive_ex(s.get(), user.c_str(), static_cast<unsigned int>(user.size()),
                                                          single_response_cb);
  *abstract = saved;
  if (rc != 0) return auth_or_connect(s.last_error());
  return {};
}

Status key_login(Session& s, const std::string& user, const auth::Key& key) {
  if (FILE* f = std::fopen(key.path.c_str(), "rb")) {
    char head[PUTTY_SIGNATURE_LEN];
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // A file shorter than the signature cannot match. One that fails to open skips this check, and
    // libssh2 reports on it below.
    if (n == PUTTY_SIGNATURE_LEN && std::memcmp(head, PUTTY_SIGNATURE, PUTTY_SIGNATURE_LEN) == 0)
      return Error::auth(key.path +
                         " is a PuTTY key (.ppk), which this SSH library cannot read. Convert it in PuTTYgen "
                         "(Conversions \u25b8 Export OpenSSH key) and point the site at the exported file.");
  }
  if (has_nul(user) || has_nul(key.path) || (key.passphrase && has_nul(*key.passphrase))) return nul_error();
  const int rc =
      libssh2_userauth_publickey_fromfile_ex(s.get(), user.c_str(), static_cast<unsigned int>(user.size()), nullptr,
                                             key.path.c_str(), key.passphrase ? key.passphrase->c_str() : nullptr);
  if (rc != 0) return auth_or_connect(s.last_error());
  return {};
}

}  // namespace

bool agent_configured() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  return sock != nullptr && *sock != '\0';
}

namespace {

// Runs on each return once `libssh2_agent_init` has succeeded, including when connecting failed.
struct AgentFree {
  void operator()(LIBSSH2_AGENT* a) const {
    libssh2_agent_disconnect(a);
    libssh2_agent_free(a);
  }
};

Status agent_login(Session& s, const std::string& user) {
  if (has_nul(user)) return nul_error();
  // libssh2's own text for this is "No auth sock variable".
  if (!agent_configured()) return Error::auth(NO_AGENT);
  std::unique_ptr<LIBSSH2_AGENT, AgentFree> agent(libssh2_agent_init(s.get()));
  if (!agent) {
    LibError e = s.last_error();
    if (e.message.empty()) e.message = "no other error listed";
    return auth_or_connect(e);
  }
  if (libssh2_agent_connect(agent.get()) != 0) return auth_or_connect(s.last_error());
  if (libssh2_agent_list_identities(agent.get()) != 0) return auth_or_connect(s.last_error());
  // A null previous identity asks for the start of the list. The entry belongs to the agent
  // handle, so it must be used before that is freed.
  libssh2_agent_publickey* identity = nullptr;
  const int got = libssh2_agent_get_identity(agent.get(), &identity, nullptr);
  if (got < 0) return auth_or_connect(s.last_error());
  // A result of 1 means the end of the list, here an empty agent. Code -34 is no refusal, so this
  // becomes a connection error.
  if (got == 1 || !identity) return auth_or_connect(LibError{false, -34, "no identities found in the ssh agent"});
  // Only the first identity is offered.
  if (libssh2_agent_userauth(agent.get(), user.c_str(), identity) != 0) return auth_or_connect(s.last_error());
  return {};
}

}  // namespace

Error auth_or_connect(const LibError& e) {
  // SFTP status codes are numbered separately, so one is not matched against the session codes.
  if (!e.sftp && (e.code == LIBSSH2_ERROR_AUTHENTICATION_FAILED || e.code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED))
    return Error::auth(e.text());
  return Error::connection(e.text());
}

Status authenticate(Session& s, const std::string& username, const Auth& auth) {
  // Held for the whole login, since the user pointer and last error belong to the session.
  std::lock_guard<std::mutex> g(s.lock());
  if (const auto* p = std::get_if<auth::Password>(&auth)) return password_login(s, username, p->password);
  if (const auto* k = std::get_if<auth::Key>(&auth)) return key_login(s, username, *k);
  if (std::holds_alternative<auth::Agent>(auth)) return agent_login(s, username);
  return Error::auth("SFTP requires credentials");
}

}  // namespace varnel_core::sftp
