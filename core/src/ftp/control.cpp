#include "ftp/control.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "lib/text.hpp"

namespace varnel_core::ftp {

namespace {

constexpr char FF = '\xff';

std::string doubled(const std::string& s) {
  std::string out;
  for (const char c : s) {
    out += c;
    if (c == FF) out += FF;
  }
  return out;
}

// A name no one has, with "\xff\xff" inside: a reply that echoes it shows how the server read it.
const std::string PROBE_HEAD = "varnel-ff-probe.";
std::string probe_name(bool twice) {
  return PROBE_HEAD + FF + (twice ? std::string(1, FF) : std::string()) + "." + std::to_string(::getpid());
}

// The server's verdict from a reply that echoes the probe name: true when it undid the doubling,
// false when it kept both bytes, none when the reply does not tell. Replies may double 0xFF
// themselves (vsftpd does), and the reply reader shows each as a replacement character; some
// servers write unprintable bytes as "?". One byte in the echo: the server undid the doubling;
// four: it kept both and doubled them in the reply; two could be either.
std::optional<bool> ff_verdict(const Reply& r) {
  const std::string tail = "." + std::to_string(::getpid());
  const std::string replacement = lossy_utf8(std::string(1, FF));
  for (std::size_t at = r.text.find(PROBE_HEAD); at != std::string::npos; at = r.text.find(PROBE_HEAD, at + 1)) {
    std::size_t i = at + PROBE_HEAD.size(), count = 0;
    for (;; ++count) {
      if (r.text.compare(i, replacement.size(), replacement) == 0) {
        i += replacement.size();
      } else if (i < r.text.size() && r.text[i] == '?') {
        ++i;
      } else {
        break;
      }
    }
    if (r.text.compare(i, tail.size(), tail) != 0) continue;
    if (count == 1) return true;
    if (count == 4) return false;
  }
  return std::nullopt;
}

// The verdict from a listing of the probe's folder: the probe's name there holds one 0xFF where
// the server undid the doubling and two where it kept both bytes; none when it shows neither (the
// server stored the byte in a form of its own).
std::optional<bool> ff_verdict_listed(const std::string& listing) {
  const std::string tail = "." + std::to_string(::getpid());
  for (std::size_t at = listing.find(PROBE_HEAD); at != std::string::npos; at = listing.find(PROBE_HEAD, at + 1)) {
    std::size_t i = at + PROBE_HEAD.size(), count = 0;
    while (i < listing.size() && listing[i] == FF) ++i, ++count;
    if (listing.compare(i, tail.size(), tail) != 0) continue;
    const std::size_t end = i + tail.size();
    if (end < listing.size() && listing[end] != '\r' && listing[end] != '\n') continue;
    if (count == 1) return true;
    if (count == 2) return false;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> list_raw(Control& c, const std::string& command) {
  auto data = c.open_data(command);
  if (!data) return std::move(data).error();
  std::string all;
  char buf[16384];
  for (;;) {
    auto n = data->read_some(buf, sizeof buf);
    if (!n) {
      c.abort_data(std::move(*data));
      return std::move(n).error();
    }
    if (*n == 0) break;
    all.append(buf, *n);
  }
  VARNEL_TRY(c.close_data(std::move(*data), false));
  return all;
}

Status Control::send(const std::string& line) {
  if (given_up_) return Error::connection("Connection error: the server did not answer after a transfer was cut");
  const std::string wire = (doubled_ff_.value_or(false) ? doubled(line) : line) + "\r\n";
  return stream_.write_all(wire.data(), wire.size());
}

Status Control::learn_ff_form(const std::string& path) {
  if (doubled_ff_ || path.find(FF) == std::string::npos) return {};
  // Where the probe goes: the path's folders up to the first that holds the byte.
  const std::size_t slash = path.rfind('/', path.find(FF));
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // Sent as it stands while the form is unknown.
  const std::string probe = folder + probe_name(true);
  // A missing name first: most servers name it in their refusal, and nothing changes.
  auto r = command("MDTM " + probe, {213, 550});
  if (r) doubled_ff_ = ff_verdict(*r);
  if (!r && r.error().kind != ErrorKind::Protocol) return r.error();
  if (!doubled_ff_) {
    // Others name it only when it is created: a folder of that name, removed again at once.
    auto made = command("MKD " + probe, {257});
    if (made) {
      doubled_ff_ = ff_verdict(*made);
      // Where the reply does not tell, the folder's listing shows the name the server stored.
      if (!doubled_ff_) {
        auto listed = list_raw(*this, folder.empty() ? "NLST" : "NLST " + folder);
        if (listed) doubled_ff_ = ff_verdict_listed(*listed);
      }
      // The same bytes as the MKD: send doubles 0xFF from now on where the server undoes it.
      (void)command("RMD " + (doubled_ff_.value_or(false) ? folder + probe_name(false) : probe), {250});
    } else if (made.error().kind != ErrorKind::Protocol) {
      return made.error();
    }
  }
  if (!doubled_ff_) {
    Error refused = Error::protocol(
        "this server does not tell how it reads byte 0xFF in a name, so a name holding it "
        "could reach another file; it is not sent");
    refused.cause = Cause::PassedOver;
    return refused;
  }
  return {};
}

Result<Reply> Control::reply() {
  return read_reply([this] { return next_line(); });
}

Result<Reply> Control::command(const std::string& line, std::initializer_list<int> expect) {
  VARNEL_TRY(send(line));
  auto r = reply();
  if (!r) return r;
  for (const int code : expect)
    if (r->code == code) return r;
  return unexpected_reply(*r);
}

// EPSV names only a port, so it works over IPv6 too; PASV for servers that refuse it.
Result<std::uint16_t> Control::passive_port() {
  if (epsv_) {
    VARNEL_TRY(send("EPSV"));
    auto r = reply();
    if (!r) return std::move(r).error();
    if (r->code == 229) return parse_epsv(*r);
    if (r->code < 500) return unexpected_reply(*r);
    epsv_ = false;
  }
  auto pasv = command("PASV", {227});
  if (!pasv) return std::move(pasv).error();
  return parse_pasv(*pasv);
}

Result<Stream> Control::open_data(const std::string& transfer) {
  auto port = passive_port();
  if (!port) return std::move(port).error();
  auto sock = connect_data(*port);
  if (!sock) return std::move(sock).error();
  Stream data(std::move(*sock));
  auto opened = command(transfer, {125, 150});
  if (!opened) return std::move(opened).error();
  if (tls_) {
    if (auto st = data.start_tls(*tls_, true); !st) {
      abort_data(std::move(data));
      return std::move(st).error();
    }
  }
  return data;
}

Status Control::close_data(Stream data, bool sending) {
  if (sending)
    data.finish_sending();
  else
    data.finish_receiving();
  { Stream gone = std::move(data); }
  auto r = reply();
  if (!r) return std::move(r).error();
  if (r->code != 226 && r->code != 250) return unexpected_reply(*r);
  return {};
}

// Most servers answer a transfer cut by the client at once; some (pure-ftpd, now and then) never
// do, and a plain read would wait for ever. Without an answer in time the control connection is
// given up, since a late answer would be taken for the next command's.
void Control::abort_data(Stream data) {
  data.drop();
  const bool timed = stream_.set_timeouts(ABORT_ANSWER_WAIT).ok();
  const bool answered = timed && reply().ok();
  if (answered && stream_.set_timeouts(std::chrono::seconds(0)).ok()) return;
  stream_.drop();
  given_up_ = true;
}

Result<std::string> Control::next_line() {
  for (;;) {
    const std::size_t lf = buf_.find('\n', pos_);
    if (lf != std::string::npos) {
      std::string line = buf_.substr(pos_, lf + 1 - pos_);
      pos_ = lf + 1;
      if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
      return line;
    }
    char chunk[4096];
    auto n = stream_.read_some(chunk, sizeof chunk);
    if (!n) return std::move(n).error();
    if (*n == 0) {
      std::string rest = buf_.substr(pos_);
      buf_.clear();
      pos_ = 0;
      return rest;
    }
    buf_.append(chunk, *n);
  }
}

// The reply's address is not trusted: data goes to the host we are already talking to.
Result<net::Socket> Control::connect_data(std::uint16_t port) {
  sockaddr_storage addr = peer_;
  if (addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  } else if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
  } else {
    return Error::connection("Invalid address: the control connection has no IP peer address");
  }
  net::Socket s(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return socket_error(errno);
  while (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), peer_len_) != 0) {
    if (errno != EINTR) return socket_error(errno);
  }
  return s;
}

}  // namespace varnel_core::ftp
