#include "ftp/control.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace varnel_core::ftp {

Status Control::send(const std::string& line) {
  const std::string wire = line + "\r\n";
  return stream_.write_all(wire.data(), wire.size());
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

void Control::abort_data(Stream data) {
  data.drop();
  (void)reply();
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
