// The remote file-system interface every protocol implements.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/file_io.hpp"
#include "lib/handles.hpp"
#include "types.hpp"

namespace varnel_core {

// progress(done, total) -> keep going? total is 0 when unknown; done counts from the start of the file.
//
// A transfer calls it on the caller's thread after each piece has reached its destination (at most
// capabilities().progress_piece bytes apart; an empty file may see no call). For the resume
// operations done includes the part that was already there. Answering false ends the operation
// with Cancelled after the transport's own clean-up (an atomic upload's temporary file, an
// unfinished multipart upload); bytes already written elsewhere stay. The callback may block to
// pause or limit speed; no lock of the transport is held meanwhile. After an automatic
// reconnection the operation runs again with the same callback, so done starts again.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;
// Takes `n` bytes of a ranged download that belong at byte `at` of the local file. Called from
// each stream's own thread; a range read again after a reconnect hands the same bytes again.
using RangeSink = std::function<Status(std::uint64_t at, const char* data, std::size_t n)>;

// When on, SFTP and FTP uploads go to a temporary name beside the target first.
extern std::atomic<bool> ATOMIC_UPLOADS;

// The longest name, in bytes, that the file systems behind the servers hold.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// The hidden name beside `target` that an atomic upload writes to before the final rename, and a
// download before it takes the target's place: ".NAME.varnel-part", one per target, so the next
// transfer of the same file finds what a killed one left. Never longer than MAX_NAME_BYTES.
std::string upload_temp_name(const std::string& target);

// The folder of a remote path and the name in it: "/srv/a" is "/srv" and "a", "/a" is "/" and "a",
// "a" is "." and "a"; slashes at the end are dropped first.
struct RemoteName {
  std::string dir;
  std::string name;
};
RemoteName split_remote(std::string path);

// The refusal of a rename or copy onto a name that is taken: Protocol "{path} already exists".
Error already_exists(const std::string& path);

// The remote file system of one connection. Callers hold the AutoReconnect that
// transport::connect answers; SFTP, FTP/FTPS and S3 implement it.
//
// Paths are "/"-separated remote paths, passed to the server unchanged; local paths are the local
// file system's. Names are bytes: whatever a listing answers addresses the entry again, UTF-8 or
// not, where the protocol carries such names (see capabilities()).
//
// Every operation blocks its caller until it is done. A transport may move between threads but
// serves one caller at a time: a session's connection behind the session's transport lock, a
// background job's connection by that job alone. It holds no lock of its own across operations.
//
// Errors by kind:
//   Protocol        the server refused or failed the request: a missing path, an existing name, a
//                   folder that is not empty, no permission, a dropped control connection.
//   Io              a local file could not be opened, created, read or written, or the data of a
//                   transfer broke off midway.
//   NotImplemented  the protocol does not offer the operation (capabilities() says which); answered
//                   before any request, the connection stays usable.
//   Cancelled       the progress callback answered false; nothing else gives it.
//   Connection, Auth and the host-key kinds come only from opening a connection, which
//                   AutoReconnect may do inside any operation.
// AutoReconnect probes with keepalive after a Connection, Io or Protocol failure; when the probe
// fails it opens a new connection and runs the operation once more with the same arguments.
//
// Where a protocol has no real folders (capabilities().real_folders false: S3), a folder is a key
// prefix and the folder rules below do not hold; each operation states what happens instead.

namespace transport {
// The local file of an upload, opened once: every stream reads this one open file, and before the
// copy is put in place `unchanged` says whether it is still the version it was at the open.
struct LocalSource {
  UniqueFd fd;
  LocalVersion version;  // at the open
  std::filesystem::path path;
};
}  // namespace transport

// What the caller already knows of an upload's target, so the transport need not ask the server.
// A stale hint may cost a round trip or the target's mode, never the data.
struct UploadTarget {
  bool absent = false;  // a listing of the target's folder, or its creation just now, found no such name
};

// What a listing of a download's folder said of its source, so the transport need not ask the
// server again. The copy still reads to the file's real end: one that grew or was replaced since
// the listing arrives whole.
struct DownloadSource {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;
  bool operator==(const DownloadSource&) const = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The entries of one folder in the server's order, unsorted, without "." and "..". Names that
  // cannot be addressed safely (empty, containing "/"; on FTP also CR, LF or NUL) are left out,
  // and so are lines the parser cannot read: last_listing_complete() then answers false. A missing
  // folder: Protocol, except on servers that answer it with an empty listing (vsftpd) and on S3,
  // where it lists empty. The path of a file: Protocol on SFTP, the file itself on most FTP
  // servers, empty on S3.
  virtual Result<std::vector<Entry>> list_dir(const std::string& path) = 0;
  // The remote file into `local`, created (0666 less the umask) or truncated. Answers the bytes
  // written. A missing remote file: Protocol, and `local` is not touched. `local` cannot be
  // created: Io. A failure or cancel midway leaves the partial local file. SFTP and FTP give
  // `local` the remote modification time when the server tells it.
  virtual Result<std::uint64_t> download_progress(const std::string& remote, const std::filesystem::path& local,
                                                  const Progress& progress) = 0;
  // download_progress with what a listing said of the source, and a copy of one whole version:
  // the file is looked at again after its last byte where that costs least (SFTP: the open
  // handle, whose answer comes with the last reads'; FTP: SIZE and MDTM after the closing reply,
  // instead of before the RETR), and a copy that is not the whole of the file `source` describes,
  // its time taken at the listing's precision (transport::whole_copy), answers changed_on_server.
  // S3 tells versions apart by ETag: every answer is of the one version the first named, so that
  // copy is whole without a look, also where it is newer than the listing. A look that fails
  // answers its own error. After a failure `local` holds what arrived.
  virtual Result<std::uint64_t> download_hinted(const std::string& remote, const std::filesystem::path& local,
                                                const Progress& progress, const DownloadSource& source);
  // `local` to `remote`, replacing an existing file. Answers the bytes sent. A missing local file:
  // Io. A missing remote folder: Protocol (S3 needs none). With ATOMIC_UPLOADS on and
  // capabilities().atomic_uploads, the data goes to upload_temp_name(remote) and is renamed onto
  // `remote` at the end: a failure or cancel removes the temporary file and leaves `remote` as it
  // was; when the temporary file cannot be put in place (a folder of that name, a refused rename)
  // the answer is Protocol and `remote` keeps its content (FTP, which deletes the target before
  // its rename, keeps the data under the temporary name and says so). Otherwise a failure or
  // cancel leaves a partial `remote`; on S3 the object appears whole at the end, a cancelled
  // multipart upload leaves nothing and a cancel after a single request leaves the new object.
  // A write the server refused for lack of room carries Cause::NoSpace (no_space); a name the
  // protocol cannot carry (FTP: CR, LF, NUL) carries Cause::PassedOver.
  virtual Result<std::uint64_t> upload_progress(const std::filesystem::path& local, const std::string& remote,
                                                const Progress& progress) = 0;
  // upload_progress with what is known of the target; transports that cannot use it ignore it.
  virtual Result<std::uint64_t> upload_hinted(const std::filesystem::path& local, const std::string& remote,
                                              const Progress& progress, const UploadTarget& target);
  // upload_hinted of the local file the caller has open (transport::open_local): what is sent is
  // read from `local.fd` alone, from its start, and is checked against `local.version`, so the
  // version the caller looks at afterwards is the version sent; `local.path` only names the file
  // in failures. SFTP, FTP and S3 never open the path again; by default the path is handed to
  // upload_hinted, for transports that offer only that.
  virtual Result<std::uint64_t> upload_from(const transport::LocalSource& local, const std::string& remote,
                                            const Progress& progress, const UploadTarget& target);
  // One folder; parents are not created. An existing name or a missing parent: Protocol. S3 writes
  // the folder's marker and succeeds in both cases.
  virtual Status mkdir(const std::string& path) = 0;
  // One file. A missing path or a folder: Protocol. S3 deletes the one key and succeeds, whether
  // an object was there or not.
  virtual Status remove_file(const std::string& path) = 0;
  // Several files, as remove_file on each; stops at the first failure, which names its path. S3
  // deletes up to 1,000 keys a request where the server offers that.
  virtual Status remove_files(const std::vector<std::string>& paths);
  // One empty folder (the whole tree: ops::remove_dir_all). Not empty, missing or a file: Protocol.
  // S3 deletes the folder's marker only and always succeeds; objects under it stay listed.
  virtual Status remove_dir(const std::string& path) = 0;
  // Renames or moves a file or folder; never replaces: onto an existing entry (a file, folder or
  // link) answers already_exists. A missing source or a missing target folder: Protocol. SFTP
  // sends the plain rename, which servers refuse onto an existing name; FTP and S3, whose servers
  // would replace, look first, so there only a name made in between those two steps is replaced.
  // S3 copies one object and deletes the source, so a folder does not move (Protocol), and when
  // the delete fails both objects stay (Protocol).
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // The permission bits (SFTP setstat; FTP SITE CHMOD of the lowest twelve bits). A missing path:
  // Protocol. Where !capabilities().permissions: NotImplemented.
  virtual Status set_permissions(const std::string& path, std::uint32_t mode);
  // Appends the rest of the remote file to `local`, from the local file's actual length (`offset`
  // is the caller's idea of it; SFTP and FTP measure instead). `local` is created when missing.
  // Answers the local file's final length; nothing is appended when it is already complete. SFTP
  // starts again from 0 when the local file is longer than the remote one. Correct only when the
  // local file holds the remote file's beginning. NotImplemented where !download_resume.
  virtual Result<std::uint64_t> download_resume(const std::string& remote, const std::filesystem::path& local,
                                                std::uint64_t offset, const Progress& progress);
  // Appends the rest of `local` to `remote`, from the remote file's size; a missing remote file
  // gets the whole file. Never uses a temporary name. Answers the remote size reached. When the
  // remote file is already as long, nothing is sent; when it is longer, SFTP starts again from 0
  // and FTP answers its size. FTP sends the whole file over it when the server will not tell the
  // size. Correct only when the remote file holds the local file's beginning: callers go on only
  // from a file their own failed upload of this same local version left, still of the size and
  // time it left (ops::resume_upload_streams). A local file that changes meanwhile:
  // changed_locally, the remote file incomplete. NotImplemented where !upload_resume.
  virtual Result<std::uint64_t> upload_resume(const std::filesystem::path& local, const std::string& remote,
                                              const Progress& progress);
  // upload_resume of the local file the caller has open, read from `local.fd` alone and checked
  // against `local.version` as upload_from is. NotImplemented where !upload_resume.
  virtual Result<std::uint64_t> upload_resume_from(const transport::LocalSource& local, const std::string& remote,
                                                   const Progress& progress);
  // A cheap request that proves the connection alive (SFTP stat of ".", FTP NOOP); a failure means
  // it is probably lost. S3 succeeds at once without a request, so it is never reconnected.
  virtual Status keepalive();
  // The absolute folder the login starts in (its home); "/" where the protocol has none.
  virtual Result<std::string> home_folder();
  // The progress variants with a callback that always continues.
  virtual Result<std::uint64_t> download(const std::string& remote, const std::filesystem::path& local);
  virtual Result<std::uint64_t> upload(const std::filesystem::path& local, const std::string& remote);
  // Runs one command line in the server's shell with `input` as its standard input (then its end)
  // and collects its output, read while the input is written; callers quote the operands. A non-zero
  // exit is a result, not an error (-1 when a signal ended it); output that is not UTF-8: Io. Where
  // !capabilities().exec: NotImplemented.
  virtual Result<ExecResult> exec_command(const std::string& command, const std::string& input = {});
  // Copies one remote file to a new remote path through the client; no progress, no time stamp.
  // Never replaces: a target that is the source or resolves to it (a link), or any existing entry,
  // is refused with Protocol before a byte is read, and a failure midway removes the partial copy.
  // A missing source: Protocol. Where !capabilities().copy: NotImplemented.
  virtual Result<std::uint64_t> copy_file(const std::string& from, const std::string& to);
  // Says goodbye to the server (SFTP disconnect message, FTP QUIT; S3 nothing). Always succeeds,
  // also when repeated or on a broken connection. Afterwards the protocol's own transport fails
  // every operation, while AutoReconnect opens a new connection for the next one. Dropping the
  // transport closes the connection as well; the application never calls this.
  virtual Status disconnect();

  // Whether the last list_dir on this connection answered every entry the server listed. False
  // when it left out lines it could not read or names it cannot address: an entry's absence from
  // that listing then proves nothing, and no mirror delete may follow from it.
  virtual bool last_listing_complete() const;

  // Filled by a failed upload_progress, cleared when the next one starts: besides temporary files,
  // FTP names the one that keeps the data after a failed final rename, and SFTP an aside copy of
  // the target it could not put back. AutoReconnect removes a first attempt's names once its repeat
  // has put the file in place. Typically the connection died under the upload.
  virtual std::vector<std::string> upload_leftovers() const;

  // Ranged transfers move one file over several connections at once. Each moves the bytes
  // [offset, offset + length) of the file; nothing is truncated,
  // renamed or time-stamped, and progress(done, length) counts this range's bytes. read_range
  // wherever capabilities().download_resume (SFTP, FTP), while ranged_reads() says whether a
  // download is worth splitting over streams; write_range and finish_upload only where
  // ranged_writes() is; elsewhere they are not implemented. ranged_writes() holds only where a
  // range lands where it was sent, also past the file's current end: a range begins while the
  // ones before it are still filling the file up to it.
  virtual bool ranged_reads() const;
  virtual bool ranged_writes() const;
  // What ranged_writes() answered on another connection of the same job, to the same server and
  // account: this one then asks the server no more. By default nothing is kept.
  virtual void learn_ranged_writes(bool lands);
  // The size and modification time of one remote file, without listing its folder (on S3 the
  // object's HEAD, which knows no folders).
  virtual Result<Entry> stat_file(const std::string& remote);
  // The names of the entries of `dir` that are symbolic links, from a listing that never follows
  // them, so that a delete removes those as links. By default list_dir's is_symlink; FTP reads
  // LIST, which servers write from lstat, where MLSD follows links on some (pyftpdlib). S3 has none.
  virtual Result<std::vector<std::string>> links_in(const std::string& dir);
  // Hands the bytes to `sink` in order. Answers the bytes moved: fewer than `length` only where
  // the remote file ends first. `source` is the file as the job found it (stat_file): a range that
  // opens a file of another size or modification time answers Io "{remote} changed on the server
  // during the transfer" before it hands on a byte, so the ranges of one job are of one file.
  virtual Result<std::uint64_t> read_range(const std::string& remote, std::uint64_t offset, std::uint64_t length,
                                           const RangeSink& sink, const Progress& progress,
                                           const DownloadSource& source);
  // From the open local file `local` (read at offsets, its position stays) into the remote file,
  // created private (0600) when missing. Answers the bytes moved: fewer than `length` only where
  // the local file ends first. FTP cannot write at an offset without a file
  // there: the range at 0 creates the file and refuses one that exists, so it must have begun
  // before any other range of the file is written.
  virtual Result<std::uint64_t> write_range(int local, const std::string& remote, std::uint64_t offset,
                                            std::uint64_t length, const Progress& progress);
  // Ends an atomic upload that ranges wrote into `temp`: gives it the target's mode (that of a new
  // file when there is none), puts it in the target's place as upload_progress does and stamps the
  // local file's modification time. On failure `temp` is removed and the target is unchanged.
  virtual Status finish_upload(const std::string& temp, const std::string& remote, const std::filesystem::path& local);
};

using TransportPtr = std::unique_ptr<Transport>;

namespace transport {

// Whether `now` is still the file a copy described as `was` was made of.
bool same_source(const DownloadSource& was, const Entry& now);
// Whether `bytes` copied from the file described as `was`, which is `now` after the copy, are the
// whole of one version of it. `was` may come from a listing and `now` from a look at the file: a
// listing's time counts at its own precision (an FTP LIST gives a recent file's time to the minute,
// an older one's to the day).
bool whole_copy(const DownloadSource& was, const Entry& now, std::uint64_t bytes);
// The failure of a file that changed on the server while it was copied.
Error changed_on_server(const std::string& remote);
// The failure of a local file that changed while it was copied.
Error changed_locally(const std::string& local);
// Whether a transfer failed because its source changed under it (changed_on_server): a transport
// that sees another version midway (a range of another file, an S3 answer of another ETag) says
// so even where the size and modification time stayed the same.
bool is_changed_on_server(const Error& e);
// Whether an upload failed because its local file changed under it (changed_locally).
bool is_changed_locally(const Error& e);

// Makes way for a new temporary file `temp` of an upload of `remote`: one that another writer (a
// second program, another computer) keeps filling while it is watched for STALE_TEMP_WATCH is left
// alone and the answer is Io "{remote} is being written by another transfer"; one that stays as it
// is for a quarter of that (a killed upload left it) is removed. No such file: nothing happens.
// SFTP then creates the new temporary file exclusively, so two writers never share it; FTP, which
// has no such create, appends to the name the server calls free and refuses a file that came out
// longer than what it sent (two writers appended).
Status make_way_for_temp(Transport& t, const std::string& temp, const std::string& remote);
inline constexpr auto STALE_TEMP_WATCH = std::chrono::milliseconds(2000);

// `local` opened for reading. Missing or unreadable: Io.
Result<LocalSource> open_local(const std::filesystem::path& local);
// Puts the open file's position at `offset` for an upload that reads it in order: a repeat after a
// reconnect then reads the same bytes again.
Status read_from(const LocalSource& source, std::uint64_t offset);
// changed_locally(path) unless both the open file and the file its name now leads to are still the
// version taken at the open: appended, cut, rewritten in place (a new change time, even within the
// second) or replaced by a rename all differ.
Status unchanged(const LocalSource& source);
// unchanged for an upload that wrote `remote` itself: a change leaves the server's copy incomplete,
// and the failure says so.
Status unchanged_in_place(const LocalSource& source, const std::string& remote);

// Reads up to `cap` bytes into `buf`; 0 means the end.
using Reader = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;
// Writes all `len` bytes.
using Writer = std::function<Status(const char* buf, std::size_t len)>;

inline constexpr std::size_t COPY_CHUNK = 512 * 1024;
inline constexpr std::size_t COPY_STEP = 128 * 1024;

// Moves up to `cap` bytes from a source to its destination and answers how many; 0 means the end.
using Step = std::function<Result<std::size_t>(std::size_t cap)>;

// Reads up to COPY_STEP bytes with reader and writes them with writer.
Step buffered_step(Reader reader, Writer writer);

// Runs step in 512 KiB pieces, calling progress(offset + count, total) after each.
// Answers the bytes moved by this call, without the offset.
Result<std::uint64_t> copy_steps(const Step& step, std::uint64_t total, const Progress& progress, std::uint64_t offset);

// Reads the bytes [offset, offset + length) of a local file, then 0; the file position stays.
Reader range_reader(int fd, std::uint64_t offset, std::uint64_t length);

// copy_steps with buffered_step(reader, writer).
Result<std::uint64_t> copy_with_progress(const Reader& reader, const Writer& writer, std::uint64_t total,
                                         const Progress& progress, std::uint64_t offset);

// A write the server refused for lack of room (disk full or over a quota): says so before the
// server's own words, and carries Cause::NoSpace.
Error no_space(Error e);

}  // namespace transport
}  // namespace varnel_core
