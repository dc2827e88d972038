// Text and image previews of remote and local files.
#pragma once

#include <cstdint>
#include <string>

#include "command/answer.hpp"
#include "command/sessions.hpp"

namespace varnel_app {

Answer remote_read_text(const Sessions& sessions, std::uint32_t id, const std::string& path);
Answer remote_read_image(const Sessions& sessions, std::uint32_t id, const std::string& path);
Answer local_read_text(const std::string& path);
Answer local_read_image(const std::string& path);

}  // namespace varnel_app
