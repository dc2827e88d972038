// Drag-out: remote files are first copied into a folder of this run, then local files are dragged
// out of the calling window into other applications.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "command/answer.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "platform/shell.hpp"

namespace varnel_app::dragout {

struct RemoteFile {
  std::string path;
  std::uint64_t size = 0;  // as the listing showed it; the server is asked again
};

// The image every dragged item shows: a 48 x 48 PNG with an 8-bit palette.
extern const std::string_view DRAG_IMAGE;

// The copy's place below the private temporary folder: "varnel-drag-{pid}/{hash}/{name}".
std::filesystem::path copy_relative(std::uint32_t session_id, const std::string& remote_path);

// Copies each remote file (or reuses a copy of the server file's current size and time) and answers
// the local paths in order.
Answer prepare_drag_out(const Sessions& sessions, std::uint32_t id, const std::vector<RemoteFile>& files);

// Begins a native drag of the paths from the window on the main thread and answers once it has begun.
// The end of the drag is written to the log.
Answer drag_out(platform::Shell& shell, const std::string& window, const std::vector<std::string>& paths);

// The log line of a drag's end.
std::string end_line(bool dropped);

void bind_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app::dragout

namespace varnel_app::dispatch {
template <>
struct Param<std::vector<dragout::RemoteFile>> {
  static constexpr Kind kind = Kind::RecordList;
  static const std::vector<FieldOf<dragout::RemoteFile>>& fields() {
    static const std::vector<FieldOf<dragout::RemoteFile>> list = {
        {"path", &dragout::RemoteFile::path, Presence::Required},
        {"size", &dragout::RemoteFile::size, Presence::Required},
    };
    return list;
  }
  static RecordCheck check() { return record_of(fields()); }
  static std::vector<dragout::RemoteFile> decode(const nlohmann::json& v) {
    std::vector<dragout::RemoteFile> files;
    for (const auto& f : v) files.push_back(read_record(f, fields()));
    return files;
  }
};
}  // namespace varnel_app::dispatch
