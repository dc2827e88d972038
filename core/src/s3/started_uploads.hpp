// The multipart uploads this program started and has not completed or aborted yet, kept in a
// private file per bucket and account, so that a later upload of the same key can abort what a
// killed one left on the server. Uploads made by anyone else are never in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "types.hpp"

namespace varnel_core::s3 {

// The record of one bucket as one account sees it (`bucket_url` names endpoint and bucket), in the
// program's own folder; empty where there is no home folder, and then nothing is recorded.
std::filesystem::path started_uploads_file(const std::string& bucket_url, const std::string& access_key);

// Notes an upload of `key` as started by this process, before any part of it is sent.
Status note_started(const std::filesystem::path& record, const std::string& key, const std::string& upload_id);
// Drops an upload from the record once it was completed or aborted, or is known to be gone.
void forget_started(const std::filesystem::path& record, const std::string& key, const std::string& upload_id);
// The recorded uploads of exactly `key` whose process has ended: a live one, in this process or
// another, may still complete.
std::vector<std::string> abandoned_uploads(const std::filesystem::path& record, const std::string& key);

}  // namespace varnel_core::s3
