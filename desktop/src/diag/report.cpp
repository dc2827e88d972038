/*
 * Puts together a plain-text report from the values and callbacks in Inputs. diagnostics appends
 * the parts in a fixed order and stops early when there is no log path. Otherwise it reads the
 * whole log and keeps its last 200 lines.
 */
#include "diag/report.hpp"

#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <thread>

#include "diag/diag.hpp"
#include "lib/text.hpp"

namespace varnel_app::report {
namespace {

std::string probe_keyring(const std::function<std::string()>& probe) {
  std::string text;
  // A failure to start or join the thread is an internal failure of the command itself.
  diag::spawn("varnel-keyring-probe", [&] {
    // Caught here, so a crashing probe becomes report text and doesn't reach the failure hook.
    // Writing text by reference works because join comes before the return.
    try {
      text = probe ? probe() : std::string("the password keyring crashed");
    } catch (...) {
      text = "the password keyring crashed";
    }
  }).join();
  return text;
}

// A log that can't be opened or isn't UTF-8 reads as empty, leaving the report without log lines.
std::string read_log(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad() || !varnel_core::valid_utf8(text)) return {};
  return text;
}

}  // namespace

// "a\r\nb\n" with max_lines 1 gives "b": the final line feed adds no empty line. A max_lines of 0
// gives an empty text.
std::string tail_lines(const std::string& text, std::size_t max_lines) {
  std::deque<std::string> kept;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line;
    if (end == std::string::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = end + 1;
    }
    kept.push_back(std::move(line));
    if (kept.size() > max_lines) kept.pop_front();
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string diagnostics(const Inputs& in) {
  std::string out = "Varnel " + in.version + "\n";
  out += std::string("System: ") + SYSTEM + "\n";
  out += "Keyring: " + probe_keyring(in.keyring_probe) + "\n";
  out += "Saved sites: " + std::to_string(in.site_count ? in.site_count() : 0) + "\n";
  if (!in.log_path) return out + "Log: unavailable\n";
  out += "Log: " + in.log_path->string() + "\n\n";
  // Read without the log's write lock: a line being written may be missing or cut off.
  return out + tail_lines(read_log(*in.log_path), 200);
}

}  // namespace varnel_app::report
