/*
 * Drives the browser through hand-written HTTP on loopback, with a new connection for each command
 * that the driver closes after its answer. Session commands go through command, which adds the
 * session path, and then http, which unwraps the answer's "value" and turns error answers into
 * exceptions. The constructor launches the driver, start_app then obtains the session id that the
 * page calls need, and end_app clears it so that the destructor does not end the same session
 * again. Waiting is done by polling scripts from this side.
 */
#include "webdriver.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <thread>

#include "net/tcp.hpp"

namespace varnel_test {

using nlohmann::json;

namespace {

// Feeds two limits: start_app gives scripts 60 * 1000 ms, and http lets a read wait 60 + 30 = 90
// s, so the driver can report a script time-out before the socket gives up.
constexpr auto SCRIPT_TIMEOUT_SECONDS = 60;
// The key under which the protocol names an element reference.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed connection
    // an error here instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("webdriver: send failed");
    off += static_cast<std::size_t>(n);
  }
}

std::string receive_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) throw std::runtime_error("webdriver: no answer in time");
    // Zero means the driver has closed the connection, which is the only end mark used. This
    // relies on the "Connection: close" header that http sends; a connection kept open would block
    // until the receive time-out.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The body of an HTTP/1.1 answer, read to the end of the connection.
std::string body_of(const std::string& response) {
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("webdriver: malformed answer");
  const std::string head = response.substr(0, head_end);
  std::string body = response.substr(head_end + 4);
  if (head.find("chunked") == std::string::npos) return body;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // Each chunk is a hexadecimal size, CRLF, the data and CRLF. For "5\r\nhello\r\n0\r\n\r\n" the
    // first eol is 1 and len is 5, the data starts at 3 and pos moves to 1 + 2 + 5 + 2 = 10, where
    // size 0 ends the loop.
    const std::size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    out += body.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

}  // namespace

WebDriver::WebDriver(const std::map<std::string, std::string>& env, const fs::path& log) {
  port_ = free_port();
  driver_ = Process::spawn({"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"}, env, log);
  // A driver that does not listen within ten seconds leaves ready_ false and throws nothing, so
  // callers have to ask ready().
  ready_ = wait_for_port(port_, std::chrono::seconds(10));
}

WebDriver::~WebDriver() {
  if (!session_.empty()) {
    // The request needs the running driver, so it comes before stop. An exception must not leave a
    // destructor, as that would terminate the process.
    try {
      http("DELETE", "/session/" + session_, nullptr);
    } catch (const std::exception&) {
      // the driver ends the application with it below
    }
  }
  driver_.stop();
}

json WebDriver::http(const std::string& method, const std::string& path, const json& body) {
  auto sock = varnel_core::net::tcp_connect("127.0.0.1", port_, std::chrono::seconds(5));
  if (!sock) throw std::runtime_error("webdriver: " + sock.error().display());
  timeval tv{SCRIPT_TIMEOUT_SECONDS + 30, 0};
  ::setsockopt(sock->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A null body is sent as no bytes with Content-Length 0, not as the text "null".
  const std::string payload = body.is_null() ? std::string() : body.dump();
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\n";
  req += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  send_all(sock->get(), req);
  const std::string text = body_of(receive_all(sock->get()));
  // Parsing without exceptions yields a discarded value, which lets the error below quote the
  // start of the text received.
  json answer = json::parse(text, nullptr, false);
  if (answer.is_discarded()) throw std::runtime_error("webdriver: not JSON: " + text.substr(0, 200));
  const json& value = answer["value"];
  // Failure is recognised by an "error" member inside value, not by the HTTP status, so a script's
  // result must not use that key at its top level.
  if (value.is_object() && value.contains("error")) {
    throw std::runtime_error(value.value("error", std::string()) + ": " + value.value("message", std::string()));
  }
  return value;
}

std::string WebDriver::start_app(const std::string& binary) {
  const json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array({"--automation"})}}},
                         {"timeouts", {{"script", SCRIPT_TIMEOUT_SECONDS * 1000}}}}}}}};
  try {
    // session_ is assigned only once the id has been read. After a failure it keeps its old value,
    // and a missing sessionId ends in the same catch as a refused request.
    session_ = http("POST", "/session", caps).at("sessionId").get<std::string>();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

void WebDriver::end_app() {
  if (session_.empty()) return;
  try {
    http("DELETE", "/session/" + session_, nullptr);
  } catch (const std::exception&) {
    // the application may be gone already
  }
  // Cleared even when the request failed, so a second call does nothing and start_app can follow.
  session_.clear();
}

json WebDriver::command(const std::string& method, const std::string& path, const json& body) {
  // The protocol wants a JSON object with every POST, so one without parameters, such as a click,
  // sends {}. Other methods keep the null and send no body.
  return http(method, "/session/" + session_ + path, body.is_null() && method == "POST" ? json::object() : body);
}

json WebDriver::script(const std::string& body, const json& args) {
  return command("POST", "/execute/sync", {{"script", body}, {"args", args}});
}

json WebDriver::script_async(const std::string& body, const json& args) {
  return command("POST", "/execute/async", {{"script", body}, {"args", args}});
}

json WebDriver::wait_for(const std::string& expr, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  json last;
  for (;;) {
    last = script("return (" + expr + ");");
    // Follows JavaScript's idea of falsy for null, false, 0 and "". Empty arrays and objects count
    // as truthy and end the wait.
    const bool truthy =
        !(last.is_null() || (last.is_boolean() && !last.get<bool>()) || (last.is_number() && last.get<double>() == 0) ||
          (last.is_string() && last.get_ref<const std::string&>().empty()));
    // Tested after the script has run, so the expression is evaluated at least once even with a
    // limit of zero.
    if (truthy || std::chrono::steady_clock::now() > until) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string WebDriver::find(const std::string& css) {
  // The plural endpoint answers an empty list when nothing matches, where the singular one answers
  // an error; that is how a missing element becomes an empty id.
  const json found = command("POST", "/elements", {{"using", "css selector"}, {"value", css}});
  if (!found.is_array() || found.empty()) return {};
  return found[0].value(ELEMENT_KEY, std::string());
}

void WebDriver::click(const std::string& element) { command("POST", "/element/" + element + "/click"); }

// The counter starts at zero on each call, while the flag on window keeps the listener from being
// added twice to one document. It listens in the capture phase, so a page handler that stops the
// event further down does not hide it.
void WebDriver::double_click(const std::string& element) {
  // Under load the two presses can reach the page too far apart to make a double-click: the page
  // counts the double-clicks it sees, and the presses are made again while it has seen none.
  script(
      "window.__varnelDoubleClicks = 0;"
      "if (!window.__varnelDoubleClickHook) { window.__varnelDoubleClickHook = true;"
      "  document.addEventListener('dblclick', () => { window.__varnelDoubleClicks++; }, true); }");
  // Aimed at the element's centre in the viewport: table rows are not "interactable" as origins.
  const json ref = {{ELEMENT_KEY, element}};
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Measured again for each attempt because the row may have moved. The point is at most 40
    // pixels in from the left edge: 40 for a row 900 wide, 30 for one 60 wide.
    const json at = script(
        "const r = arguments[0].getBoundingClientRect();"
        "return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];",
        json::array({ref}));
    json actions =
        json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", at[0]}, {"y", at[1]}}});
    // Both presses go into one action sequence, so no request to the driver falls between them.
    for (int i = 0; i < 2; ++i) {
      actions.push_back({{"type", "pointerDown"}, {"button", 0}});
      actions.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    command("POST", "/actions",
            {{"actions", json::array({{{"type", "pointer"},
                                       {"id", "mouse"},
                                       {"parameters", {{"pointerType", "mouse"}}},
                                       {"actions", actions}}})}});
    // Releases the input state, so that the next attempt starts with no button held.
    command("DELETE", "/actions");
    // After three attempts of up to five seconds each the method returns without an error; callers
    // notice a lost double-click by waiting for its effect.
    if (wait_for("window.__varnelDoubleClicks > 0", std::chrono::seconds(5)) == true) return;
  }
}

void WebDriver::keys(const std::string& text) {
  json actions = json::array();
  // Each code point is one key press.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of a UTF-8 character. KEY_ESCAPE starts with 0xEE, so its
    // three bytes form one key, while "l" is one byte. The text has to be valid UTF-8.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string key = text.substr(i, len);
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    i += len;
  }
  command("POST", "/actions",
          {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

void WebDriver::chord(const std::string& modifier, const std::string& key) {
  // The modifier goes down first and up last, all in one sequence, so the page sees the key while
  // it is held and nothing stays pressed afterwards.
  const json actions = json::array({{{"type", "keyDown"}, {"value", modifier}},
                                    {{"type", "keyDown"}, {"value", key}},
                                    {{"type", "keyUp"}, {"value", key}},
                                    {{"type", "keyUp"}, {"value", modifier}}});
  command("POST", "/actions",
          {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

void WebDriver::navigate(const std::string& url) { command("POST", "/url", {{"url", url}}); }

}  // namespace varnel_test
