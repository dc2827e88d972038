/*
 * Presents a bucket's flat keys as folders and files. Paths lose their leading slashes to become
 * keys, and a folder is a prefix ending in "/", which mkdir marks with an empty object.
 * open_bucket turns credentials into a client configuration, and connect wraps the resulting
 * bucket in an S3Transport, whose methods translate paths and hand the work to the bucket. Two
 * pieces of state last between calls: listing_complete_ tells whether the latest listing left
 * names out, and multi_delete_ is cleared once the server turns out not to offer bulk deletes.
 */
#include "s3/s3.hpp"

#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/started_uploads.hpp"

namespace varnel_core::s3 {
namespace imp {

// "//a/b" gives "a/b"; "" and "/" give the empty key, which stands for the top level. A trailing
// slash stays, so "/docs/" still names the folder's marker.
std::string to_key(const std::string& path) {
  const auto start = path.find_first_not_of('/');
  return start == std::string::npos ? std::string() : path.substr(start);
}

// "/docs" gives "docs/". The top level stays empty, since a prefix of "/" would match only keys
// that begin with a slash.
std::string to_prefix(const std::string& path) {
  std::string key = to_key(path);
  if (key.empty() || key.back() == '/') return key;
  return key + "/";
}

namespace {

// Reads exactly `n` digits from `pos` and fails when the text ends sooner. After a failure `out`
// may hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of one; January and February
  // belong to the year before.
  y -= m <= 2;
  // 400 years always have 146097 days. The adjustment makes the division round down for negative
  // years too.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April,
  // month 1, gives 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date era is 4 and doe
  // 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Gives whole seconds since the epoch in UTC, or none for malformed text.
// "2024-01-01T02:00:00+02:00" gives 1704067200, the same as midnight with "Z".
std::optional<std::int64_t> parse_rfc3339(const std::string& text) {
  const std::string_view s = text;
  int year, month, day, hour, minute, second;
  // The test for 19 characters comes before any direct index, so the separators up to s[16] can be
  // read below.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    // A fraction needs at least one digit and is then dropped, not rounded.
    const std::size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) return std::nullopt;
  }
  // The zone is required: without one the text does not name a definite moment.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+02:00" gives 7200, which is subtracted at the end because local time there is ahead of
    // UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

Error empty_key() { return Error::protocol("the bucket's top level is not an object"); }

Endpoint endpoint_for(const Credentials& creds) {
  const std::string& host = creds.host;
  if (host.empty()) return {"", false};
  const auto sep = host.find("://");
  if (sep != std::string::npos) {
    const std::string rest = host.substr(sep + 3);
    return {host.substr(0, sep) + "://" + rest.substr(0, rest.find('/')), true};
  }
  // Port 443 is TLS by convention; a plain-HTTP request there would only fail.
  const char* scheme = creds.port == 443 ? "https" : "http";
  return {std::string(scheme) + "://" + host + ":" + std::to_string(creds.port), true};
}

namespace {

// Names that could leave the folder, or address it, when a listing is copied to disk.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string strip_prefix(const std::string& s, const std::string& prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

// `complete`, which may be null, becomes false when a name had to be left out, so a caller can
// tell that the folder holds more than the entries show.
std::vector<Entry> entries_from_pages(const std::string& prefix, const std::vector<client::Page>& pages,
                                      bool* complete) {
  std::vector<Entry> entries;
  bool all = true;
  for (const client::Page& page : pages) {
    for (const std::string& p : page.prefixes) {
      std::string name = strip_prefix(p, prefix);
      while (!name.empty() && name.back() == '/') name.pop_back();
      // A key such as "docs//a" is listed under "docs/" as the prefix "docs//", which leaves an
      // empty name here.
      if (!usable_name(name)) {
        all = false;
        continue;
      }
      Entry e;
      e.name = std::move(name);
      e.is_dir = true;
      entries.push_back(std::move(e));
    }
    for (const client::Object& o : page.objects) {
      // The folder's own marker is not an entry, and skipping it does not make the listing
      // incomplete.
      if (o.key == prefix) continue;
      // Keys outside the prefix are not this folder's.
      if (!o.key.starts_with(prefix)) continue;
      std::string name = strip_prefix(o.key, prefix);
      if (!usable_name(name)) {
        all = false;
        continue;
      }
      Entry e;
      e.name = std::move(name);
      e.size = o.size;
      // An unreadable time gives an entry without one; the object is still listed.
      e.mtime = parse_rfc3339(o.last_modified);
      entries.push_back(std::move(e));
    }
  }
  if (complete) *complete = all;
  return entries;
}

}  // namespace imp

using imp::empty_key;
using imp::to_key;
using imp::to_prefix;

Result<std::vector<Entry>> S3Transport::list_dir(const std::string& path) {
  const std::string prefix = to_prefix(path);
  // Cleared before the request, so a failed listing does not keep the result of an earlier one.
  listing_complete_ = false;
  auto pages = bucket_->list_all(prefix, "/");
  if (!pages) return std::move(pages).error().as_kind(ErrorKind::Protocol);
  return imp::entries_from_pages(prefix, *pages, &listing_complete_);
}

Status S3Transport::mkdir(const std::string& path) {
  const std::string prefix = to_prefix(path);
  if (prefix.empty()) return empty_key();
  // S3 has no folders: an empty object whose key ends in "/" makes an otherwise empty one show up
  // in listings.
  auto r = bucket_->put(prefix, std::string(), CONTENT_TYPE);
  if (!r) return std::move(r).error().as_kind(ErrorKind::Protocol);
  return {};
}

Status S3Transport::remove_file(const std::string& path) {
  const std::string key = to_key(path);
  if (key.empty()) return empty_key();
  auto r = bucket_->remove(key);
  if (!r) return std::move(r).error().as_kind(ErrorKind::Protocol);
  return {};
}

// All paths are turned into keys before the first request, so a path to the top level fails with
// nothing deleted. Keys that XML cannot carry are deleted one at a time.
Status S3Transport::remove_files(const std::vector<std::string>& paths) {
  std::vector<std::string> batch;
  std::vector<std::string> one_by_one;
  for (const std::string& path : paths) {
    std::string key = to_key(path);
    if (key.empty()) return empty_key();
    (multi_delete_ && client::xml_safe_key(key) ? batch : one_by_one).push_back(std::move(key));
  }
  // 2500 keys go out as requests of 1000, 1000 and 500.
  for (std::size_t at = 0; at < batch.size(); at += client::MAX_DELETE_KEYS) {
    const auto end = batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), at + client::MAX_DELETE_KEYS));
    const std::vector<std::string> keys(batch.begin() + static_cast<std::ptrdiff_t>(at), end);
    auto r = bucket_->remove_many(keys);
    if (!r) return Error::protocol(std::move(r).error().text);
    if (!r->offered) {
      // Nothing of this request was deleted, so its keys and all later ones move to the single
      // deletes; earlier batches are already done. The flag spares later calls the attempt.
      multi_delete_ = false;
      one_by_one.insert(one_by_one.end(), batch.begin() + static_cast<std::ptrdiff_t>(at), batch.end());
      break;
    }
    // Only the first refused key is named, and the remaining batches and single keys are not
    // tried. Keys deleted up to here stay deleted.
    if (!r->failed.empty()) {
      const client::NotDeleted& first = r->failed.front();
      return Error::protocol("could not delete '" + first.key + "' (" + first.reason + ")");
    }
  }
  for (const std::string& key : one_by_one) {
    auto r = bucket_->remove(key);
    if (!r) return Error::protocol(std::move(r).error().text);
  }
  return {};
}

Status S3Transport::remove_dir(const std::string& path) {
  const std::string prefix = to_prefix(path);
  if (prefix.empty()) return empty_key();
  // Objects under the prefix stay; only the marker goes, and its absence is no failure.
  (void)bucket_->remove(prefix);
  return {};
}

// S3 has no rename, so this is a look at the target, a copy and a delete. It moves the one object
// with exactly this key; for a folder, the objects below it stay where they are.
Status S3Transport::rename(const std::string& from, const std::string& to) {
  const std::string src = to_key(from);
  const std::string dst = to_key(to);
  if (src.empty() || dst.empty()) return empty_key();
  // Copy-then-delete onto the same key would delete the only copy.
  if (src == dst) return {};
  // A copy replaces an existing object: the key is looked at first.
  auto head = bucket_->head(dst);
  if (!head) return Error::protocol(std::move(head).error().text);
  if (head->status == 200) return already_exists(to);
  // Any other status, such as 403, leaves open whether the target exists, so nothing is copied.
  if (head->status != 404) return client::status_error(head->status, "");
  auto copied = bucket_->copy(src, dst);
  if (!copied) return std::move(copied).error().as_kind(ErrorKind::Protocol);
  // The source goes only after the copy succeeded. If this delete fails, the object exists under
  // both keys and the caller gets the error.
  auto removed = bucket_->remove(src);
  if (!removed) return std::move(removed).error().as_kind(ErrorKind::Protocol);
  return {};
}

Result<TransportPtr> connect(const Credentials& creds) { return imp::connect(creds, 60); }

// started_ is built from bucket_, so bucket_ must be declared before it in the class. The bucket's
// address and access key select the file; unsigned access uses an empty key.
S3Transport::S3Transport(std::unique_ptr<client::Bucket> bucket)
    : bucket_(std::move(bucket)),
      started_(
          started_uploads_file(bucket_->url(""), bucket_->config().keys ? bucket_->config().keys->access_key : "")) {}

// A missing bucket name or a client that cannot be created is a Connection error; unusable
// credentials are an Auth error.
Result<std::unique_ptr<client::Bucket>> imp::open_bucket(const Credentials& creds, long stall_seconds) {
  if (!creds.bucket || creds.bucket->empty()) return Error::connection("S3 requires a bucket name");
  client::Config config;
  config.bucket = *creds.bucket;
  config.region = creds.region && !creds.region->empty() ? *creds.region : "us-east-1";
  const imp::Endpoint ep = imp::endpoint_for(creds);
  config.endpoint = ep.url;
  config.path_style = ep.path_style;
  config.stall_seconds = stall_seconds;

  // The user name serves as access key and the password as secret key. Anonymous access leaves
  // `keys` unset, which makes requests unsigned.
  if (const auto* pw = std::get_if<auth::Password>(&creds.auth)) {
    sigv4::Keys keys{creds.username, pw->password};
    if (auto ok = client::check_keys(keys); !ok) return std::move(ok).error().as_kind(ErrorKind::Auth);
    config.keys = std::move(keys);
  } else if (!std::holds_alternative<auth::Anonymous>(creds.auth)) {
    return Error::auth("S3 uses access/secret keys, not SSH credentials");
  }

  auto bucket = client::Bucket::create(std::move(config));
  if (!bucket) return std::move(bucket).error().as_kind(ErrorKind::Connection);
  return std::move(*bucket);
}

Result<TransportPtr> imp::connect(const Credentials& creds, long stall_seconds) {
  auto bucket = open_bucket(creds, stall_seconds);
  if (!bucket) return std::move(bucket).error();
  return TransportPtr(std::make_unique<S3Transport>(std::move(*bucket)));
}

}  // namespace varnel_core::s3
