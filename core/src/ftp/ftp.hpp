// FTP and FTPS (explicit TLS) transport: one control connection, passive data connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.hpp"

namespace varnel_core::ftp {

// One server reply: its three-digit code and its whole text (every line, codes included,
// trailing white space removed).
struct Reply {
  int code = 0;
  std::string text;
};

// How the control layer reports failures before they are given their final kind:
// an unexpected reply code is Protocol, every other failure (socket, TLS, malformed reply) is
// Connection. The text is already the user's text ("Invalid response: [530] ...").
Error unexpected_reply(const Reply& reply);

// A failure of the login exchange: an unexpected reply is an authentication failure,
// everything else a connection failure.
Error login_error(const Error& failure);

// One line of the server's reply stream, with its line end ("" at the end of the stream).
using LineSource = std::function<Result<std::string>()>;
// Reads one reply, multi-line replies whole.
Result<Reply> read_reply(const LineSource& next_line);

// The data port of a 227 reply (the address in it is not used).
Result<std::uint16_t> parse_pasv(const Reply& reply);

// The data port of a 229 reply to EPSV (RFC 2428).
Result<std::uint16_t> parse_epsv(const Reply& reply);
// What a FEAT reply says after one feature's name (the facts of "MLST type*;size*;", the "STREAM"
// of "REST STREAM"), none when the server does not announce that feature.
std::optional<std::string> feature(const Reply& feat, std::string_view name);

// The size of a 213 reply to SIZE; the time (seconds since the epoch, UTC) of a 213 reply to MDTM.
Result<std::uint64_t> parse_size(const Reply& reply);
Result<std::int64_t> parse_mdtm(const Reply& reply);
// The folder of a 257 reply to PWD: the quoted name with doubled quotes undone; only absolute paths.
Result<std::string> parse_pwd(const Reply& reply);

// One listing line in Unix or DOS form; nothing for a line of neither form.
// `current_year` completes Unix dates that carry a time instead of a year.
std::optional<Entry> parse_list_line(std::string_view line, int current_year);
// One MLSD line (facts, a space, the exact name); nothing for a line that cannot be read or names
// an unknown type. The folder itself and its parent come back named "." and "..".
std::optional<Entry> parse_mlsd_line(std::string_view line);

// A whole listing: the entries in the server's order, and whether every entry the server listed
// is among them.
struct Listing {
  std::vector<Entry> entries;
  bool complete = true;
};
// Lines in order; "." and ".." and the "total" line are dropped. Unreadable lines and unsafe names
// (empty, with "/", CR, LF or NUL) are dropped too and make the listing incomplete.
Listing parse_listing(std::string_view data, int current_year);
Listing parse_mlsd(std::string_view data);

// Applies a listing or MDTM time to a downloaded file; the epoch is not applied, failures are ignored.
void preserve_ftp_mtime(const std::filesystem::path& local, std::optional<std::int64_t> mtime);

struct ConnectOptions {
  // Bounds the greeting, the TLS upgrade and the login.
  std::chrono::seconds login_timeout{30};
};

class Control;

class FtpTransport final : public Transport {
 public:
  static Result<std::unique_ptr<FtpTransport>> connect(const Credentials& creds, const ConnectOptions& options = {});
  explicit FtpTransport(std::unique_ptr<Control> conn);
  ~FtpTransport() override;

  Result<std::vector<Entry>> list_dir(const std::string& path) override;
  Result<std::uint64_t> download_progress(const std::string& remote, const std::filesystem::path& local,
                                          const Progress& progress) override;
  Result<std::uint64_t> download_hinted(const std::string& remote, const std::filesystem::path& local,
                                        const Progress& progress, const DownloadSource& source) override;
  Result<std::uint64_t> upload_progress(const std::filesystem::path& local, const std::string& remote,
                                        const Progress& progress) override;
  Result<std::uint64_t> upload_from(const transport::LocalSource& local, const std::string& remote,
                                    const Progress& progress, const UploadTarget& target) override;
  Status mkdir(const std::string& path) override;
  Status remove_file(const std::string& path) override;
  Status remove_dir(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status set_permissions(const std::string& path, std::uint32_t mode) override;
  Result<std::uint64_t> download_resume(const std::string& remote, const std::filesystem::path& local,
                                        std::uint64_t offset, const Progress& progress) override;
  Result<std::uint64_t> upload_resume(const std::filesystem::path& local, const std::string& remote,
                                      const Progress& progress) override;
  Result<std::uint64_t> upload_resume_from(const transport::LocalSource& local, const std::string& remote,
                                           const Progress& progress) override;
  Status keepalive() override;
  Result<std::string> home_folder() override;
  Status disconnect() override;
  std::vector<std::string> upload_leftovers() const override { return leftovers_; }
  bool last_listing_complete() const override { return listing_complete_; }
  // Ranges where the server writes STOR after REST at that offset (announced with REST STREAM),
  // and reads RETR after REST. Plain downloads stay on one connection: their bytes go from the
  // socket to the file through splice, faster than several streams copied through memory; a
  // single read_range (a seam's few bytes) works there all the same.
  bool ranged_writes() const override;
  void learn_ranged_writes(bool lands) override;
  bool ranged_reads() const override;
  Result<Entry> stat_file(const std::string& remote) override;
  Result<std::vector<std::string>> links_in(const std::string& dir) override;
  Result<std::uint64_t> read_range(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                   const RangeSink& sink, const Progress& progress,
                                   const DownloadSource& source) override;
  Result<std::uint64_t> write_range(int local, const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                    const Progress& progress) override;
  Status finish_upload(const std::string& temp, const std::string& remote, const std::filesystem::path& local) override;

 private:
  // A path that can be sent as the server will read it (no line break, 0xFF in the server's form).
  Status checked(const std::string& path);
  // The operations above; the public ones name the path in every failure that does not already.
  Result<std::vector<Entry>> list_dir_at(const std::string& path);
  Result<std::uint64_t> download_progress_at(const std::string& remote, const std::filesystem::path& local,
                                             const Progress& progress);
  Result<std::uint64_t> download_hinted_at(const std::string& remote, const std::filesystem::path& local,
                                           const Progress& progress, const DownloadSource& source);
  Result<std::uint64_t> download_resume_at(const std::string& remote, const std::filesystem::path& local,
                                           std::uint64_t offset, const Progress& progress);
  Result<std::uint64_t> upload_from_at(const transport::LocalSource& local, const std::string& remote,
                                       const Progress& progress);
  Result<std::uint64_t> upload_resume_at(const transport::LocalSource& local, const std::string& remote,
                                         const Progress& progress);
  Result<Entry> stat_file_at(const std::string& remote);
  Result<std::uint64_t> read_range_at(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                      const RangeSink& sink, const Progress& progress, const DownloadSource& source);
  Result<std::uint64_t> write_range_at(int local, const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                       const Progress& progress);
  Status finish_upload_at(const std::string& temp, const std::string& remote, const std::filesystem::path& local);
  // Creates `remote` holding the first byte of `file`; false where the server refuses to append.
  Result<bool> append_first_byte(int file, const std::string& remote);
  Result<std::uint64_t> store(const transport::LocalSource& src, const std::string& remote, const Progress& progress,
                              bool atomic);
  // Removes a temporary file, or names it among the leftovers where the server will not.
  void drop_temp(const std::string& temp);
  // Puts a finished temporary file in the target's place.
  Status replace_with(const std::string& temp, const std::string& remote);
  std::unique_ptr<Control> conn_;
  std::vector<std::string> leftovers_;  // of the last upload
  bool listing_complete_ = true;        // of the last listing
};

// The entry point of the connect dispatch.
Result<TransportPtr> connect(const Credentials& creds);

}  // namespace varnel_core::ftp
