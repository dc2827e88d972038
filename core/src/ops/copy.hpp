// One copy of one version: the rules every transfer of one file follows, whichever way it goes and
// over however many streams. A copy whose source changed under it is made once more, and a second
// change fails with the source's own "changed … during the transfer"; nothing is put in place
// before the source has been looked at again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "transport/transport.hpp"

namespace varnel_core::ops {

// Whether a failed copy is worth one more: its source changed under it, on either side.
bool source_changed(const Error& e);

// Runs `copy`, and once more when its source changed under it (source_changed); answers the last.
Result<std::uint64_t> copy_once_more_if_changed(const std::function<Result<std::uint64_t>()>& copy);

// `local` to `remote` over one connection (upload_hinted), copied once more when the local file
// changed while it was sent.
Result<std::uint64_t> upload_file(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                  const Progress& progress, const UploadTarget& target = {});

}  // namespace varnel_core::ops
