#include "s3/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pugixml.hpp>
#include <string_view>

#include "lib/text.hpp"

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

// Bodies kept in memory (listings, error answers) are bounded.
constexpr std::uint64_t BODY_LIMIT = 64ull * 1024 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

Error status_error(long status, const std::string& body) {
  return Error::protocol("Got HTTP " + std::to_string(status) + " with content '" + body + "'");
}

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
  if (!doc.load_buffer(body.data(), body.size())) return false;
  return std::strcmp(doc.document_element().name(), "Error") == 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the curl callbacks of one request share.
struct Transfer {
  Response response;
  const Sink* sink = nullptr;
  std::optional<Error> sink_error;
  std::uint64_t limit = BODY_LIMIT;
  bool over_limit = false;
  const std::string* upload = nullptr;
  std::size_t upload_pos = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue, for example) replaces what came before.
    t->response.headers.clear();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const auto code = parse_u64(line.substr(sp + 1, 3));
      t->response.status = code ? static_cast<long>(*code) : 0;
    }
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers[ascii_lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->sink && is_2xx(t->response.status)) {
    Status s = (*t->sink)(data, len);
    if (!s) {
      t->sink_error = std::move(s).error();
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  // The caller's bound holds for a successful answer; an error answer is kept for its text.
  const std::uint64_t limit = is_2xx(t->response.status) ? t->limit : BODY_LIMIT;
  if (t->response.body.size() + len > limit) {
    t->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(data, len);
  return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = std::min(size * n, t->upload->size() - t->upload_pos);
  std::memcpy(buf, t->upload->data() + t->upload_pos, len);
  t->upload_pos += len;
  return len;
}

// The object's size from "bytes FIRST-LAST/TOTAL"; none for "*" or a malformed value.
std::optional<std::uint64_t> content_range_total(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_u64(v.substr(slash + 1));
}

// What a whole-object answer says it carries: the object size of a Content-Range, else its Content-Length.
std::optional<std::uint64_t> announced_length(const std::map<std::string, std::string>& headers) {
  if (const auto it = headers.find("content-range"); it != headers.end()) {
    if (auto total = content_range_total(it->second)) return total;
  }
  if (const auto it = headers.find("content-length"); it != headers.end()) return parse_u64(it->second);
  return std::nullopt;
}

// "bytes FIRST-LAST/TOTAL"
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto a = parse_u64(v.substr(0, dash));
  const auto b = parse_u64(v.substr(dash + 1, slash - dash - 1));
  if (!a || !b || *b < *a) return std::nullopt;
  return std::make_pair(*a, *b);
}

bool control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

struct Bucket::Call {
  std::string method = "GET";
  std::string key;
  sigv4::Pairs query;
  sigv4::Pairs headers;
  const std::string* body = nullptr;
  const Sink* sink = nullptr;
  std::uint64_t limit = BODY_LIMIT;
};

std::string region_endpoint(const std::string& region) {
  const auto known = [&](const auto& table) { return std::find(table.begin(), table.end(), region) != table.end(); };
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
  if (authority.empty() || authority.find_first_of(" @") != std::string::npos) {
    return Error::protocol("invalid endpoint '" + endpoint + "'");
  }
  if (!config.path_style) {
    const bool host_safe = std::all_of(config.bucket.begin(), config.bucket.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (!host_safe) return Error::protocol("the bucket name '" + config.bucket + "' cannot be part of a host name");
  }
  if (config.region.find('/') != std::string::npos) {
    return Error::protocol("the region name '" + config.region + "' cannot be signed for");
  }
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return Error::protocol("could not create an HTTP handle");
  return std::unique_ptr<Bucket>(new Bucket(std::move(config), scheme, std::move(authority), curl));
}

Bucket::Bucket(Config config, std::string scheme, std::string authority, void* curl)
    : config_(std::move(config)), scheme_(std::move(scheme)), curl_(curl) {
  host_ = config_.path_style ? authority : config_.bucket + "." + authority;
  base_ = scheme_ + "://" + host_;
  if (config_.path_style) path_base_ = "/" + sigv4::uri_encode(config_.bucket, false);
}

Bucket::~Bucket() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

std::string Bucket::url(const std::string& key) const {
  if (key.empty() && config_.path_style) return base_ + path_base_;
  return base_ + path_base_ + "/" + sigv4::uri_encode(key, true);
}

Result<Response> Bucket::perform(Call& call) {
  CURL* curl = static_cast<CURL*>(curl_);
  // Reset keeps the connection cache, so consecutive requests reuse the connection.
  curl_easy_reset(curl);

  const std::string path =
      call.key.empty() && config_.path_style ? path_base_ : path_base_ + "/" + sigv4::uri_encode(call.key, true);
  const std::string query = sigv4::canonical_query(call.query);
  const std::string url = base_ + path + (query.empty() ? "" : "?" + query);

  sigv4::Request req;
  req.method = call.method;
  req.path = path;
  req.query = call.query;
  req.payload_hash = call.body ? sigv4::sha256_hex(*call.body) : std::string(sigv4::EMPTY_PAYLOAD_HASH);
  const std::string date = sigv4::amz_date(std::time(nullptr));
  req.headers = {{"host", host_}, {"x-amz-content-sha256", req.payload_hash}, {"x-amz-date", date}};
  for (const auto& h : call.headers) req.headers.push_back(h);

  Slist list;
  const auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [k, v] : req.headers) add(k + ": " + v);
  if (config_.keys) add("authorization: " + sigv4::authorization(req, *config_.keys, config_.region, date));
  add("Expect:");

  Transfer t;
  t.sink = call.sink;
  t.limit = call.limit;
  t.upload = call.body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keys may hold "." and ".." segments; they are names, not directions.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, config_.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, config_.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method == "PUT") {
    static const std::string empty;
    if (!t.upload) t.upload = &empty;
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.upload->size()));
  } else if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body ? call.body->data() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body ? call.body->size() : 0));
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Nothing of this call (header list, buffers, callbacks' data) may outlive it inside the handle.
  curl_easy_reset(curl);
  if (t.sink_error) return std::move(*t.sink_error);
  if (t.over_limit) return Error::protocol("the answer is longer than expected");
  std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  // A body cut off before its announced length is lost data, not a refused request.
  if (rc == CURLE_PARTIAL_FILE) return Error::io(std::move(text));
  if (rc != CURLE_OK) return Error::protocol(std::move(text));
  return std::move(t.response);
}

Result<Response> Bucket::perform_ok(Call& call) {
  auto r = perform(call);
  if (r && !is_2xx(r->status)) return status_error(r->status, r->body);
  return r;
}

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
      o.size = parse_u64(c.child("Size").text().get()).value_or(0);
      o.last_modified = c.child("LastModified").text().get();
      page.objects.push_back(std::move(o));
    }
    pages.push_back(std::move(page));

    if (std::string_view(root.child("IsTruncated").text().get()) != "true") break;
    std::string next = root.child("NextContinuationToken").text().get();
    if (next.empty() || next == token) return Error::protocol("the listing continues without a new continuation token");
    token = std::move(next);
  }
  return pages;
}

Result<Head> Bucket::head(const std::string& key) {
  Call call;
  call.method = "HEAD";
  call.key = key;
  auto r = perform(call);
  if (!r) return std::move(r).error();
  Head h;
  h.status = r->status;
  if (const auto it = r->headers.find("content-length"); it != r->headers.end()) h.length = parse_u64(it->second);
  return h;
}

Result<std::uint64_t> Bucket::get(const std::string& key, const Sink& sink) {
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
  if (const auto want = announced_length(r->headers); want && count < *want) {
    return Error::io("the object ended after " + std::to_string(count) + " of " + std::to_string(*want) + " bytes");
  }
  return count;
}

Result<std::string> Bucket::get_range(const std::string& key, std::uint64_t first, std::uint64_t last) {
  Call call;
  call.key = key;
  const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  call.headers = {{"range", range}};
  call.limit = last - first + 1;
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  if (r->body.empty()) return std::string();
  if (r->status != 206) {
    return Error::protocol("the range " + range + " was answered with HTTP " + std::to_string(r->status));
  }
  const auto it = r->headers.find("content-range");
  const auto got = it == r->headers.end() ? std::nullopt : parse_content_range(it->second);
  if (!got || got->first != first || got->second > last || got->second - got->first + 1 != r->body.size()) {
    return Error::protocol("the range " + range + " was answered with " +
                           (it == r->headers.end() ? std::string("no Content-Range") : "'" + it->second + "'"));
  }
  return std::move(r->body);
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
  doc.load_buffer(r->body.data(), r->body.size());
  std::string id = doc.child("InitiateMultipartUploadResult").child("UploadId").text().get();
  if (id.empty()) return Error::protocol("no upload id in the answer: '" + r->body + "'");
  return id;
}

Result<std::string> Bucket::upload_part(const std::string& key, int number, const std::string& upload_id,
                                        const std::string& body, const std::string& content_type) {
  Call call;
  call.method = "PUT";
  call.key = key;
  call.query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
  call.headers = {{"content-type", content_type}};
  call.body = &body;
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  const auto it = r->headers.find("etag");
  if (it == r->headers.end() || it->second.empty()) {
    return Error::protocol("no ETag for part " + std::to_string(number));
  }
  return it->second;
}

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
  if (body_is_error(r->body)) return status_error(r->status, r->body);
  return {};
}

Status Bucket::abort_multipart(const std::string& key, const std::string& upload_id) {
  Call call;
  call.method = "DELETE";
  call.key = key;
  call.query = {{"uploadId", upload_id}};
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  return {};
}

Status Bucket::copy(const std::string& from, const std::string& to) {
  Call call;
  call.method = "PUT";
  call.key = to;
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
  auto r = perform_ok(call);
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace varnel_core::s3::client
