/*
 * Runs one blocking GET with libcurl, sending the body to a string or a file descriptor as it
 * arrives. The callbacks can only tell curl to stop, so they record the cause in the shared Sink,
 * and get reads those flags after the transfer, before it falls back to curl's own error. An HTTP
 * error status is not a failure here: it comes back in the Response for the caller to judge.
 */
#include "update/http_get.hpp"

#include <curl/curl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include "types.hpp"

namespace varnel_app::updates {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// The proxy that the desktop's settings give for `url`: "" for a direct connection.
std::string proxy_for(const std::string& url) {
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
  std::string chosen;
  if (proxies && proxies[0]) {
    std::string first = proxies[0];
    for (const char* scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
      if (first.starts_with(scheme)) chosen = first;
    if (first.starts_with("socks://")) chosen = "socks5://" + first.substr(8);
  }
  g_strfreev(proxies);
  if (error) g_error_free(error);
  return chosen;
}

const char* reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // Null makes status_text use the server's own phrase, which is also the way for 200.
    default: return nullptr;
  }
}

// Called once the connection (TLS included) stands, before the request goes out.
int on_connected(void* user, char*, char*, int, int) {
  auto* sink = static_cast<Sink*>(user);
  sink->connected = true;
  // Starts the stall clock here, so that time spent connecting is not counted as silence.
  sink->last_move = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  // Until then the connect time-out is the limit: a slow handshake is no stall.
  if (!sink->connected) return 0;
  const auto now = std::chrono::steady_clock::now();
  // Any change counts as movement, a drop included. Since last_bytes starts at -1, the first call
  // after connecting counts too, even with 0 bytes.
  if (dlnow != sink->last_bytes) {
    sink->last_bytes = dlnow;
    sink->last_move = now;
    return 0;
  }
  if (now - sink->last_move < sink->stall_limit) return 0;
  sink->stalled = true;
  // A non-zero result makes curl abort the transfer; the flag lets get report a stall instead of
  // curl's generic abort text.
  return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  // Written as a subtraction because received + len could overflow when the limit is near
  // UINT64_MAX. Accepted chunks keep received at or below limit, so the difference does not wrap.
  // With limit 100 and received 90, a chunk of 16 exceeds the remaining 10 and is refused whole.
  if (len > sink->limit - sink->received) {
    sink->too_big = true;
    // A count other than the chunk's length makes curl end the transfer with a write error.
    return 0;
  }
  sink->received += len;
  if (sink->body) {
    sink->body->append(data, len);
    return len;
  }
  // write may take only part of the chunk, so the loop goes on from where it stopped; a signal
  // before any byte was written just means another try.
  for (std::size_t done = 0; done < len;) {
    const ssize_t n = ::write(sink->fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(data, size * count);
  // curl hands over one header line per call, without a terminating NUL. Each response in a
  // redirect chain has its own status line, so the last one's reason remains.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const auto s1 = line.find(' ');
    const auto s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. A line
    // without a second space gives an empty reason.
    r->reason = s2 == std::string::npos ? "" : line.substr(s2 + 1);
  }
  return size * count;
}

}  // namespace

Outcome<Response> get(const std::string& url, const Settings& settings, bool https_only, Sink& sink,
                      const std::string& too_big_text) {
  static std::once_flag once;
  // The global set-up must run once before any handle is used; call_once also covers first calls
  // from several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlPtr curl(curl_easy_init());
  if (!curl) return Failure{"could not start an HTTP request"};
  Response response;
  char error[CURL_ERROR_SIZE] = "";
  const char* protocols = https_only ? "https" : "http,https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirect targets have their own protocol list, so the restriction has to be set twice.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // Checked once the connection stands (the connect time-out covers the time before).
  sink.stall_limit = settings.stall_limit;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &sink);
  // A size the server announces beyond the limit is refused before any byte of the body.
  if (sink.limit < static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  // curl leaves progress reporting off by default; without this on_progress would not run and
  // stalls would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("Varnel/" + settings.current_version).c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const std::string proxy = proxy_for(url);
  // An empty string is meaningful: it turns proxies off, including those curl would take from
  // environment variables.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  const CURLcode rc = curl_easy_perform(c);
  // When curl refuses the announced size, on_body has not seen the excess, so the flag is set here
  // to give both cases the same answer.
  if (rc == CURLE_FILESIZE_EXCEEDED) sink.too_big = true;
  if (sink.too_big) return Failure{too_big_text};
  if (sink.failed) return Failure{"could not write the download: " + varnel_core::os_error_text(errno)};
  if (sink.stalled) return Failure{"no data arrived for " + std::to_string(settings.stall_limit.count()) + " seconds"};
  // The buffer starts empty, so a first character shows that curl wrote a detailed message;
  // otherwise the general text for the code is used.
  if (rc != CURLE_OK) return Failure{error[0] ? error : curl_easy_strerror(rc)};
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string status_text(const Response& r) {
  const char* reason = reason_phrase(r.status);
  std::string text = std::to_string(r.status);
  if (reason)
    text += std::string(" ") + reason;
  else if (!r.reason.empty())
    text += " " + r.reason;
  return text;
}

}  // namespace varnel_app::updates
