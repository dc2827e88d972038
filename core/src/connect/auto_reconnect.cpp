/*
 * Keeps a session usable when its connection drops. An operation runs on inner_; if its failure
 * looks like a lost connection and a keepalive on inner_ fails too, a new connection is opened
 * from the stored credentials and the operation runs there once more, with no third try.
 * with_retry does this for results that carry a value, with_retry_status for a plain Status.
 * upload_progress and upload_hinted end in upload_from, which also tracks the names that a failed
 * first attempt left on the server.
 */
#include "connect/auto_reconnect.hpp"

#include "connect/connect.hpp"

namespace varnel_core::transport {

Result<TransportPtr> connect(const Credentials& creds) {
  auto raw = connect_raw(creds);
  if (!raw) return std::move(raw).error();
  // The wrapper needs credentials of its own, since it may connect again long after the caller's
  // creds are gone.
  return TransportPtr(std::make_unique<AutoReconnect>(creds.clone(), std::move(raw).value()));
}

namespace {

// Whether the failure may mean a lost connection: only then is the old one probed.
template <class R>
bool worth_probing(const R& r) {
  return !r.ok() && r.error().looks_like_lost_connection();
}

}  // namespace

template <class T>
Result<T> AutoReconnect::with_retry(const std::function<Result<T>(Transport&)>& op) {
  Result<T> first = op(*inner_);
  if (!worth_probing(first)) return first;
  if (inner_->keepalive()) return first;  // alive: the failure was genuine
  auto fresh = connect_raw(creds_);
  // The caller gets the reason for the failed reconnection, not the first error. inner_ stays the
  // dead connection, so the next operation fails on it, probes it and tries to connect again.
  if (!fresh) return std::move(fresh).error();
  TransportPtr next = std::move(fresh).value();
  Result<T> second = op(*next);
  // The new connection is kept even when the repeat failed. Moving this above op(*next) would
  // break upload_from, whose lambda still asks the old inner_ for its leftovers during the repeat.
  inner_ = std::move(next);  // the old connection goes only now
  return second;
}

Status AutoReconnect::with_retry_status(const std::function<Status(Transport&)>& op) {
  Status first = op(*inner_);
  if (!worth_probing(first)) return first;
  if (inner_->keepalive()) return first;
  auto fresh = connect_raw(creds_);
  if (!fresh) return std::move(fresh).error();
  TransportPtr next = std::move(fresh).value();
  Status second = op(*next);
  inner_ = std::move(next);
  return second;
}

Result<std::vector<Entry>> AutoReconnect::list_dir(const std::string& path) {
  // The type is spelled out because T cannot be deduced from a lambda. The lambda must use t:
  // during a repeat inner_ is still the dead connection.
  return with_retry<std::vector<Entry>>([&](Transport& t) { return t.list_dir(path); });
}

Result<std::uint64_t> AutoReconnect::download_hinted(const std::string& remote, const std::filesystem::path& local,
                                                     const Progress& progress, const DownloadSource& source) {
  return with_retry<std::uint64_t>([&](Transport& t) { return t.download_hinted(remote, local, progress, source); });
}

Result<std::uint64_t> AutoReconnect::download_progress(const std::string& remote, const std::filesystem::path& local,
                                                       const Progress& progress) {
  return with_retry<std::uint64_t>([&](Transport& t) { return t.download_progress(remote, local, progress); });
}

Result<std::uint64_t> AutoReconnect::upload_progress(const std::filesystem::path& local, const std::string& remote,
                                                     const Progress& progress) {
  return upload_hinted(local, remote, progress, UploadTarget{});
}

Result<std::uint64_t> AutoReconnect::upload_hinted(const std::filesystem::path& local, const std::string& remote,
                                                   const Progress& progress, const UploadTarget& target) {
  // Opened once, outside the retry, so both attempts read the same open file even if the path is
  // replaced meanwhile. A failure here never touches the connection.
  auto src = transport::open_local(local);
  if (!src) return std::move(src).error();
  return upload_from(*src, remote, progress, target);
}

Result<std::uint64_t> AutoReconnect::upload_from(const transport::LocalSource& local, const std::string& remote,
                                                 const Progress& progress, const UploadTarget& target) {
  std::vector<std::string> leftovers;
  // Counts the lambda's runs: the first sees 0 and leaves 1, the repeat sees 1, collects the names
  // and leaves 2. It stays 1 when no new connection could be opened; inner_ is then still the old
  // one and reports its names itself.
  int attempts = 0;
  first_leftovers_.clear();
  auto sent = with_retry<std::uint64_t>([&](Transport& t) {
    // Before the repeat, inner_ is still the connection of the first attempt.
    if (attempts++ == 1) leftovers = inner_->upload_leftovers();
    return t.upload_from(local, remote, progress, target);
  });
  // Only once the repeat has put the file in place: until then an aside copy of the old target
  // may be among them.
  if (sent && attempts == 2)
    for (const std::string& name : leftovers) (void)inner_->remove_file(name);
  // Both attempts failed: the first one's names are left on the server as well.
  if (!sent && attempts == 2) first_leftovers_ = std::move(leftovers);
  // The result is that of the last attempt. The clean-up above ignores its own failures, so a
  // leftover that cannot be removed does not turn a finished upload into a failed one.
  return sent;
}

Status AutoReconnect::mkdir(const std::string& path) {
  return with_retry_status([&](Transport& t) { return t.mkdir(path); });
}

Status AutoReconnect::remove_file(const std::string& path) {
  return with_retry_status([&](Transport& t) { return t.remove_file(path); });
}

Status AutoReconnect::remove_files(const std::vector<std::string>& paths) {
  // A retry repeats the deletes that went through: only S3 answers a deleted key's second delete
  // with success, so elsewhere each file is retried on its own.
  if (creds_.protocol != Protocol::S3) return Transport::remove_files(paths);
  return with_retry_status([&](Transport& t) { return t.remove_files(paths); });
}

Status AutoReconnect::remove_dir(const std::string& path) {
  return with_retry_status([&](Transport& t) { return t.remove_dir(path); });
}

Status AutoReconnect::rename(const std::string& from, const std::string& to) {
  return with_retry_status([&](Transport& t) { return t.rename(from, to); });
}

Status AutoReconnect::set_permissions(const std::string& path, std::uint32_t mode) {
  return with_retry_status([&](Transport& t) { return t.set_permissions(path, mode); });
}

Result<std::uint64_t> AutoReconnect::download_resume(const std::string& remote, const std::filesystem::path& local,
                                                     std::uint64_t offset, const Progress& progress) {
  // Both attempts get the same offset, but FTP goes by the local file's real length: with 100
  // bytes there and 50 more received before the cut, the repeat sends REST 150 and keeps those 50.
  return with_retry<std::uint64_t>([&](Transport& t) { return t.download_resume(remote, local, offset, progress); });
}

Result<std::uint64_t> AutoReconnect::upload_resume(const std::filesystem::path& local, const std::string& remote,
                                                   const Progress& progress) {
  return with_retry<std::uint64_t>([&](Transport& t) { return t.upload_resume(local, remote, progress); });
}

Result<std::uint64_t> AutoReconnect::upload_resume_from(const transport::LocalSource& local, const std::string& remote,
                                                        const Progress& progress) {
  return with_retry<std::uint64_t>([&](Transport& t) { return t.upload_resume_from(local, remote, progress); });
}

// Not retried, so the caller learns that the connection is dead. Replacing it is left to the next
// operation that goes through a retry.
Status AutoReconnect::keepalive() { return inner_->keepalive(); }

Result<std::string> AutoReconnect::home_folder() {
  return with_retry<std::string>([](Transport& t) { return t.home_folder(); });
}

Result<ExecResult> AutoReconnect::exec_command(const std::string& command, const std::string& input) {
  return with_retry<ExecResult>([&](Transport& t) { return t.exec_command(command, input); });
}

Result<std::uint64_t> AutoReconnect::copy_file(const std::string& from, const std::string& to) {
  return with_retry<std::uint64_t>([&](Transport& t) { return t.copy_file(from, to); });
}

Status AutoReconnect::disconnect() { return inner_->disconnect(); }

// After a repeat, inner_ is the connection that gave the listing.
bool AutoReconnect::last_listing_complete() const { return inner_->last_listing_complete(); }

// Joins the names in a copy: adding them to first_leftovers_ itself would list the second
// attempt's names again at each call.
std::vector<std::string> AutoReconnect::upload_leftovers() const {
  std::vector<std::string> all = first_leftovers_;
  for (auto& name : inner_->upload_leftovers()) all.push_back(std::move(name));
  return all;
}

Result<std::vector<std::string>> AutoReconnect::links_in(const std::string& dir) {
  return with_retry<std::vector<std::string>>([&](Transport& t) { return t.links_in(dir); });
}

Result<Entry> AutoReconnect::stat_file(const std::string& remote) {
  return with_retry<Entry>([&](Transport& t) { return t.stat_file(remote); });
}

// A range repeated on a new connection hands the same bytes for the same offsets again.
Result<std::uint64_t> AutoReconnect::read_range(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                                const RangeSink& sink, const Progress& progress,
                                                const DownloadSource& source) {
  // The repeat starts the range over. Over FTP, a range at 1000 cut after 200 bytes reaches sink
  // from 1000 again, not from 1200, so sink must accept bytes it already had.
  return with_retry<std::uint64_t>(
      [&](Transport& t) { return t.read_range(remote, offset, length, sink, progress, source); });
}

Result<std::uint64_t> AutoReconnect::write_range(int local, const std::string& remote, std::uint64_t offset,
                                                 std::uint64_t length, const Progress& progress) {
  // Over FTP a repeat at offset 0 is refused if the file already exists, because creating it anew
  // would lose what other ranges wrote. Ranges at later offsets are simply sent again from their
  // start.
  return with_retry<std::uint64_t>(
      [&](Transport& t) { return t.write_range(local, remote, offset, length, progress); });
}

Status AutoReconnect::finish_upload(const std::string& temp, const std::string& remote,
                                    const std::filesystem::path& local) {
  return with_retry_status([&](Transport& t) { return t.finish_upload(temp, remote, local); });
}

}  // namespace varnel_core::transport
