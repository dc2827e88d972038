#include "ftp/ftp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "ftp/control.hpp"
#include "ftp/text.hpp"
#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "lib/text.hpp"
#include "net/tcp.hpp"

namespace varnel_core::ftp {
namespace {

Error as_connection(const Error& e) { return Error(e).as_kind(ErrorKind::Connection); }
Error as_protocol(const Error& e) { return Error(e).as_kind(ErrorKind::Protocol); }
Error as_io(const Error& e) {
  return e.kind == ErrorKind::Cancelled || e.kind == ErrorKind::Io ? e : Error(e).as_kind(ErrorKind::Io);
}

// A line break or NUL inside an argument would let a name smuggle in a second command.
Status check_arg(std::string_view arg) {
  if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    // The name, not the moment: trying again never helps.
    Error e = Error::protocol("Invalid argument: CR, LF and NUL cannot be sent in a command");
    e.cause = Cause::PassedOver;
    return e;
  }
  return {};
}

// A server's reply need not say which entry it refused ("550 Failed to open file."): the failure
// names it unless its text already does.
template <class R>
R naming(const std::string& path, R r) {
  if (r || r.error().kind == ErrorKind::Cancelled || r.error().text.find(path) != std::string::npos) return r;
  Error e = std::move(r).error();
  e.text += " (" + path + ")";
  return e;
}

int current_utc_year() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

bool has_line(std::string_view data) {
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) return true;
    if (lf == std::string_view::npos) break;
    data.remove_prefix(lf + 1);
  }
  return false;
}

// Closes a local file now, so that a late write failure is still seen.
Status close_file(UniqueFd& file) {
  const int err = file.close();
  if (err != 0 && err != EINTR) return Error::io_os(err);
  return {};
}

transport::Reader file_reader(int fd) {
  return [fd](char* buf, std::size_t cap) { return read_full(fd, buf, cap); };
}

transport::Writer file_writer(int fd) {
  return [fd](const char* buf, std::size_t len) { return write_all(fd, buf, len); };
}

}  // namespace

void preserve_ftp_mtime(const std::filesystem::path& local, std::optional<std::int64_t> mtime) {
  if (!mtime || *mtime == 0) return;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
  (void)::utimensat(AT_FDCWD, local.c_str(), times, 0);
}

// ---- set-up ----

namespace {

// The facts a listing reads, as RFC 3659 names them.
constexpr std::string_view WANTED_FACTS[] = {"type", "size", "modify", "unix.mode"};

// Listing with MLSD needs the server's MLST with its "type" fact; the facts not on by default
// ("*" marks those that are) are asked for.
Status ask_features(Control& c) {
  VARNEL_TRY(c.send("FEAT"));
  auto feat = c.reply();
  if (!feat) return as_connection(feat.error());
  if (feat->code == 211) {
    c.time_set = feature(*feat, "mfmt")   ? Control::TimeSet::Mfmt
                 : feature(*feat, "mdtm") ? Control::TimeSet::MdtmTried
                                          : Control::TimeSet::None;
    const auto rest = feature(*feat, "rest");
    c.offset_stor = rest && ascii_iequals(*rest, "stream") && feature(*feat, "size");
  }
  const auto facts = feat->code == 211 ? feature(*feat, "mlst") : std::nullopt;
  if (!facts) return {};
  std::string ask;
  bool has_type = false, all_on = true;
  for (std::string_view rest = *facts; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    std::string_view fact = rest.substr(0, semi);
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
    const bool on = fact.ends_with('*');
    if (on) fact.remove_suffix(1);
    for (const auto wanted : WANTED_FACTS) {
      if (!ascii_iequals(fact, wanted)) continue;
      has_type = has_type || wanted == "type";
      all_on = all_on && on;
      ask += std::string(fact) + ";";
    }
  }
  if (!has_type) return {};
  c.mlsd = true;
  if (!all_on) {
    auto opts = c.command("OPTS MLST " + ask, {200});
    if (!opts && opts.error().kind != ErrorKind::Protocol) return as_connection(opts.error());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<FtpTransport>> FtpTransport::connect(const Credentials& creds, const ConnectOptions& options) {
  std::string user, pass;
  if (const auto* pw = std::get_if<auth::Password>(&creds.auth)) {
    user = creds.username;
    pass = pw->password;
  } else if (std::holds_alternative<auth::Anonymous>(creds.auth)) {
    user = "anonymous";
    pass = "anonymous@";
  } else {
    return Error::auth("FTP supports password auth only");
  }
  // Such a login could never succeed; it is the login that is wrong, not the server.
  if (!check_arg(user) || !check_arg(pass))
    return Error::auth("the user name or password holds a line break or NUL, which FTP cannot send");

  auto sock = net::tcp_connect(creds.host, creds.port);
  if (!sock) return std::move(sock).error();
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(sock->get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return Error::io_os(errno);
  auto conn = std::make_unique<Control>(Stream(std::move(*sock)), peer, peer_len);
  VARNEL_TRY(conn->stream().set_timeouts(options.login_timeout));

  auto greeting = conn->reply();
  if (!greeting) return as_connection(greeting.error());
  if (greeting->code != 220) return as_connection(unexpected_reply(*greeting));

  if (creds.protocol == Protocol::Ftps) {
    auto tls = TlsConfig::create(creds.host);
    if (!tls) return std::move(tls).error();
    if (auto r = conn->command("AUTH TLS", {234}); !r) return as_connection(r.error());
    if (auto st = conn->stream().start_tls(**tls, false); !st) return as_connection(st.error());
    conn->set_tls(std::move(*tls));
    if (auto r = conn->command("PBSZ 0", {200}); !r) return as_connection(r.error());
    if (auto r = conn->command("PROT P", {200}); !r) return as_connection(r.error());
  }

  auto u = conn->command("USER " + user, {230, 331});
  if (!u) return login_error(u.error());
  if (u->code == 331) {
    if (auto p = conn->command("PASS " + pass, {230}); !p) return login_error(p.error());
  }
  // Binary transfers: a server that starts in ASCII mode would change files and refuse SIZE.
  if (auto t = conn->command("TYPE I", {200}); !t) return as_connection(t.error());
  VARNEL_TRY(ask_features(*conn));

  (void)conn->stream().set_timeouts(std::chrono::seconds(0));
  return std::make_unique<FtpTransport>(std::move(conn));
}

Result<TransportPtr> connect(const Credentials& creds) {
  auto t = FtpTransport::connect(creds);
  if (!t) return std::move(t).error();
  return TransportPtr(std::move(*t));
}

FtpTransport::FtpTransport(std::unique_ptr<Control> conn) : conn_(std::move(conn)) {}

Status FtpTransport::checked(const std::string& path) {
  VARNEL_TRY(check_arg(path));
  return conn_->learn_ff_form(path);
}
FtpTransport::~FtpTransport() = default;

// ---- listing and short operations ----

namespace {

Status simple(Control& c, const std::string& line, int expect) {
  auto r = c.command(line, {expect});
  if (!r) return as_protocol(r.error());
  return {};
}

// A command on one entry: `verb` and the path.
Status on_entry(Control& c, const std::string& verb, const std::string& path, int expect) {
  return naming(path, simple(c, verb + path, expect));
}

Result<Listing> list_lines(Control& c, const std::string& path) {
  auto data = list_raw(c, "LIST -a " + path);
  if (!data || !has_line(*data)) {
    data = list_raw(c, "LIST " + path);
    if (!data) return as_protocol(data.error());
  }
  return parse_listing(*data, current_utc_year());
}

// MLSD where the server has it. A server may announce MLST without serving MLSD for every
// folder, so LIST still has its chance then.
Result<Listing> list_any(Control& c, const std::string& path) {
  if (!c.mlsd) return list_lines(c, path);
  auto data = list_raw(c, "MLSD " + path);
  if (data) return parse_mlsd(*data);
  auto lines = list_lines(c, path);
  if (!lines) return as_protocol(data.error());
  return lines;
}

}  // namespace

Result<std::vector<Entry>> FtpTransport::list_dir(const std::string& path) { return naming(path, list_dir_at(path)); }

Result<std::vector<Entry>> FtpTransport::list_dir_at(const std::string& path) {
  VARNEL_TRY(checked(path));
  listing_complete_ = false;
  auto listing = list_any(*conn_, path);
  if (!listing) return std::move(listing).error();
  listing_complete_ = listing->complete;
  for (auto& e : listing->entries) e.mtime = conn_->our_time(e.mtime);
  return std::move(listing->entries);
}

Result<std::vector<std::string>> FtpTransport::links_in(const std::string& dir) {
  VARNEL_TRY(checked(dir));
  auto listing = list_lines(*conn_, dir);
  if (!listing) return naming(dir, Result<std::vector<std::string>>(std::move(listing).error()));
  std::vector<std::string> out;
  for (const auto& e : listing->entries)
    if (e.is_symlink) out.push_back(e.name);
  return out;
}

Status FtpTransport::mkdir(const std::string& path) {
  VARNEL_TRY(checked(path));
  return on_entry(*conn_, "MKD ", path, 257);
}

Status FtpTransport::remove_file(const std::string& path) {
  VARNEL_TRY(checked(path));
  return on_entry(*conn_, "DELE ", path, 250);
}

Status FtpTransport::remove_dir(const std::string& path) {
  VARNEL_TRY(checked(path));
  return on_entry(*conn_, "RMD ", path, 250);
}

Status FtpTransport::rename(const std::string& from, const std::string& to) {
  VARNEL_TRY(checked(from));
  VARNEL_TRY(checked(to));
  // RNTO replaces an existing file on most servers: the target's folder is looked at first.
  const auto [dir, name] = split_remote(to);
  auto listing = list_any(*conn_, dir);
  if (!listing) return naming(dir, Status(std::move(listing).error()));
  for (const auto& e : listing->entries)
    if (e.name == name) return already_exists(to);
  VARNEL_TRY(on_entry(*conn_, "RNFR ", from, 350));
  return on_entry(*conn_, "RNTO ", to, 250);
}

Status FtpTransport::set_permissions(const std::string& path, std::uint32_t mode) {
  VARNEL_TRY(checked(path));
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", mode & 07777u);
  return on_entry(*conn_, std::string("SITE CHMOD ") + octal + " ", path, 200);
}

Status FtpTransport::keepalive() { return simple(*conn_, "NOOP", 200); }

Result<std::string> FtpTransport::home_folder() {
  auto r = conn_->command("PWD", {257});
  if (!r) return as_protocol(r.error());
  return parse_pwd(*r);
}

Status FtpTransport::disconnect() {
  (void)conn_->command("QUIT", {221});
  return {};
}

// ---- transfers ----

namespace {

// What SIZE answers, none when the server does not say.
std::optional<std::uint64_t> size_of(Control& c, const std::string& path) {
  auto r = c.command("SIZE " + path, {213});
  if (!r) return std::nullopt;
  auto n = parse_size(*r);
  if (!n) return std::nullopt;
  return *n;
}

std::uint64_t remote_size(Control& c, const std::string& path) { return size_of(c, path).value_or(0); }

// MDTM as the server's clock says it.
std::optional<std::int64_t> server_mtime(Control& c, const std::string& path) {
  auto r = c.command("MDTM " + path, {213});
  if (!r) return std::nullopt;
  auto t = parse_mdtm(*r);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::int64_t> remote_mtime(Control& c, const std::string& path) {
  return c.our_time(server_mtime(c, path));
}

// The time as MDTM and MFMT write it: YYYYMMDDHHMMSS in UTC.
std::string time_stamp(std::int64_t t) {
  const auto at = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&at, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm);
  return out;
}

// Gives an uploaded copy the local file's modification time, so that both sides' times come from
// one clock, whatever the server's own says. A server that cannot take it keeps its own time.
void carry_mtime(Control& c, const std::string& remote, const LocalVersion& local) {
  if (c.time_set == Control::TimeSet::None) return;
  const std::int64_t now = std::time(nullptr);
  const std::int64_t t = local.mtime_ns / 1'000'000'000;
  if (t <= 0) return;
  const std::string stamp = time_stamp(t);
  if (c.time_set == Control::TimeSet::Mfmt) {
    (void)c.command("MFMT " + stamp + " " + remote, {213});
    return;
  }
  auto r = c.command("MDTM " + stamp + " " + remote, {213});
  if (c.time_set == Control::TimeSet::Mdtm) return;
  // Elsewhere MDTM with two words asks for the time of a file named by both: the first answer
  // is read back before the form is trusted.
  const auto back = server_mtime(c, remote);
  c.time_set = r && back == t ? Control::TimeSet::Mdtm : Control::TimeSet::None;
  // Refused: the copy was written just now by the server's clock, which tells how far it is off.
  if (!r && back) c.clock_offset = *back - now;
}

transport::Reader data_reader(Stream& data) {
  return [&data](char* buf, std::size_t cap) -> Result<std::size_t> {
    auto n = data.read_full(buf, cap);
    if (!n) return as_io(n.error());
    return n;
  };
}

transport::Writer data_writer(Stream& data, bool& broken) {
  return [&data, &broken](const char* buf, std::size_t len) -> Status {
    auto st = data.write_all(buf, len);
    if (!st) {
      broken = true;
      return as_io(st.error());
    }
    return {};
  };
}

// An upload that stops early. Unless the data connection itself broke it still ends with a TLS
// close: a server that sees the stream end without one voids the TLS session, and later data
// connections could no longer resume it.
void end_upload(Control& c, Stream data, bool broken) {
  if (broken) return c.abort_data(std::move(data));
  data.finish_sending();
  { Stream gone = std::move(data); }
  (void)c.reply();
}

constexpr std::size_t SPLICE_PIPE = 1024 * 1024;

bool refuses_splice(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Plain data goes from the socket through a pipe into the file, so the kernel copies it once
// instead of out to us and back. Before the first round has gone through, a socket or file that
// refuses splice gets the read and write loop instead, after what the pipe holds is written.
Result<std::uint64_t> receive_spliced(Stream& data, int file, std::uint64_t total, const Progress& progress,
                                      std::uint64_t offset) {
  transport::Step buffered = transport::buffered_step(data_reader(data), file_writer(file));
  auto pipe = open_pipe(SPLICE_PIPE);
  if (!pipe) return transport::copy_steps(buffered, total, progress, offset);
  bool proven = false, splicing = true;
  const transport::Step step = [&](std::size_t cap) -> Result<std::size_t> {
    if (!splicing) return buffered(cap);
    const Spliced in = splice_some(data.fd(), pipe->write.get(), std::min(cap, pipe->capacity));
    if (in.err != 0) {
      if (proven || !refuses_splice(in.err)) return as_io(socket_error(in.err));
      splicing = false;
      return buffered(cap);
    }
    for (std::size_t left = in.moved; left > 0;) {
      const Spliced out = splice_some(pipe->read.get(), file, std::min(left, FILE_WRITE_MOST));
      if (out.err == 0) {
        left -= out.moved;
        continue;
      }
      if (proven || !refuses_splice(out.err)) return Error::io_os(out.err);
      splicing = false;
      transport::Step flush = transport::buffered_step(file_reader(pipe->read.get()), file_writer(file));
      while (left > 0) {
        auto n = flush(left);
        if (!n) return std::move(n).error();
        left -= *n;
      }
    }
    proven = true;
    return in.moved;
  };
  return transport::copy_steps(step, total, progress, offset);
}

// RETR into an open local file, from `offset` on, to the closing reply; `total` is the announced
// size, 0 when unknown. Answers the bytes received.
Result<std::uint64_t> receive(Control& c, Stream data, UniqueFd& file, std::uint64_t total, std::uint64_t offset,
                              const Progress& progress) {
  auto copied = data.encrypted()
                    ? transport::copy_with_progress(data_reader(data), file_writer(file.get()), total, progress, offset)
                    : receive_spliced(data, file.get(), total, progress, offset);
  if (!copied) {
    c.abort_data(std::move(data));
    return std::move(copied).error();
  }
  if (auto st = c.close_data(std::move(data), false); !st) return as_protocol(st.error());
  VARNEL_TRY(close_file(file));
  return *copied;
}

// A data connection closed early still ends with a normal closing reply on many servers, so
// only the count tells a cut-off file from a complete one.
Error cut_off(std::uint64_t got, std::uint64_t total) {
  return Error::io("the download ended after " + std::to_string(got) + " of " + std::to_string(total) + " bytes");
}

// receive, failing where fewer than `total` bytes arrived.
Result<std::uint64_t> retrieve(Control& c, Stream data, UniqueFd& file, std::uint64_t total, std::uint64_t offset,
                               const Progress& progress) {
  auto copied = receive(c, std::move(data), file, total, offset, progress);
  if (copied && offset + *copied < total) return cut_off(offset + *copied, total);
  return copied;
}

// A RETR under way: its data connection, and the local file it goes to, created empty.
struct Retrieval {
  Stream data;
  UniqueFd file;
};

Result<Retrieval> start_retrieval(Control& c, const std::string& remote, const std::filesystem::path& local) {
  auto data = c.open_data("RETR " + remote);
  if (!data) return as_protocol(data.error());
  auto file = open_emptied(local.c_str());
  if (!file) {
    c.abort_data(std::move(*data));
    return std::move(file).error();
  }
  return Retrieval{std::move(*data), std::move(*file)};
}

// The size and time of a file: SIZE and MDTM sent together, so both cost one round trip. A
// refused SIZE is the failure; a time the server does not tell stays unknown.
Result<Entry> looked_at(Control& c, const std::string& path) {
  VARNEL_TRY(c.send("SIZE " + path));
  VARNEL_TRY(c.send("MDTM " + path));
  auto size = c.reply();
  auto time = c.reply();
  if (!size) return as_connection(size.error());
  if (!time) return as_connection(time.error());
  if (size->code != 213) return as_protocol(unexpected_reply(*size));
  auto n = parse_size(*size);
  if (!n) return as_protocol(n.error());
  Entry e;
  const auto slash = path.rfind('/');
  e.name = slash == std::string::npos ? path : path.substr(slash + 1);
  e.size = *n;
  if (time->code == 213) {
    if (auto t = parse_mdtm(*time); t) e.mtime = c.our_time(*t);
  }
  if (e.mtime == std::int64_t{0}) e.mtime.reset();
  return e;
}

// Whether SIZE finds a file under the temporary name: none when the answer says nothing.
Result<std::optional<bool>> temp_taken(Control& c, const std::string& temp) {
  VARNEL_TRY(c.send("SIZE " + temp));
  auto r = c.reply();
  if (!r) return as_connection(r.error());
  if (r->code == 550) return std::optional<bool>(false);
  if (r->code == 213) return std::optional<bool>(true);
  return std::optional<bool>();
}

// The command that writes a new temporary file. vsftpd truncates the file STOR names even when
// it is new, and on ext4 a truncated file is written out whole when the server closes it: the
// server answers nothing for a third of a second per GiB after the closing reply. Appending
// creates the same file without that, so APPE is used where SIZE says the name is free; a name
// that exists, or an answer that says nothing, gets STOR, which never keeps old bytes.
std::string new_file_command(std::optional<bool> taken) { return taken == false ? "APPE " : "STOR "; }

}  // namespace

Result<std::uint64_t> FtpTransport::download_progress(const std::string& remote, const std::filesystem::path& local,
                                                      const Progress& progress) {
  return naming(remote, download_progress_at(remote, local, progress));
}

Result<std::uint64_t> FtpTransport::download_progress_at(const std::string& remote, const std::filesystem::path& local,
                                                         const Progress& progress) {
  VARNEL_TRY(checked(remote));
  const std::uint64_t total = remote_size(*conn_, remote);
  const auto mtime = remote_mtime(*conn_, remote);
  auto r = start_retrieval(*conn_, remote, local);
  if (!r) return std::move(r).error();
  auto done = retrieve(*conn_, std::move(r->data), r->file, total, 0, progress);
  if (!done) return done;
  preserve_ftp_mtime(local, mtime);
  return done;
}

Result<std::uint64_t> FtpTransport::download_hinted(const std::string& remote, const std::filesystem::path& local,
                                                    const Progress& progress, const DownloadSource& source) {
  return naming(remote, download_hinted_at(remote, local, progress, source));
}

// The listing told the size and time, so the look comes after the copy instead of before it:
// the closing reply says the server has read the file to its end, and what SIZE and MDTM see then
// is what the copy was made of.
Result<std::uint64_t> FtpTransport::download_hinted_at(const std::string& remote, const std::filesystem::path& local,
                                                       const Progress& progress, const DownloadSource& source) {
  VARNEL_TRY(checked(remote));
  auto r = start_retrieval(*conn_, remote, local);
  if (!r) return std::move(r).error();
  auto got = receive(*conn_, std::move(r->data), r->file, source.size, 0, progress);
  if (!got) return got;
  auto now = looked_at(*conn_, remote);
  if (!now) return std::move(now).error();
  if (!transport::whole_copy(source, *now, *got)) {
    // Still the listed file: the data connection was cut, the server said nothing of it.
    if (transport::whole_copy(source, *now, now->size)) return cut_off(*got, now->size);
    return transport::changed_on_server(remote);
  }
  preserve_ftp_mtime(local, now->mtime);
  return got;
}

Result<std::uint64_t> FtpTransport::download_resume(const std::string& remote, const std::filesystem::path& local,
                                                    std::uint64_t offset, const Progress& progress) {
  return naming(remote, download_resume_at(remote, local, offset, progress));
}

Result<std::uint64_t> FtpTransport::download_resume_at(const std::string& remote, const std::filesystem::path& local,
                                                       std::uint64_t, const Progress& progress) {
  VARNEL_TRY(checked(remote));
  const std::uint64_t total = remote_size(*conn_, remote);
  const auto mtime = remote_mtime(*conn_, remote);
  // The resume point is what the local file really holds, not what the caller remembered.
  // Written at the end without O_APPEND, which splice refuses.
  UniqueFd file(::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) return Error::io_os(errno);
  const off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end < 0) return Error::io_os(errno);
  const auto have = static_cast<std::uint64_t>(end);
  if (auto r = conn_->command("REST " + std::to_string(have), {350}); !r) return as_protocol(r.error());
  auto data = conn_->open_data("RETR " + remote);
  if (!data) return as_protocol(data.error());
  auto added = retrieve(*conn_, std::move(*data), file, total, have, progress);
  if (!added) return added;
  preserve_ftp_mtime(local, mtime);
  return have + *added;
}

Result<std::uint64_t> FtpTransport::upload_progress(const std::filesystem::path& local, const std::string& remote,
                                                    const Progress& progress) {
  auto src = transport::open_local(local);
  if (!src) return naming(remote, Result<std::uint64_t>(std::move(src).error()));
  return upload_from(*src, remote, progress, {});
}

Result<std::uint64_t> FtpTransport::upload_from(const transport::LocalSource& local, const std::string& remote,
                                                const Progress& progress, const UploadTarget&) {
  return naming(remote, upload_from_at(local, remote, progress));
}

Result<std::uint64_t> FtpTransport::upload_from_at(const transport::LocalSource& local, const std::string& remote,
                                                   const Progress& progress) {
  VARNEL_TRY(checked(remote));
  leftovers_.clear();
  auto sent = store(local, remote, progress, ATOMIC_UPLOADS.load());
  if (sent) carry_mtime(*conn_, remote, local.version);
  return sent;
}

Result<std::uint64_t> FtpTransport::store(const transport::LocalSource& src, const std::string& remote,
                                          const Progress& progress, bool atomic) {
  VARNEL_TRY(transport::read_from(src, 0));
  const UniqueFd& file = src.fd;
  const std::uint64_t total = src.version.size;
  const std::string target = atomic ? upload_temp_name(remote) : remote;

  std::string verb = "STOR ";
  if (atomic) {
    auto taken = temp_taken(*conn_, target);
    if (!taken) return std::move(taken).error();
    // FTP has no exclusive create: a temporary file of that name is another writer's, still
    // filling, or one a killed upload left, and only the latter may be emptied.
    if (*taken == true) {
      VARNEL_TRY(transport::make_way_for_temp(*this, target, remote));
      taken = temp_taken(*conn_, target);
      if (!taken) return std::move(taken).error();
    }
    verb = new_file_command(*taken);
  }
  auto data = conn_->open_data(verb + target);
  // A server that refuses appending may still store.
  if (!data && verb == "APPE " && data.error().kind == ErrorKind::Protocol) {
    verb = "STOR ";
    data = conn_->open_data(verb + target);
  }
  if (!data) return as_protocol(data.error());
  bool broken = false;
  auto sent = transport::copy_with_progress(file_reader(file.get()), data_writer(*data, broken), total, progress, 0);
  if (!sent) {
    end_upload(*conn_, std::move(*data), broken);
    if (atomic) drop_temp(target);
    return std::move(sent).error();
  }
  if (auto st = conn_->close_data(std::move(*data), true); !st) {
    if (atomic) leftovers_.push_back(target);
    return as_protocol(st.error());
  }
  if (!atomic) {
    VARNEL_TRY(transport::unchanged_in_place(src, remote));
    return *sent;
  }
  // A copy of a file that changed meanwhile never takes the target's place.
  if (Status same = transport::unchanged(src); !same) {
    drop_temp(target);
    return std::move(same).error();
  }
  // SIZE said the name was free; a server that said so of a file it had would have appended to
  // that file's old bytes, and those must not take the target's place.
  if (verb == "APPE ") {
    if (auto n = size_of(*conn_, target); n && *n != *sent) {
      drop_temp(target);
      return Error::protocol("the server appended the upload to an existing file " + target +
                             "; the target was left as it was");
    }
  }

  VARNEL_TRY(replace_with(target, remote));
  return *sent;
}

namespace {

Status store_bytes(Control& c, const std::string& path, const std::string& bytes, const char* verb = "STOR ") {
  auto data = c.open_data(verb + path);
  if (!data) return std::move(data).error();
  if (auto st = data->write_all(bytes.data(), bytes.size()); !st) {
    c.abort_data(std::move(*data));
    return st;
  }
  return c.close_data(std::move(*data), true);
}

Result<std::string> fetch_bytes(Control& c, const std::string& path) {
  auto data = c.open_data("RETR " + path);
  if (!data) return std::move(data).error();
  std::string all(64, '\0');
  auto n = data->read_full(all.data(), all.size());
  if (!n) {
    c.abort_data(std::move(*data));
    return std::move(n).error();
  }
  all.resize(*n);
  VARNEL_TRY(c.close_data(std::move(*data), false));
  return all;
}

// A server may announce REST STREAM and still truncate a STOR after REST at the end of what it
// sent, or write each STOR into a copy of its own (pure-ftpd): a range written into the middle of
// a small file in the home folder must come back where it was sent. A range must also land past
// the file's end: each stream starts its range before the ranges in front of it have reached it.
// A server that refuses that (proftpd and pyftpdlib answer 554) could take the ranges only one
// after another, which one stream does without the refused attempts.
bool probe_ranged_writes(Control& c) {
  auto pwd = c.command("PWD", {257});
  if (!pwd) return false;
  auto home = parse_pwd(*pwd);
  if (!home) return false;
  const std::string probe = upload_temp_name((home->ends_with('/') ? *home : *home + "/") + "varnel-range-probe");
  const auto write_at = [&](std::uint64_t at, const std::string& bytes) {
    return c.command("REST " + std::to_string(at), {350}) && store_bytes(c, probe, bytes);
  };
  bool lands = false;
  if (store_bytes(c, probe, "abcd")) {
    if (write_at(1, "X") && write_at(5, "Y")) {
      auto back = fetch_bytes(c, probe);
      lands = back && *back == std::string("aXcd\0Y", 6);
    }
    (void)c.command("DELE " + probe, {250});
  }
  return lands;
}

}  // namespace

// Asked before an upload is split; the probe runs once per connection, or not at all on one told
// the answer of another.
bool FtpTransport::ranged_writes() const {
  if (!conn_->offset_stor) return false;
  if (!conn_->ranged_writes_land) conn_->ranged_writes_land = probe_ranged_writes(*conn_);
  return *conn_->ranged_writes_land;
}
void FtpTransport::learn_ranged_writes(bool lands) {
  if (conn_->offset_stor && !conn_->ranged_writes_land) conn_->ranged_writes_land = lands;
}
bool FtpTransport::ranged_reads() const { return conn_->offset_stor && conn_->tls() != nullptr; }

Result<Entry> FtpTransport::stat_file(const std::string& remote) { return naming(remote, stat_file_at(remote)); }

Result<Entry> FtpTransport::stat_file_at(const std::string& remote) {
  VARNEL_TRY(checked(remote));
  return looked_at(*conn_, remote);
}

Result<std::uint64_t> FtpTransport::read_range(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                               const RangeSink& sink, const Progress& progress,
                                               const DownloadSource& source) {
  return naming(remote, read_range_at(remote, offset, length, sink, progress, source));
}

Result<std::uint64_t> FtpTransport::read_range_at(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                                  const RangeSink& sink, const Progress& progress,
                                                  const DownloadSource& source) {
  VARNEL_TRY(checked(remote));
  // Each range's own connection asks, so that all of them read one version of the file.
  auto now = stat_file_at(remote);
  if (!now) return std::move(now).error();
  if (!transport::same_source(source, *now)) return transport::changed_on_server(remote);
  if (offset > 0) {
    if (auto r = conn_->command("REST " + std::to_string(offset), {350}); !r) return as_protocol(r.error());
  }
  auto data = conn_->open_data("RETR " + remote);
  if (!data) return as_protocol(data.error());
  std::uint64_t at = offset, left = length;
  const transport::Reader read = [&](char* p, std::size_t cap) -> Result<std::size_t> {
    auto n = data->read_full(p, static_cast<std::size_t>(std::min<std::uint64_t>(cap, left)));
    if (!n) return as_io(n.error());
    left -= *n;
    return n;
  };
  const transport::Writer write = [&](const char* p, std::size_t n) -> Status {
    VARNEL_TRY(sink(at, p, n));
    at += n;
    return {};
  };
  auto copied = transport::copy_with_progress(read, write, length, progress, 0);
  if (!copied) {
    conn_->abort_data(std::move(*data));
    return std::move(copied).error();
  }
  // The server sends on to the file's end: a range that stops before it ends the data
  // connection early, which the server answers with a failure reply.
  char more = 0;
  auto after = data->read_full(&more, 1);
  if (!after || *after > 0) {
    conn_->abort_data(std::move(*data));
    return *copied;
  }
  if (auto st = conn_->close_data(std::move(*data), false); !st) return as_protocol(st.error());
  return *copied;
}

void FtpTransport::drop_temp(const std::string& temp) {
  if (!conn_->command("DELE " + temp, {250})) leftovers_.push_back(temp);
}

Status FtpTransport::replace_with(const std::string& temp, const std::string& remote) {
  (void)conn_->command("DELE " + remote, {250});
  auto moved = conn_->command("RNFR " + temp, {350});
  if (moved) moved = conn_->command("RNTO " + remote, {250});
  // The target may already be gone: the data must stay findable.
  if (!moved) {
    leftovers_.push_back(temp);
    return Error::protocol(moved.error().text + " (the uploaded file is kept as " + temp + ")");
  }
  return {};
}

Result<std::uint64_t> FtpTransport::write_range(int local, const std::string& remote, std::uint64_t offset,
                                                std::uint64_t length, const Progress& progress) {
  return naming(remote, write_range_at(local, remote, offset, length, progress));
}

Result<std::uint64_t> FtpTransport::write_range_at(int file, const std::string& remote, std::uint64_t offset,
                                                   std::uint64_t length, const Progress& progress) {
  VARNEL_TRY(checked(remote));
  if (!ranged_writes()) return Error::not_implemented("ranged transfers are not supported on this protocol");
  std::uint64_t ahead = 0;  // bytes of the range already written
  if (offset == 0) {
    // STOR without REST creates the file anew: a file already there would lose what other
    // ranges wrote into it (a repeat after a lost connection), so the range is refused instead.
    VARNEL_TRY(conn_->send("SIZE " + remote));
    auto r = conn_->reply();
    if (!r) return as_connection(r.error());
    if (r->code != 550) return Error::protocol("the start of " + remote + " cannot be written again");
    auto head = length > 1 ? append_first_byte(file, remote) : Result<bool>(false);
    if (!head) return std::move(head).error();
    ahead = *head ? 1 : 0;
  }
  if (offset + ahead > 0) {
    if (auto r = conn_->command("REST " + std::to_string(offset + ahead), {350}); !r) return as_protocol(r.error());
  }
  auto data = conn_->open_data("STOR " + remote);
  if (!data) return as_protocol(data.error());
  bool broken = false;
  auto sent = transport::copy_with_progress(transport::range_reader(file, offset + ahead, length - ahead),
                                            data_writer(*data, broken), length, progress, ahead);
  if (!sent) {
    end_upload(*conn_, std::move(*data), broken);
    return std::move(sent).error();
  }
  if (auto st = conn_->close_data(std::move(*data), true); !st) return as_protocol(st.error());
  return ahead + *sent;
}

// A STOR that creates a file truncates it first on vsftpd, and ext4 writes a truncated file out
// whole when the server closes it: the server then answers nothing for a third of a second per
// GiB. The file is made by appending its first byte instead, and the rest follows after REST 1.
// False where the server refuses to append: the range is then stored whole.
Result<bool> FtpTransport::append_first_byte(int file, const std::string& remote) {
  char first = 0;
  auto got = pread_some(file, &first, 1, 0);
  if (!got) return std::move(got).error();
  if (*got != 1) return transport::changed_locally("the file");
  if (auto st = store_bytes(*conn_, remote, std::string(1, first), "APPE "); !st) {
    if (st.error().kind != ErrorKind::Protocol) return as_protocol(st.error());
    return false;
  }
  // SIZE said the name was free; a server that said so of a file it had appended to its bytes.
  if (auto n = size_of(*conn_, remote); !n || *n != 1)
    return Error::protocol("the server appended the upload to an existing file " + remote);
  return true;
}

Status FtpTransport::finish_upload(const std::string& temp, const std::string& remote,
                                   const std::filesystem::path& local) {
  return naming(remote, finish_upload_at(temp, remote, local));
}

Status FtpTransport::finish_upload_at(const std::string& temp, const std::string& remote,
                                      const std::filesystem::path& local) {
  VARNEL_TRY(checked(remote));
  leftovers_.clear();
  const auto known = local_version_through(local.c_str());
  // A range the server put anywhere but where it was sent would leave another length.
  const auto have = size_of(*conn_, temp);
  if (!known || !have || *have != known->size) {
    drop_temp(temp);
    return Error::protocol("the parts of " + remote +
                           " did not add up to the file on the server; the target was left as it was");
  }
  VARNEL_TRY(replace_with(temp, remote));
  carry_mtime(*conn_, remote, *known);
  return {};
}

Result<std::uint64_t> FtpTransport::upload_resume(const std::filesystem::path& local, const std::string& remote,
                                                  const Progress& progress) {
  auto src = transport::open_local(local);
  if (!src) return naming(remote, Result<std::uint64_t>(std::move(src).error()));
  return upload_resume_from(*src, remote, progress);
}

Result<std::uint64_t> FtpTransport::upload_resume_from(const transport::LocalSource& local, const std::string& remote,
                                                       const Progress& progress) {
  return naming(remote, upload_resume_at(local, remote, progress));
}

Result<std::uint64_t> FtpTransport::upload_resume_at(const transport::LocalSource& src, const std::string& remote,
                                                     const Progress& progress) {
  VARNEL_TRY(checked(remote));
  const auto have = size_of(*conn_, remote);
  // Without a size the remote file's length is unknown: appending could duplicate data, so the
  // whole file is sent instead.
  if (!have) {
    auto whole = store(src, remote, progress, false);
    if (whole) carry_mtime(*conn_, remote, src.version);
    return whole;
  }

  const UniqueFd& file = src.fd;
  const std::uint64_t total = src.version.size;
  if (*have >= total) return *have;
  VARNEL_TRY(transport::read_from(src, *have));

  auto data = conn_->open_data("APPE " + remote);
  if (!data) return as_protocol(data.error());
  bool broken = false;
  auto sent =
      transport::copy_with_progress(file_reader(file.get()), data_writer(*data, broken), total, progress, *have);
  if (!sent) {
    end_upload(*conn_, std::move(*data), broken);
    return std::move(sent).error();
  }
  if (auto st2 = conn_->close_data(std::move(*data), true); !st2) return as_protocol(st2.error());
  VARNEL_TRY(transport::unchanged_in_place(src, remote));
  carry_mtime(*conn_, remote, src.version);
  return *have + *sent;
}

}  // namespace varnel_core::ftp
