// The Transport every caller holds: it replaces a dead connection and repeats the failed
// operation once.
#pragma once

#include <functional>

#include "transport/transport.hpp"

namespace varnel_core::transport {

// There is no lock here, and a retry destroys the transport it replaces, so calls on one object
// must not overlap. Parallel ranges need a connection each.
class AutoReconnect final : public Transport {
 public:
  // Takes over an open connection. inner must not be null, since the methods use it unchecked.
  AutoReconnect(Credentials creds, TransportPtr inner) : creds_(std::move(creds)), inner_(std::move(inner)) {}

  Result<std::vector<Entry>> list_dir(const std::string& path) override;
  Result<std::uint64_t> download_hinted(const std::string& remote, const std::filesystem::path& local,
                                        const Progress& progress, const DownloadSource& source) override;
  Result<std::uint64_t> download_progress(const std::string& remote, const std::filesystem::path& local,
                                          const Progress& progress) override;
  Result<std::uint64_t> upload_progress(const std::filesystem::path& local, const std::string& remote,
                                        const Progress& progress) override;
  Result<std::uint64_t> upload_hinted(const std::filesystem::path& local, const std::string& remote,
                                      const Progress& progress, const UploadTarget& target) override;
  // local is borrowed and must stay open until the call returns, as a repeat reads from it again.
  Result<std::uint64_t> upload_from(const transport::LocalSource& local, const std::string& remote,
                                    const Progress& progress, const UploadTarget& target) override;
  Status mkdir(const std::string& path) override;
  Status remove_file(const std::string& path) override;
  Status remove_files(const std::vector<std::string>& paths) override;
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
  Result<ExecResult> exec_command(const std::string& command, const std::string& input = {}) override;
  Result<std::uint64_t> copy_file(const std::string& from, const std::string& to) override;
  Status disconnect() override;
  bool last_listing_complete() const override;
  // Covers both attempts when the repeat failed as well; after a repeat that succeeded, only what
  // the new connection reports.
  std::vector<std::string> upload_leftovers() const override;
  bool ranged_reads() const override { return inner_->ranged_reads(); }
  // Despite the const this may talk to the server: FTP writes a small probe file the first time it
  // is asked and keeps the answer for that connection.
  bool ranged_writes() const override { return inner_->ranged_writes(); }
  // Only the connection in use learns this. One that replaces it starts without the answer and,
  // over FTP, probes for itself when asked.
  void learn_ranged_writes(bool lands) override { inner_->learn_ranged_writes(lands); }
  Result<Entry> stat_file(const std::string& remote) override;
  Result<std::vector<std::string>> links_in(const std::string& dir) override;
  Result<std::uint64_t> read_range(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                   const RangeSink& sink, const Progress& progress,
                                   const DownloadSource& source) override;
  Result<std::uint64_t> write_range(int local, const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                    const Progress& progress) override;
  Status finish_upload(const std::string& temp, const std::string& remote, const std::filesystem::path& local) override;

  // The protocol's transport in use now (tests compare it across a reconnection).
  const Transport* inner() const { return inner_.get(); }

 private:
  // Defined in the .cpp file, so it can be used only there. op may run twice and must work on the
  // Transport it is given, not on inner_.
  template <class T>
  Result<T> with_retry(const std::function<Result<T>(Transport&)>& op);
  Status with_retry_status(const std::function<Status(Transport&)>& op);

  // Kept for the object's whole life to open replacements; the protocol in it also decides how
  // remove_files retries.
  Credentials creds_;
  // Never null. Only the two retry functions replace it, which ends the old transport and leaves
  // any pointer from inner() dangling.
  TransportPtr inner_;
  std::vector<std::string> first_leftovers_;  // of an upload whose repeat failed too
};

}  // namespace varnel_core::transport
