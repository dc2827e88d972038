// The program's own files (settings, keys, known hosts, log, web view storage) are for their owner
// only: folders 0700 and files 0600, made so when they are created, never opened wider and narrowed
// afterwards. Files the user transfers are not made here: they keep the usual mode.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/handles.hpp"
#include "types.hpp"

namespace varnel_core {

inline constexpr mode_t PRIVATE_DIR_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// The program's own folder: HOME (else USERPROFILE) joined with ".config/varnel"; nothing without
// either.
std::optional<std::filesystem::path> own_dir();

// Creates `dir` and every missing folder above it, each 0700; folders already there stay as they are.
Status make_private_dirs(const std::filesystem::path& dir);

// open(2) with O_CREAT, O_CLOEXEC and mode 0600 added to `flags`; not valid on failure, with errno set.
UniqueFd open_private(const std::filesystem::path& path, int flags);

// Replaces the whole content of `path` through a 0600 temporary file beside it and a rename, making
// the missing folders 0700: a failure part-way leaves the old content, never a truncated file. A
// symbolic link stays a link: its target is replaced.
Status replace_private(const std::filesystem::path& path, std::string_view text);

// Clears the group and other bits of `root` and of everything below it that has any, without
// following links below it. Answers the paths it narrowed.
std::vector<std::filesystem::path> narrow_to_owner(const std::filesystem::path& root);

}  // namespace varnel_core
