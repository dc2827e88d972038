// The control connection of an FTP session: one command at a time, replies read whole, passive
// data connections.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "ftp/ftp.hpp"
#include "ftp/stream.hpp"

namespace varnel_core::ftp {

class Control {
 public:
  Control(Stream stream, sockaddr_storage peer, socklen_t peer_len)
      : stream_(std::move(stream)), peer_(peer), peer_len_(peer_len) {}

  Stream& stream() { return stream_; }
  void set_tls(std::unique_ptr<TlsConfig> tls) { tls_ = std::move(tls); }
  TlsConfig* tls() { return tls_.get(); }

  // Whether folders are listed with MLSD (the server announced MLST).
  bool mlsd = false;
  // Whether STOR after REST writes from that offset without truncating, and SIZE answers (the
  // server announced REST STREAM and SIZE).
  bool offset_stor = false;
  // Whether such writes land where they were sent; found out once, before the first split upload,
  // or told by another connection of the job.
  std::optional<bool> ranged_writes_land;
  // How an upload's copy is given the local modification time: MFMT where FEAT announces it, else
  // MDTM with a time before the path (vsftpd), which FEAT does not tell and the first upload tries.
  enum class TimeSet : std::uint8_t { None, Mfmt, MdtmTried, Mdtm };
  TimeSet time_set = TimeSet::None;
  // Where the server takes no time: its clock less ours, measured at the first upload (from the
  // copy's MDTM) and taken off every time it tells when more than a minute, so that comparisons
  // use one clock.
  std::optional<std::int64_t> clock_offset;
  std::optional<std::int64_t> our_time(std::optional<std::int64_t> server_time) const {
    if (!server_time || !clock_offset || (*clock_offset <= 60 && *clock_offset >= -60)) return server_time;
    return *server_time - *clock_offset;
  }

  // Sends one command; byte 0xFF is doubled where the server reads it as Telnet's IAC.
  Status send(const std::string& line);
  Result<Reply> reply();
  Result<Reply> command(const std::string& line, std::initializer_list<int> expect);

  // Before the first command that names `path` holding byte 0xFF: finds out, once per session,
  // whether the server takes that byte as it is or doubled (Telnet's IAC), so that no command
  // reaches another entry than the one named: from the replies to a probe name, else from the
  // listing of a probe folder made beside the path. Fails when neither tells.
  Status learn_ff_form(const std::string& path);

  // EPSV (PASV once the server refused EPSV), the data connection to the control peer's address,
  // the transfer command and its preliminary reply, then (FTPS) the data connection's handshake.
  Result<Stream> open_data(const std::string& transfer);
  // The regular end of a transfer: the data connection closed, then the closing reply.
  Status close_data(Stream data, bool sending);
  // An interrupted transfer: the data connection dropped, the closing reply read and ignored;
  // a server that sends none within ABORT_ANSWER_WAIT loses the control connection, and every
  // later command fails as a connection failure.
  void abort_data(Stream data);
  static constexpr std::chrono::seconds ABORT_ANSWER_WAIT{15};

 private:
  Result<std::string> next_line();
  Result<std::uint16_t> passive_port();
  Result<net::Socket> connect_data(std::uint16_t port);

  Stream stream_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::unique_ptr<TlsConfig> tls_;
  sockaddr_storage peer_;
  socklen_t peer_len_;
  // Cleared for the rest of the connection when the server refuses EPSV.
  bool epsv_ = true;
  // Whether the server undoes a doubled 0xFF; unknown until a name holding one is sent.
  std::optional<bool> doubled_ff_;
  bool given_up_ = false;
};

// The whole data of a listing command (LIST, MLSD, NLST) as the server sent it.
Result<std::string> list_raw(Control& c, const std::string& command);

}  // namespace varnel_core::ftp
