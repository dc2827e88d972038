// The transport for one bucket of an S3-compatible object store. Keys containing "/" are shown
// as a folder tree: a folder is a key prefix ending in "/", and an empty object at such a prefix
// (a folder marker) keeps an empty folder visible.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "s3/client.hpp"
#include "transport/capabilities.hpp"
#include "transport/transport.hpp"

namespace varnel_core::s3 {

// The largest range fetched and the largest file sent in one request; every multipart part but
// the last has this size.
using transport::S3_PART_SIZE;

// Ranges of one download, or parts of one upload, in flight at once. A single object store node
// takes in and gives out more with eight than with four (about a tenth on radosgw), and each costs
// only a connection and its buffers: the bytes go between the file and the socket.
inline constexpr std::size_t S3_PARALLEL_REQUESTS = 8;

inline constexpr const char* CONTENT_TYPE = "application/octet-stream";

namespace imp {

// The object key of a remote path: the path without its leading slashes.
std::string to_key(const std::string& path);
// The listing prefix of a folder path: its key followed by "/" (empty for the top level).
std::string to_prefix(const std::string& path);
// An empty key addresses the bucket itself (a PUT would create it, a DELETE remove it).
Error empty_key();
// An RFC 3339 date-time as whole seconds since the Unix epoch; nothing when it does not parse.
std::optional<std::int64_t> parse_rfc3339(const std::string& text);

// The entries of one folder from the pages of its listing, in the order received: each page's
// folders, then its files. The folder's own marker and names that cannot be a file name are dropped;
// `complete`, when given, says whether no name was.
std::vector<Entry> entries_from_pages(const std::string& prefix, const std::vector<client::Page>& pages,
                                      bool* complete = nullptr);

struct Endpoint {
  std::string url;  // empty: the region's own endpoint
  bool path_style = false;
};
// Where requests for these credentials go.
Endpoint endpoint_for(const Credentials& creds);

// The bucket client for these credentials. Sends no request.
Result<std::unique_ptr<client::Bucket>> open_bucket(const Credentials& creds, long stall_seconds);
// The set-up with a request stall limit of its own (the transport uses 60 seconds).
Result<TransportPtr> connect(const Credentials& creds, long stall_seconds);

}  // namespace imp

class S3Transport : public Transport {
 public:
  explicit S3Transport(std::unique_ptr<client::Bucket> bucket);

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
  // Multi-object deletes of up to 1,000 keys; one request per key where the server has none, and
  // for keys an XML body cannot carry.
  Status remove_files(const std::vector<std::string>& paths) override;
  Status remove_dir(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  bool last_listing_complete() const override { return listing_complete_; }
  // A HEAD of the object: its size and Last-Modified time. A folder prefix names no object.
  Result<Entry> stat_file(const std::string& remote) override;
  Result<std::vector<std::string>> links_in(const std::string&) override { return std::vector<std::string>{}; }

 private:
  Result<std::uint64_t> download_ranged(const std::string& remote, const std::string& key,
                                        const std::filesystem::path& local, std::uint64_t total,
                                        const std::string& etag, const Progress& progress);
  // The download with the size a listing gave, if any.
  Result<std::uint64_t> download_listed(const std::string& remote, const std::filesystem::path& local,
                                        const Progress& progress, std::optional<std::uint64_t> listed);
  // `listed` is the size a listing gave, checked against what arrived when the answer announces none.
  Result<std::uint64_t> download_whole(const std::string& key, const std::filesystem::path& local,
                                       const Progress& progress, std::optional<std::uint64_t> listed = std::nullopt);
  // What arrived of an answer that announced no length, against another HEAD or the listed size.
  Status check_unannounced(const std::string& key, std::uint64_t got, std::optional<std::uint64_t> listed);
  Result<std::uint64_t> upload_multipart(const transport::LocalSource& src, const std::string& key,
                                         const Progress& progress);
  // Aborts the unfinished multipart uploads of `key` that this program started and whose process
  // has ended (a kill); uploads anyone else started stay. A failure leaves them for the next upload.
  void abort_abandoned(const std::string& key);

  std::unique_ptr<client::Bucket> bucket_;
  bool listing_complete_ = true;   // of the last listing
  bool multi_delete_ = true;       // until the server shows it has no multi-object delete
  std::filesystem::path started_;  // the record of the multipart uploads this program started here
};

// The S3 branch of the connection set-up. Sends no request.
Result<TransportPtr> connect(const Credentials& creds);

}  // namespace varnel_core::s3
