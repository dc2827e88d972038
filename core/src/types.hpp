// Plain records shared by every transport and operation, and the one error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace varnel_core {

enum class Protocol : std::uint8_t { Sftp = 0, Ftp = 1, Ftps = 2, S3 = 3 };

namespace auth {
struct Password {
  std::string password;
};
struct Key {
  std::string path;
  std::optional<std::string> passphrase;
};
struct Agent {};
struct Anonymous {};
}  // namespace auth

using Auth = std::variant<auth::Password, auth::Key, auth::Agent, auth::Anonymous>;

namespace host_key {
struct Ask {};
struct AcceptNew {};
struct Trust {
  std::string fingerprint;
};
}  // namespace host_key

using HostKeyCheck = std::variant<host_key::Ask, host_key::AcceptNew, host_key::Trust>;

struct JumpHost {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  Auth auth = auth::Agent{};
  HostKeyCheck host_key = host_key::AcceptNew{};
};

struct Credentials {
  Protocol protocol = Protocol::Sftp;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  Auth auth = auth::Agent{};
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  HostKeyCheck host_key = host_key::Ask{};
  std::optional<JumpHost> jump;

  // Every field is a value, so the copy is deep and independent.
  Credentials clone() const { return *this; }
};

struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> perms;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  // A device, pipe or socket, as "ls" marks its type: 'b', 'c', 'p' or 's'; 0 for everything
  // else. Such an entry is listed, never transferred as a file.
  char special = 0;
  // How many seconds `mtime` may lie below the true time: 1 where the server tells seconds, 60 for
  // an FTP listing's "HH:MM", a day for a listing's date with a year and no time.
  std::int64_t mtime_step = 1;

  bool operator==(const Entry&) const = default;
};

// The nine characters rwxrwxrwx of `Entry::perms` for the permission bits of a mode; set-id and
// sticky bits are not shown.
std::string perm_string(std::uint32_t mode);

struct ExecResult {
  // glibc defines stdout/stderr as macros that expand to themselves, so these names are safe.
  std::string stdout;
  std::string stderr;
  // -1 when the server reported no exit status (a signal ended the command).
  std::int32_t exit_code = -1;
};

enum class ErrorKind {
  Connection,
  Auth,
  Io,
  Protocol,
  NotImplemented,
  Cancelled,
  UnknownHostKey,
  HostKeyMismatch,
};

// Why a failure happened, where code decides on it: a value, never read back from the text.
enum class Cause : std::uint8_t {
  None,
  ChangedOnServer,  // the server's file changed while it was copied
  ChangedLocally,   // the local file changed while it was copied
  PassedOver,       // an entry a walk does not transfer (its type, its name, gone since the listing)
  NoSpace,          // the target refused the write: disk full or quota
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  // The carried value: a message, or a fingerprint for the two host-key kinds.
  std::string text;
  // The two host-key kinds: the key's algorithm name ("ssh-ed25519") and the server that presented
  // it (a jump host's own key names the jump host), empty and 0 when unknown.
  std::string key_type = {};
  std::string key_host = {};
  std::uint16_t key_port = 0;
  Cause cause = Cause::None;

  static Error connection(std::string t) { return {ErrorKind::Connection, std::move(t)}; }
  static Error auth(std::string t) { return {ErrorKind::Auth, std::move(t)}; }
  static Error io(std::string t) { return {ErrorKind::Io, std::move(t)}; }
  // An input/output error from a system error number: "<message> (os error N)".
  static Error io_os(int errnum);
  static Error protocol(std::string t) { return {ErrorKind::Protocol, std::move(t)}; }
  static Error not_implemented(std::string t) { return {ErrorKind::NotImplemented, std::move(t)}; }
  static Error cancelled() { return {ErrorKind::Cancelled, {}}; }
  static Error unknown_host_key(std::string fp, std::string key_type = {}, std::string host = {},
                                std::uint16_t port = 0) {
    return {ErrorKind::UnknownHostKey, std::move(fp), std::move(key_type), std::move(host), port};
  }
  static Error host_key_mismatch(std::string fp, std::string key_type = {}, std::string host = {},
                                 std::uint16_t port = 0) {
    return {ErrorKind::HostKeyMismatch, std::move(fp), std::move(key_type), std::move(host), port};
  }

  // The text the user sees.
  std::string display() const;

  // The same failure as another kind; its cause stays.
  Error as_kind(ErrorKind k) && {
    kind = k;
    return std::move(*this);
  }

  // Failures after which the connection may be gone.
  bool looks_like_lost_connection() const {
    return kind == ErrorKind::Connection || kind == ErrorKind::Io || kind == ErrorKind::Protocol;
  }
};

// The operating system's text for an error number: "<message> (os error N)".
std::string os_error_text(int errnum);

// A value or an Error. Errors cross module borders as values, never as exceptions.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace varnel_core

// Propagate an error out of the calling function.
#define VARNEL_TRY(expr)                                         \
  do {                                                           \
    auto varnel_try_r_ = (expr);                                 \
    if (!varnel_try_r_) return std::move(varnel_try_r_).error(); \
  } while (0)
