/*
 * Carries HTTP exchanges through libcurl. attach ties a handle's callbacks to an Exchange, Multi
 * drives the transfer while those callbacks fill the Exchange, and outcome turns it, with curl's
 * code, into a Response or an error. A callback that fails stores its error in the Exchange and
 * makes curl abort, so outcome looks there before it looks at curl's code. The Exchange must stay
 * in place from attach until its request has ended. The socket set belongs to the Multi and is
 * shared by its handles, as connections outlive single requests.
 */
#include "s3/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

#include "lib/text.hpp"
#include "transport/transport.hpp"

namespace varnel_core::s3::client::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// The object's size from "bytes FIRST-LAST/TOTAL"; none for "*" or a malformed value.
std::optional<std::uint64_t> content_range_total(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_u64(v.substr(slash + 1));
}

// "bytes FIRST-LAST/TOTAL"
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  // The slash must follow the dash, or the length of the second number would wrap around. In
  // "100-199/1000" the dash is at 3 and the slash at 7, so that number is the 3 characters from 4.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto a = parse_u64(v.substr(0, dash));
  const auto b = parse_u64(v.substr(dash + 1, slash - dash - 1));
  if (!a || !b || *b < *a) return std::nullopt;
  return std::make_pair(*a, *b);
}

Error range_refused(const RangeCheck& r, const std::map<std::string, std::string>& headers) {
  const auto it = headers.find("content-range");
  return Error::protocol("the range " + r.asked + " was answered with " +
                         (it == headers.end() ? std::string("no Content-Range") : "'" + it->second + "'"));
}

// The answer must be the range asked for or a shorter start of it, and carry no more than it says.
Status check_range(Exchange& x, std::size_t len) {
  RangeCheck& r = *x.range;
  // No length yet means this is the first body data: the head is checked once, and later calls
  // only compare the running sum.
  if (!r.length) {
    // A plain 200 carries the object from its first byte, which a sink expecting `first` would put
    // in the wrong place.
    if (x.response.status != 206) {
      return Error::protocol("the range " + r.asked + " was answered with HTTP " + std::to_string(x.response.status));
    }
    const auto it = x.response.headers.find("content-range");
    const auto got = it == x.response.headers.end() ? std::nullopt : parse_content_range(it->second);
    // An earlier end is accepted: 100-199 asked of a 150-byte object may come back as 100-149,
    // which sets the length to 50.
    if (!got || got->first != r.first || got->second > r.last) return range_refused(r, x.response.headers);
    r.length = got->second - got->first + 1;
  }
  // `sunk` does not count this chunk yet, so a chunk that goes too far is refused whole, before
  // the sink gets it.
  if (x.sunk + len > *r.length) return range_refused(r, x.response.headers);
  return {};
}

// Servers write an answer's head and its body separately; with Nagle's rule on their side a body
// smaller than a segment waits for our acknowledgement of the head, which the kernel holds back
// for some 40 ms as it waits for data to send along. For such bodies the head is acknowledged at
// once (and for bodies of no announced length, as listings come), which saves that wait on every
// small object. Which connection an answer came on is not told while it runs, so every kept one
// is told; bigger bodies are left alone, as acknowledging each segment of several running
// downloads costs more than it saves.
constexpr std::uint64_t SMALL_BODY = 64 * 1024;

// The kernel can leave quick acknowledgement again by itself, so the option is set anew for each
// head. It only affects speed, so a failing call is ignored.
void acknowledge_now(const Sockets* sockets) {
  if (!sockets) return;
  const int one = 1;
  for (const curl_socket_t fd : *sockets) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

int on_socket_made(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Sockets*>(user)->insert(fd);
  return CURL_SOCKOPT_OK;
}

// With this callback set, curl leaves the closing to it. The number is erased first because the
// kernel may hand it out again right after the close.
int on_socket_closed(void* user, curl_socket_t fd) {
  static_cast<Sockets*>(user)->erase(fd);
  return ::close(fd);
}

// Gets one whole header line per call, without a terminating null. Returning anything but the full
// size would make curl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  // The blank line ends the head, so Content-Length is known by now if the answer has one.
  if (line == "\r\n" || line == "\n") {
    const auto it = x->response.headers.find("content-length");
    const auto length = it == x->response.headers.end() ? std::nullopt : parse_u64(it->second);
    if (!length || *length <= SMALL_BODY) acknowledge_now(x->sockets);
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue, for example) replaces what came before.
    x->response.headers.clear();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 206 Partial Content" gives 206. An unreadable code becomes 0, which does not
      // count as success.
      const auto code = parse_u64(line.substr(sp + 1, 3));
      x->response.status = code ? static_cast<long>(*code) : 0;
    }
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Lower-case names let lookups ignore the server's spelling; a repeated header keeps its last
    // value.
    x->response.headers[ascii_lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return size * n;
}

// A successful body goes to the sink if there is one. Everything else is collected in memory, so
// the text of an error answer never reaches a sink.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->sink && is_2xx(x->response.status)) {
    Status s = x->range ? check_range(*x, len) : Status();
    if (s) s = (*x->sink)(data, len);
    if (!s) {
      x->error = std::move(s).error();
      return CURL_WRITEFUNC_ERROR;
    }
    x->sunk += len;
    return len;
  }
  // The caller's bound holds for a successful answer; an error answer is kept for its text.
  const std::uint64_t limit = is_2xx(x->response.status) ? x->limit : BODY_LIMIT;
  // Tested before appending, so the body in memory never grows beyond the limit.
  if (x->response.body.size() + len > limit) {
    x->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  x->response.body.append(data, len);
  return len;
}

// Reads at explicit offsets and leaves the descriptor's own position alone, so several slices can
// share one file. A short read is fine, as curl asks again for the rest.
size_t read_slice(char* buf, size_t cap, Exchange& x) {
  const FileSlice& s = *x.slice;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, s.length - x.upload_pos));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(s.fd, buf, want, static_cast<off_t>(s.offset + x.upload_pos));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes while some are still wanted means that the file became shorter. The announced
    // length can no longer be met, so the upload is aborted.
    if (n <= 0) {
      x.error = n < 0 ? Error::io_os(errno) : transport::changed_locally("the file");
      return CURL_READFUNC_ABORT;
    }
    x.upload_pos += static_cast<std::uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

// Returning 0 tells curl that the body is complete. Without a slice, `upload` must be set.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->slice) return read_slice(buf, size * n, *x);
  const size_t len = std::min(size * n, x->upload->size() - static_cast<std::size_t>(x->upload_pos));
  std::memcpy(buf, x->upload->data() + x->upload_pos, len);
  x->upload_pos += len;
  return len;
}

}  // namespace

// The whole trimmed text must be a number: "", "-1", "12a" and values beyond 64 bits give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// In a partial answer Content-Length covers only the part: "bytes 0-99/1234" with a Content-Length
// of 100 gives 1234.
std::optional<std::uint64_t> announced_length(const std::map<std::string, std::string>& headers) {
  if (const auto it = headers.find("content-range"); it != headers.end()) {
    if (auto total = content_range_total(it->second)) return total;
  }
  if (const auto it = headers.find("content-length"); it != headers.end()) return parse_u64(it->second);
  return std::nullopt;
}

RangeCheck range_check(std::uint64_t first, std::uint64_t last) {
  RangeCheck r;
  r.asked = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  r.first = first;
  r.last = last;
  return r;
}

// Only pointers are handed to curl, so both the exchange and the socket set must outlive the
// transfer.
void attach(CURL* curl, Exchange& x, Sockets& sockets) {
  x.sockets = &sockets;
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket_made);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &sockets);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, on_socket_closed);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &sockets);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &x);
}

// A callback's own error comes first, as curl's code would only say that a callback stopped the
// transfer. The response is moved out, so this is called once per request.
Result<Response> outcome(CURLcode rc, Exchange& x) {
  if (x.error) return std::move(*x.error);
  if (x.over_limit) return Error::protocol("the answer is longer than expected");
  std::string text = x.errbuf[0] ? std::string(x.errbuf) : curl_easy_strerror(rc);
  // A body cut off before its announced length is lost data, not a refused request.
  if (rc == CURLE_PARTIAL_FILE) return Error::io(std::move(text));
  if (rc != CURLE_OK) return Error::protocol(std::move(text));
  // Fewer bytes than the Content-Range covers, though as many as the Content-Length said.
  if (x.range && x.sunk > 0 && x.sunk != x.range->length) return range_refused(*x.range, x.response.headers);
  // A ranged answer without a body also gets here: its check never ran, and it reports 0 bytes
  // received.
  x.response.received = x.sunk;
  return std::move(x.response);
}

Result<std::unique_ptr<Multi>> Multi::create() {
  global_init();
  CURLM* m = curl_multi_init();
  if (!m) return Error::protocol("could not create an HTTP handle");
  return std::unique_ptr<Multi>(new Multi(m));
}

// Easy handles leave the multi before they are freed, and the multi goes last. Closing its kept
// connections still calls on_socket_closed, which works because sockets_ is destroyed only after
// this body.
Multi::~Multi() {
  for (CURL* h : handles_) {
    curl_multi_remove_handle(multi_, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi_);
}

// Makes every handle up to `i`, so the first call with 3 creates four. They are kept for reuse
// until the Multi is destroyed.
CURL* Multi::handle(std::size_t i) {
  while (handles_.size() <= i) {
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    handles_.push_back(h);
  }
  return handles_[i];
}

Status Multi::add(CURL* easy) {
  const CURLMcode mc = curl_multi_add_handle(multi_, easy);
  if (mc != CURLM_OK) return Error::protocol(curl_multi_strerror(mc));
  return {};
}

// An ended request stays attached until this call, and its handle cannot be added again before.
void Multi::remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

// The second is only the length of one round, not a time limit: this returns when a request ends
// or driving fails.
Result<Done> Multi::wait() {
  for (;;) {
    auto d = wait_for(std::chrono::milliseconds(1000));
    if (!d) return std::move(d).error();
    if (*d) return **d;
  }
}

Result<std::optional<Done>> Multi::wait_for(std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    int running = 0;
    // The callbacks, and with them the sinks, run inside this call on the calling thread.
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Error::protocol(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      // One ended request per call; others that ended in the same round stay in curl's queue for
      // the next call.
      if (msg->msg == CURLMSG_DONE) return std::optional<Done>(Done{msg->easy_handle, msg->data.result});
    }
    // Tested after the queue is read, so the end of the last request is still reported. Without
    // this test, wait would loop forever with nothing added.
    if (running == 0) return Error::protocol("no request is running");
    const auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    // Comes after a round of work, so even a wait of 0 ms moves data and picks up an ended
    // request.
    if (left_ms <= 0) return std::optional<Done>();
    const CURLMcode pc =
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::min<long long>(left_ms, 1000)), nullptr);
    if (pc != CURLM_OK) return Error::protocol(curl_multi_strerror(pc));
  }
}

// Unlike wait_for, this gathers every ended request and treats running out of work as success.
// After a failure, `ended` still holds what was gathered before it.
Status Multi::drive(std::vector<Done>& ended, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Error::protocol(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) ended.push_back({msg->easy_handle, msg->data.result});
    }
    if (running == 0) return {};
    const CURLMcode pc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (pc != CURLM_OK) return Error::protocol(curl_multi_strerror(pc));
  }
  return {};
}

// curl remembers a wakeup that arrives between two polls and ends the next one at once. `stop`
// must be set first, or the loop could go back to waiting for up to a second.
void Multi::wakeup() { curl_multi_wakeup(multi_); }

}  // namespace varnel_core::s3::client::http
