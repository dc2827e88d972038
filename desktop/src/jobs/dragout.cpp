#include "jobs/dragout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "diag/diag.hpp"
#include "jobs/local_copy.hpp"

namespace varnel_app::dragout {

namespace fs = std::filesystem;
using nlohmann::json;

// An amber square at the upper left under a blue square at the lower right, joined by a green
// diagonal stroke, on a dark ground.
const std::string_view DRAG_IMAGE(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x30\x00\x00\x00\x30\x08\x03\x00\x00"
    "\x00\x60\xdc\x09\xb5\x00\x00\x00\x0c\x50\x4c\x54\x45\x18\x1c\x24\xd6\x9e\x2e\x31\x82\xce\x38\xb3\x6d\x5b\x33\x7f"
    "\xfa\x00\x00\x00\x76\x49\x44\x41\x54\x78\xda\xed\xd2\x31\x02\x80\x30\x08\x03\xc0\x0a\xff\xff\xb3\x6e\x05\x0c\x10"
    "\x56\x6b\xf6\x1b\x48\x58\xeb\xd8\x5c\x38\x3f\x40\x40\xc7\x40\xc7\x40\x87\x37\x04\x41\x1c\xed\x05\xd3\x92\x13\x54"
    "\xad\x56\x70\x3b\x18\x41\x0e\xb7\x05\xbb\xf4\x23\x04\x25\x7f\x8d\x44\xe4\x40\xb0\x28\x00\x16\x15\x80\xa2\x04\x48"
    "\xd4\x00\x88\x06\xbc\x45\x3e\x8b\x60\xd1\x82\x28\x7a\x10\x04\x01\xbc\x60\x80\x13\x14\xb0\x82\x03\x46\x90\x60\x0b"
    "\x16\xc8\x18\xc8\x18\xc8\x09\xe0\xeb\xb9\x01\x42\x84\x06\x58\x1e\x1e\x5d\x0d\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    199);

fs::path copy_relative(std::uint32_t session_id, const std::string& remote_path) {
  return fs::path("varnel-drag-" + std::to_string(::getpid())) /
         local_copy::hex(local_copy::hash(session_id, remote_path)) / local_copy::file_name(remote_path);
}

namespace {

// Whether the copy is the server's file as it is now: a download gives the copy the server's time,
// so a file changed since differs in size or time. A server that tells no time never matches.
bool is_current(const fs::path& copy, const varnel_core::Entry& server) {
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !server.mtime) return false;
  return static_cast<std::uint64_t>(st.st_size) == server.size && st.st_mtim.tv_sec == *server.mtime;
}

// The local copy of one file, downloaded unless the copy there is current.
Outcome<fs::path> copy_of(const SessionRef& session, const RemoteFile& file) {
  const fs::path relative = copy_relative(session->id, file.path);
  auto dir = local_copy::folder(relative.parent_path());
  if (!dir.is_ok()) return dir;
  const fs::path local = *dir / relative.filename();
  std::lock_guard lock(session->transport_mutex);
  if (!session->transport) return Failure{std::string(NOT_CONNECTED)};
  if (auto now = session->transport->stat_file(file.path); now && is_current(local, *now)) return local;
  auto got = local_copy::download(*session->transport, file.path, local);
  if (!got.is_ok()) return std::move(got).error();
  return local;
}

}  // namespace

Answer prepare_drag_out(const Sessions& sessions, std::uint32_t id, const std::vector<RemoteFile>& files) {
  SessionRef session = sessions.get(id);
  if (!session) return Answer::fail(std::string(NOT_CONNECTED));
  json paths = json::array();
  for (const RemoteFile& f : files) {
    auto copy = copy_of(session, f);
    if (!copy.is_ok()) return std::move(copy).error();
    paths.push_back(copy->string());
  }
  return Answer::ok(std::move(paths));
}

std::string end_line(bool dropped) { return std::string("drag out ended: ") + (dropped ? "Dropped" : "Cancel"); }

Answer drag_out(platform::Shell& shell, const std::string& window, const std::vector<std::string>& paths) {
  if (paths.empty()) return Answer::fail("nothing to drag");
  // The one-shot answer channel: when the main-thread step is dropped unrun, the promise goes with it.
  auto channel = std::make_shared<std::promise<Status>>();
  auto answer = channel->get_future();
  shell.post([&shell, window, paths, channel = std::move(channel)] {
    platform::FileDrag drag{window, paths, DRAG_IMAGE, [](bool dropped) { diag::log("info", end_line(dropped)); }};
    auto began = shell.begin_file_drag(std::move(drag));
    try {
      channel->set_value(std::move(began));
    } catch (const std::future_error&) {  // nobody waits any more
    }
  });
  try {
    return answer_of(answer.get());
  } catch (const std::future_error&) {
    return Answer::fail("receiving on a closed channel");
  }
}

void bind_commands(dispatch::Dispatcher& d) {
  using dispatch::Context;
  d.bind("prepare_drag_out", [](Context& c, std::uint32_t id, const std::vector<RemoteFile>& files) {
    return prepare_drag_out(c.sessions, id, files);
  });
  d.bind("drag_out",
         [](Context& c, const std::vector<std::string>& paths) { return drag_out(c.shell, c.window, paths); });
}

}  // namespace varnel_app::dragout
