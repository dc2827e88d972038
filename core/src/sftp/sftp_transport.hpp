// The SFTP implementation of Transport over libssh2.
#pragma once

#include <libssh2_sftp.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/socket.hpp"
#include "sftp/jump.hpp"
#include "sftp/session.hpp"
#include "transport/transport.hpp"

namespace varnel_core::sftp {

using varnel_core::perm_string;

// One connection with one mutex, so requests from several threads run one after another; moving
// pieces of a file in parallel takes several transports. The public requests lock for themselves.
// The private helpers work under the caller's lock, and must not call a public request while it is
// held, because the mutex is not recursive.
class SftpTransport final : public Transport {
 public:
  // Sets up the SSH session on `stream` (handshake, host key, login, SFTP channel). The stream
  // and the tunnel are closed on failure. `call_limit` bounds each library call until login.
  static Result<std::unique_ptr<SftpTransport>> connect(const Credentials& creds, net::Socket stream,
                                                        std::optional<jump::Tunnel> tunnel,
                                                        std::chrono::milliseconds call_limit = SETUP_CALL_LIMIT);
  // May block: it waits for pending closes, and then for the server while the session is freed.
  ~SftpTransport() override;

  // Leaves out "." and "..", and names that no request could address. Ask last_listing_complete()
  // afterwards whether any were skipped, before treating a missing name as a deleted file.
  Result<std::vector<Entry>> list_dir(const std::string& path) override;
  Result<std::uint64_t> download_hinted(const std::string& remote, const std::filesystem::path& local,
                                        const Progress& progress, const DownloadSource& source) override;
  Result<std::uint64_t> download_progress(const std::string& remote, const std::filesystem::path& local,
                                          const Progress& progress) override;
  Result<std::uint64_t> upload_progress(const std::filesystem::path& local, const std::string& remote,
                                        const Progress& progress) override;
  Result<std::uint64_t> upload_hinted(const std::filesystem::path& local, const std::string& remote,
                                      const Progress& progress, const UploadTarget& target) override;
  Result<std::uint64_t> upload_from(const transport::LocalSource& local, const std::string& remote,
                                    const Progress& progress, const UploadTarget& target) override;
  Status mkdir(const std::string& path) override;
  Status remove_file(const std::string& path) override;
  Status remove_dir(const std::string& path) override;
  // Passes the request to rename_raw under the lock, with none of the replace handling that
  // finish_upload gets from replace_with.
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
  // `input` is sent while the output is read, and its end is signalled even when it is empty. A
  // command ended by a signal has exit code -1.
  Result<ExecResult> exec_command(const std::string& command, const std::string& input = {}) override;
  // An existing `to` is truncated before the first byte is copied, so its old content is gone even
  // if the copy then fails.
  Result<std::uint64_t> copy_file(const std::string& from, const std::string& to) override;
  // Says goodbye to the server but frees nothing; the destructor still has to run.
  Status disconnect() override;
  // Returns a copy without taking the lock, so do not call it while another thread uploads on this
  // transport.
  std::vector<std::string> upload_leftovers() const override { return leftovers_; }
  // True before the first listing and false after one that failed. Read without the lock, so ask
  // before the next listing starts.
  bool last_listing_complete() const override { return listing_complete_; }
  // Each range call opens its own handle and seeks, so ranges need no order among themselves.
  bool ranged_reads() const override { return true; }
  bool ranged_writes() const override { return true; }
  // Follows links: for a link, size and time are the target's while the name is the link's.
  Result<Entry> stat_file(const std::string& remote) override;
  // `source` describes the file as the caller knows it. If the opened file no longer matches, the
  // call fails before reading, so that pieces of two versions are not mixed. A false answer from
  // `progress` ends it as cancelled.
  Result<std::uint64_t> read_range(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                   const RangeSink& sink, const Progress& progress,
                                   const DownloadSource& source) override;
  // Bytes outside the range are left as they are. `offset` applies to both files, and `progress`
  // counts within the range: a range of 1 MiB at offset 4 MiB runs from 0 to 1 MiB.
  Result<std::uint64_t> write_range(int local, const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                    const Progress& progress) override;
  // Call it once all the ranges of `temp` are written. `local` is read only for its modification
  // time; if it cannot be read, the upload is still put in place.
  Status finish_upload(const std::string& temp, const std::string& remote, const std::filesystem::path& local) override;

  // Sets the remote access and modification times to the local file's modification time.
  void stamp_remote_mtime(const std::string& remote, const std::optional<struct stat>& local);

  // Whether a tunnel carries this connection (tests use it).
  bool tunnelled() const { return tunnel_.has_value(); }

 private:
  // Private, so a transport exists only after connect has logged in. It takes over `sftp`, which
  // must belong to `session`.
  SftpTransport(std::unique_ptr<Session> session, LIBSSH2_SFTP* sftp, std::optional<jump::Tunnel> tunnel)
      : session_(std::move(session)), sftp_(sftp), tunnel_(std::move(tunnel)) {}

  // Defined in sftp_handle.hpp for the source files that share it. It closes its file when
  // destroyed, so the lock must be held then too.
  struct Handle;
  using Lock = std::unique_lock<std::mutex>;
  // Needs the lock held from the failed call on, or another thread's request could replace the
  // error first.
  Error request_error();
  // Marks a failed write the server refused for lack of room.
  void mark_no_space(const std::string& path, std::uint64_t size, Error& e);
  // `mode` matters only when the flags allow the file to be created; readers pass 0.
  Result<Handle> open_file(const std::string& path, unsigned long flags, long mode);
  // Follows links. A missing file is an error like any other, so finish_upload takes a failure
  // here to mean there is no mode to keep.
  Result<LIBSSH2_SFTP_ATTRIBUTES> stat(const std::string& path);
  Result<LIBSSH2_SFTP_ATTRIBUTES> link_stat(const std::string& path);  // the entry itself, a link not followed
  Result<std::string> real_path(const std::string& path);
  Status rename_raw(const std::string& from, const std::string& to);
  Status posix_rename(const std::string& from, const std::string& to);
  // Leaves `temp` to the caller when it fails: finish_upload then deletes it.
  Status replace_with(const std::string& temp, const std::string& target);
  Status put_over(const std::string& temp, const std::string& target);
  Status replace_refused(const std::string& temp, const std::string& target, Status first);
  Status rename_new(const std::string& temp, const std::string& target);
  Status new_refused(const std::string& temp, const std::string& target, Status refused);
  // Writes from the handle's current position, so seek first. `total` is 0 when the size is not
  // known, and `progress` may be null; copy_file uses both.
  Result<std::uint64_t> send_stream(Lock& lk, const transport::Reader& read, Handle& h, std::uint64_t done,
                                    std::uint64_t total, const Progress* progress);
  Result<std::uint64_t> send_file(Lock& lk, int fd, Handle& h, std::uint64_t done, std::uint64_t total,
                                  const Progress* progress);
  bool close_with(Handle& h, const std::string& path, LIBSSH2_SFTP_ATTRIBUTES attrs, bool& set);
  Result<std::uint64_t> send_closing(Lock& lk, int fd, Handle& h, const std::string& path,
                                     const LIBSSH2_SFTP_ATTRIBUTES& attrs, std::uint64_t total,
                                     const Progress& progress, bool& set);
  Result<std::uint64_t> close_behind(Lock& lk, Handle& h, std::string_view data, const std::string& path,
                                     LIBSSH2_SFTP_ATTRIBUTES attrs, std::uint64_t total, const Progress& progress,
                                     bool& set);
  Status await_write(LIBSSH2_SFTP_HANDLE* raw, std::string_view data);
  void set_mode(const std::string& path, long mode);
  Result<std::uint64_t> upload_direct(Lock& lk, const transport::LocalSource& src,
                                      const std::optional<struct stat>& meta, const std::string& remote,
                                      const Progress& progress);
  Result<std::uint64_t> upload_atomic(Lock& lk, const transport::LocalSource& src,
                                      const std::optional<struct stat>& meta, const std::string& remote,
                                      const Progress& progress, const UploadTarget& target);
  Result<std::uint64_t> receive_file(Lock& lk, Handle& h, int fd, std::uint64_t done,
                                     const LIBSSH2_SFTP_ATTRIBUTES& attrs, const Progress& progress,
                                     LIBSSH2_SFTP_ATTRIBUTES* after);
  Result<std::uint64_t> download(const std::string& remote, const std::filesystem::path& local,
                                 const Progress& progress, const DownloadSource* source);
  void close_later(Handle& h);
  // Called with `wait` set before the SFTP channel or the session is shut down, as the handles in
  // closing_ belong to them.
  void reap_closes(bool wait = false);

  std::unique_ptr<Session> session_;
  // Owned, though a plain pointer: the destructor shuts it down while session_ is still alive,
  // because it lives inside that session.
  LIBSSH2_SFTP* sftp_;
  // Empty on a direct connection. Otherwise it carries the session's stream, so it has to outlive
  // session_; the destructor resets the two in that order.
  std::optional<jump::Tunnel> tunnel_;
  std::vector<std::string> leftovers_;         // of the last upload
  bool listing_complete_ = true;               // of the last listing
  std::vector<LIBSSH2_SFTP_HANDLE*> closing_;  // closed with the replies still to read
};

// The SFTP branch of the connection set-up: through the jump host when the credentials name one.
Result<TransportPtr> connect(const Credentials& creds);

}  // namespace varnel_core::sftp
