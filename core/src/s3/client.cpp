/*
 * Speaks the S3 protocol for one bucket over curl. Bucket::create checks the configuration and
 * settles scheme, host and path base; after that each operation fills a Call, prepare() signs it
 * and sets it up on a curl handle, and perform() runs it on handle 0 and returns the answer.
 * Operations that read meaning from particular statuses call perform(), the others perform_ok(),
 * where anything but a 2xx is an error. Batch uses the same prepare() and checked() for its
 * parallel requests. XML answers are parsed here, and listings are followed page by page to their
 * end.
 */
#include "s3/client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <string_view>

#include "lib/text.hpp"
#include "s3/http.hpp"

namespace varnel_core::s3::client {
namespace {

// Region names of the known table; each has the endpoint s3.REGION.amazonaws.com.
constexpr std::array<std::string_view, 31> AWS_REGIONS = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",   "ca-west-1",
    "af-south-1",     "ap-east-1",      "ap-south-1",     "ap-south-2",     "ap-northeast-1", "ap-northeast-2",
    "ap-northeast-3", "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4", "eu-central-1",
    "eu-central-2",   "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-north-1",     "eu-south-1",
    "eu-south-2",     "me-south-1",     "me-central-1",   "sa-east-1",      "il-central-1",   "us-gov-east-1",
    "us-gov-west-1",
};
// The China regions live under their own domain.
constexpr std::array<std::string_view, 2> CHINA_REGIONS = {"cn-north-1", "cn-northwest-1"};

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Bodies go out in pieces of this size: curl's 64 KiB default costs a read and a send per 64 KiB.
constexpr long UPLOAD_BUFFER = 512 * 1024;
// Ranges are taken in pieces of this size rather than curl's 16 KiB: fewer reads, callbacks and
// file writes per range.
constexpr long DOWNLOAD_BUFFER = 512 * 1024;

// Works character by character, so an "&" it has written is not escaped again. The ETag "abc" with
// its quotes becomes &quot;abc&quot;.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Some answers (copy, complete) can carry an error inside a 200.
bool body_is_error(const std::string& body) {
  pugi::xml_document doc;
  // A body that is not XML, an empty one included, is no error answer.
  if (!doc.load_buffer(body.data(), body.size())) return false;
  return std::strcmp(doc.document_element().name(), "Error") == 0;
}

// The cast matters: where char is signed, the bytes of UTF-8 letters are negative and would count
// as below 0x20.
bool control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The base64 MD5 of a body, which a multi-object delete must carry as Content-MD5.
std::string content_md5(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest, &len, EVP_md5(), nullptr);
  // Base64 writes 4 characters for every 3 bytes begun, plus a closing zero byte. The 16 bytes of
  // an MD5 give 24 characters, and n leaves out the zero byte.
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// The answer of a server that has no such request.
bool not_offered(long status, const std::string& body) {
  return status == 501 || status == 405 || body.find("<Code>NotImplemented</Code>") != std::string::npos;
}

}  // namespace

// Keys that fail this cannot be named in an XML body such as the one remove_many() builds. Tabs
// and line breaks count as control characters too.
bool xml_safe_key(std::string_view key) { return !control_char(key) && valid_utf8(key); }

Error status_error(long status, const std::string& body) {
  return Error::protocol("Got HTTP " + std::to_string(status) + " with content '" + body + "'");
}

std::string region_endpoint(const std::string& region) {
  const auto known = [&](const auto& table) { return std::find(table.begin(), table.end(), region) != table.end(); };
  // This region is also in the table, so it has to be matched before the general form.
  if (region == "us-east-1") return "https://s3.amazonaws.com";
  if (known(AWS_REGIONS)) return "https://s3." + region + ".amazonaws.com";
  if (known(CHINA_REGIONS)) return "https://s3." + region + ".amazonaws.com.cn";
  return region;
}

Status check_keys(const sigv4::Keys& keys) {
  // The access key travels inside the Credential field, which "/" "," and spaces would break.
  if (control_char(keys.access_key) || keys.access_key.find_first_of("/, ") != std::string::npos) {
    return Error::protocol("the access key contains characters that cannot be sent");
  }
  if (control_char(keys.secret_key)) return Error::protocol("the secret key contains characters that cannot be sent");
  return {};
}

Result<std::unique_ptr<Bucket>> Bucket::create(Config config) {
  if (config.bucket.empty()) return Error::protocol("the bucket name is empty");
  std::string endpoint = config.endpoint.empty() ? region_endpoint(config.region) : config.endpoint;
  if (control_char(endpoint) || control_char(config.bucket) || control_char(config.region)) {
    return Error::protocol("the endpoint, bucket or region contains control characters");
  }
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  const auto sep = endpoint.find("://");
  const std::string scheme = ascii_lower(endpoint.substr(0, sep));
  if (scheme != "http" && scheme != "https") return Error::protocol("unsupported endpoint scheme '" + scheme + "'");
  std::string authority = endpoint.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An "@" would make curl read the part before it as login data, while the Host header would
  // still carry the whole text.
  if (authority.empty() || authority.find_first_of(" @") != std::string::npos) {
    return Error::protocol("invalid endpoint '" + endpoint + "'");
  }
  // Without path style the bucket name becomes the front of the host name, so only characters that
  // fit there are accepted. Path style encodes the name into the path instead.
  if (!config.path_style) {
    const bool host_safe = std::all_of(config.bucket.begin(), config.bucket.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (!host_safe) return Error::protocol("the bucket name '" + config.bucket + "' cannot be part of a host name");
  }
  // The region is one field of the slash-separated credential scope; a slash inside it would shift
  // the fields.
  if (config.region.find('/') != std::string::npos) {
    return Error::protocol("the region name '" + config.region + "' cannot be signed for");
  }
  auto multi = http::Multi::create();
  if (!multi) return std::move(multi).error();
  // Handle 0 is made now because perform() uses it without asking whether it exists.
  if (!(*multi)->handle(0)) return Error::protocol("could not create an HTTP handle");
  return std::unique_ptr<Bucket>(new Bucket(std::move(config), scheme, std::move(authority), std::move(*multi)));
}

Bucket::Bucket(Config config, std::string scheme, std::string authority, std::unique_ptr<http::Multi> multi)
    : config_(std::move(config)), scheme_(std::move(scheme)), multi_(std::move(multi)) {
  host_ = config_.path_style ? authority : config_.bucket + "." + authority;
  base_ = scheme_ + "://" + host_;
  if (config_.path_style) path_base_ = "/" + sigv4::uri_encode(config_.bucket, false);
}

Bucket::~Bucket() = default;

std::string Bucket::url(const std::string& key) const {
  if (key.empty() && config_.path_style) return base_ + path_base_;
  return base_ + path_base_ + "/" + sigv4::uri_encode(key, true);
}

// Curl keeps pointers into x, and for a POST into call.body, so both must stay in place until the
// handle is removed from the multi handle and reset. The path, query and headers that are signed
// are the same ones that are sent; a change to one side alone makes the server refuse the
// signature.
void Bucket::prepare(void* handle, const Call& call, http::Exchange& x) const {
  CURL* curl = static_cast<CURL*>(handle);
  // Reset keeps the connection cache (the multi handle's), so requests reuse connections.
  curl_easy_reset(curl);

  const std::string path =
      call.key.empty() && config_.path_style ? path_base_ : path_base_ + "/" + sigv4::uri_encode(call.key, true);
  const std::string query = sigv4::canonical_query(call.query);
  x.url = base_ + path + (query.empty() ? "" : "?" + query);

  sigv4::Request req;
  req.method = call.method;
  req.path = path;
  req.query = call.query;
  // A hash given by the caller wins, as for a part whose bytes are in a file slice and not in
  // call.body. Otherwise the body is hashed here, and a call without one takes the hash of empty
  // input.
  req.payload_hash = !call.payload_hash.empty() ? call.payload_hash
                     : call.body                ? sigv4::sha256_hex(*call.body)
                                                : std::string(sigv4::EMPTY_PAYLOAD_HASH);
  // Taken once, because the x-amz-date header and the signature must carry the same time.
  const std::string date = sigv4::amz_date(std::time(nullptr));
  req.headers = {{"host", host_}, {"x-amz-content-sha256", req.payload_hash}, {"x-amz-date", date}};
  for (const auto& h : call.headers) req.headers.push_back(h);

  const auto add = [&x](const std::string& line) {
    // On failure curl returns null and leaves the old list intact, so x keeps it. On success the
    // result includes the old entries, so the old pointer is released first; a plain reset would
    // free the list still in use.
    curl_slist* next = curl_slist_append(x.headers.get(), line.c_str());
    if (next) {
      (void)x.headers.release();
      x.headers.reset(next);
    }
  };
  for (const auto& [k, v] : req.headers) add(k + ": " + v);
  // Without keys the request goes out unsigned.
  if (config_.keys) add("authorization: " + sigv4::authorization(req, *config_.keys, config_.region, date));
  // A header name with no value takes out curl's own Expect header, so an upload does not wait for
  // a 100 Continue.
  add("Expect:");

  x.sink = call.sink;
  x.limit = call.limit;
  x.upload = call.body;
  x.range = call.range;
  if (call.slice) x.slice = *call.slice;

  curl_easy_setopt(curl, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keys may hold "." and ".." segments; they are names, not directions.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, x.headers.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, config_.stall_seconds);
  // Together with the next option this ends a transfer that stays below 1 byte per second for
  // stall_seconds. There is no limit on the total time, so a slow but moving transfer goes on.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, config_.stall_seconds);
  http::attach(curl, x, multi_->sockets());
  if (call.range) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, DOWNLOAD_BUFFER);
  if (call.method == "HEAD") {
    // Tells curl that no body follows; with only the method name changed it would wait for the
    // bytes that Content-Length announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method == "PUT") {
    // Static because x keeps the pointer after this function returns. A PUT without content, such
    // as a copy, thus sends a length of 0.
    static const std::string empty;
    if (!x.upload && !x.slice) x.upload = &empty;
    const std::uint64_t size = x.slice ? x.slice->length : x.upload->size();
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER);
  } else if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Curl does not copy these bytes. The size is given explicitly, so a zero byte in the body
    // does not cut it short.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body ? call.body->data() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body ? call.body->size() : 0));
  } else if (call.method != "GET") {
    // Replaces only the method word; a DELETE otherwise runs like a GET, with its answer body
    // read.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
}

// Runs one call to its end on handle 0. It takes the next ended request from the multi handle
// without comparing handles, so no Batch of this bucket may have requests running meanwhile.
Result<Response> Bucket::perform(Call& call) {
  CURL* curl = multi_->handle(0);
  http::Exchange x;
  prepare(curl, call, x);
  VARNEL_TRY(multi_->add(curl));
  auto done = multi_->wait();
  multi_->remove(curl);
  // Nothing of this call (header list, buffers, callbacks' data) may outlive it inside the handle.
  curl_easy_reset(curl);
  if (!done) return std::move(done).error();
  return http::outcome(done->code, x);
}

// An error that came before any status passes through unchanged; only an answer outside 200 to 299
// becomes a new error, with the body in its text.
Result<Response> Bucket::checked(Result<Response> r) {
  if (r && !is_2xx(r->status)) return status_error(r->status, r->body);
  return r;
}

Result<Response> Bucket::perform_ok(Call& call) { return checked(perform(call)); }

// Asks again with each page's continuation token until an answer is not marked as truncated. An
// error on any page drops the pages read so far.
Result<std::vector<Page>> Bucket::list_all(const std::string& prefix, const std::string& delimiter) {
  std::vector<Page> pages;
  std::string token;
  for (;;) {
    Call call;
    call.query = {{"list-type", "2"}};
    if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
    if (!delimiter.empty()) call.query.emplace_back("delimiter", delimiter);
    if (!token.empty()) call.query.emplace_back("continuation-token", token);
    auto r = perform_ok(call);
    if (!r) return std::move(r).error();

    pugi::xml_document doc;
    // Keys are bytes: a carriage return in one must not become a line feed, or the listed name
    // would address no object.
    const unsigned flags = pugi::parse_default & ~pugi::parse_eol;
    if (!doc.load_buffer(r->body.data(), r->body.size(), flags)) return Error::protocol("unreadable listing answer");
    const pugi::xml_node root = doc.child("ListBucketResult");
    if (!root) return Error::protocol("unreadable listing answer");
    Page page;
    for (pugi::xml_node p : root.children("CommonPrefixes")) page.prefixes.emplace_back(p.child("Prefix").text().get());
    for (pugi::xml_node c : root.children("Contents")) {
      Object o;
      o.key = c.child("Key").text().get();
      // A missing or unreadable size is listed as 0.
      o.size = http::parse_u64(c.child("Size").text().get()).value_or(0);
      o.last_modified = c.child("LastModified").text().get();
      page.objects.push_back(std::move(o));
    }
    pages.push_back(std::move(page));

    if (std::string_view(root.child("IsTruncated").text().get()) != "true") break;
    std::string next = root.child("NextContinuationToken").text().get();
    // An empty token would start again at the first page and a repeated one would fetch the same
    // page, so either would loop without end.
    if (next.empty() || next == token) return Error::protocol("the listing continues without a new continuation token");
    token = std::move(next);
  }
  return pages;
}

// Uses perform(), so a 404 is a normal result in h.status and not an error; callers must look at
// the status before they use the other fields.
Result<Head> Bucket::head(const std::string& key) {
  Call call;
  call.method = "HEAD";
  call.key = key;
  auto r = perform(call);
  if (!r) return std::move(r).error();
  Head h;
  h.status = r->status;
  if (const auto it = r->headers.find("content-length"); it != r->headers.end()) h.length = http::parse_u64(it->second);
  if (const auto it = r->headers.find("etag"); it != r->headers.end()) h.etag = it->second;
  if (const auto it = r->headers.find("last-modified"); it != r->headers.end()) {
    // curl_getdate gives -1 for a date it cannot read, and last_modified is then left as it was.
    if (const time_t t = curl_getdate(it->second.c_str(), nullptr); t != -1) h.last_modified = t;
  }
  return h;
}

// Streams the object to sink and counts the bytes on the way. If 1000 bytes are announced and 700
// arrive, the result is an error, though sink has already had the 700. Without an announced length
// a short object cannot be noticed, which *announced tells the caller; it is not written when the
// request fails.
Result<std::uint64_t> Bucket::get(const std::string& key, const Sink& sink, bool* announced) {
  std::uint64_t count = 0;
  const Sink counting = [&](const char* data, std::size_t len) -> Status {
    count += len;
    return sink(data, len);
  };
  Call call;
  call.key = key;
  call.sink = &counting;
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  const auto want = http::announced_length(r->headers);
  if (announced) *announced = want.has_value();
  if (want && count < *want) {
    return Error::io("the object ended after " + std::to_string(count) + " of " + std::to_string(*want) + " bytes");
  }
  return count;
}

Result<std::uint64_t> Bucket::get_range(const std::string& key, std::uint64_t first, std::uint64_t last,
                                        const Sink& sink) {
  Call call;
  call.key = key;
  call.range = http::range_check(first, last);
  // The header repeats the text kept in call.range, so what is asked for and what the answer is
  // checked against come from one place.
  call.headers = {{"range", call.range->asked}};
  call.sink = &sink;
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  return r->received;
}

Status Bucket::put(const std::string& key, const std::string& body, const std::string& content_type) {
  Call call;
  call.method = "PUT";
  call.key = key;
  call.body = &body;
  call.headers = {{"content-type", content_type}};
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  return {};
}

Result<std::string> Bucket::initiate_multipart(const std::string& key, const std::string& content_type) {
  Call call;
  call.method = "POST";
  call.key = key;
  call.query = {{"uploads", ""}};
  call.headers = {{"content-type", content_type}};
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  pugi::xml_document doc;
  // The parse result needs no check: pugixml gives empty text for nodes that are not there, so an
  // unreadable answer ends in the empty id below.
  doc.load_buffer(r->body.data(), r->body.size());
  std::string id = doc.child("InitiateMultipartUploadResult").child("UploadId").text().get();
  if (id.empty()) return Error::protocol("no upload id in the answer: '" + r->body + "'");
  return id;
}

// Parts are written in the order given, and S3 wants them by ascending number, so the caller has
// to pass them sorted. Each ETag must be the one the server returned for that part.
Status Bucket::complete_multipart(const std::string& key, const std::string& upload_id,
                                  const std::vector<Part>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const Part& p : parts) {
    xml +=
        "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + xml_escape(p.etag) + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  Call call;
  call.method = "POST";
  call.key = key;
  call.query = {{"uploadId", upload_id}};
  call.headers = {{"content-type", "application/xml"}};
  call.body = &xml;
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  // Success is known only after the body was looked at; the error text then reads "Got HTTP 200"
  // followed by the server's answer.
  if (body_is_error(r->body)) return status_error(r->status, r->body);
  return {};
}

Status Bucket::abort_multipart(const std::string& key, const std::string& upload_id) {
  Call call;
  call.method = "DELETE";
  call.key = key;
  call.query = {{"uploadId", upload_id}};
  auto r = perform(call);
  if (!r) return std::move(r).error();
  // A 404 means the upload is already gone, so aborting twice succeeds. A server that does not
  // know the request is no failure either.
  if (is_2xx(r->status) || r->status == 404 || not_offered(r->status, r->body)) return {};
  return status_error(r->status, r->body);
}

// Finds the ids of multipart uploads begun for exactly this key and neither completed nor aborted.
// nullopt means the server cannot list them, while an empty vector means it has none.
Result<std::optional<std::vector<std::string>>> Bucket::unfinished_uploads(const std::string& key) {
  std::vector<std::string> ids;
  std::string key_marker, id_marker;
  for (;;) {
    Call call;
    call.query = {{"uploads", ""}, {"prefix", key}};
    if (!key_marker.empty()) call.query.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) call.query.emplace_back("upload-id-marker", id_marker);
    auto r = perform(call);
    if (!r) return std::move(r).error();
    if (!is_2xx(r->status)) {
      if (not_offered(r->status, r->body)) return std::optional<std::vector<std::string>>{};
      return status_error(r->status, r->body);
    }
    pugi::xml_document doc;
    const unsigned flags = pugi::parse_default & ~pugi::parse_eol;
    if (!doc.load_buffer(r->body.data(), r->body.size(), flags)) return Error::protocol("unreadable uploads answer");
    const pugi::xml_node root = doc.child("ListMultipartUploadsResult");
    if (!root) return Error::protocol("unreadable uploads answer");
    // The prefix also finds longer keys.
    for (pugi::xml_node u : root.children("Upload"))
      if (u.child("Key").text().get() == key) ids.emplace_back(u.child("UploadId").text().get());
    if (std::string_view(root.child("IsTruncated").text().get()) != "true") break;
    std::string next_key = root.child("NextKeyMarker").text().get();
    std::string next_id = root.child("NextUploadIdMarker").text().get();
    // Progress is judged by both markers together: with many uploads of one key, the key marker
    // can stay the same from page to page while the id marker moves on.
    if (next_key == key_marker && next_id == id_marker)
      return Error::protocol("the uploads listing continues without a new marker");
    key_marker = std::move(next_key);
    id_marker = std::move(next_id);
  }
  return std::optional<std::vector<std::string>>{std::move(ids)};
}

// The server copies the object inside the bucket; no object data passes through here. Like
// complete_multipart(), it can fail within a 200, so the body is checked too.
Status Bucket::copy(const std::string& from, const std::string& to) {
  Call call;
  call.method = "PUT";
  call.key = to;
  // The header value is a path, so the source key is encoded as in a URL; a raw space or "%" could
  // name another object.
  call.headers = {{"x-amz-copy-source", "/" + config_.bucket + "/" + sigv4::uri_encode(from, true)}};
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  if (body_is_error(r->body)) return status_error(r->status, r->body);
  return {};
}

Status Bucket::remove(const std::string& key) {
  Call call;
  call.method = "DELETE";
  call.key = key;
  // Any status but a 2xx is an error here, a 404 included, unlike in abort_multipart().
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  return {};
}

// Deletes the keys with one request. S3 takes at most 1000 keys in one, and the list is sent
// whole, so a longer one has to be split before the call. Keys should have passed xml_safe_key(),
// since escaping does not make control characters valid in XML.
Result<DeleteOutcome> Bucket::remove_many(const std::vector<std::string>& keys) {
  DeleteOutcome outcome;
  // Nothing is sent for an empty list, and offered keeps its default.
  if (keys.empty()) return outcome;
  // Quiet: the answer names only the keys that failed.
  std::string xml = "<Delete><Quiet>true</Quiet>";
  for (const std::string& key : keys) xml += "<Object><Key>" + xml_escape(key) + "</Key></Object>";
  xml += "</Delete>";
  Call call;
  call.method = "POST";
  call.query = {{"delete", ""}};
  call.headers = {{"content-md5", content_md5(xml)}, {"content-type", "application/xml"}};
  call.body = &xml;
  auto r = perform(call);
  if (!r) return std::move(r).error();
  if (!is_2xx(r->status)) {
    if (not_offered(r->status, r->body)) {
      // Not an error: the caller learns that the server lacks this request and can delete the keys
      // one by one with remove().
      outcome.offered = false;
      return outcome;
    }
    return status_error(r->status, r->body);
  }
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_default & ~pugi::parse_eol;
  if (!doc.load_buffer(r->body.data(), r->body.size(), flags)) return Error::protocol("unreadable delete answer");
  // An Error as the root element means the whole request failed, even with a 200. Error elements
  // inside DeleteResult each concern one key.
  if (std::strcmp(doc.document_element().name(), "Error") == 0) return status_error(r->status, r->body);
  const pugi::xml_node root = doc.child("DeleteResult");
  if (!root) return Error::protocol("unreadable delete answer");
  for (pugi::xml_node e : root.children("Error")) {
    // The reason reads like "AccessDenied: Access Denied". A key that is not in this list was not
    // reported as failed.
    outcome.failed.push_back({e.child("Key").text().get(),
                              std::string(e.child("Code").text().get()) + ": " + e.child("Message").text().get()});
  }
  return outcome;
}

}  // namespace varnel_core::s3::client
