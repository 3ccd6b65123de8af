// The files the command line keeps for itself under the data folder (its standard error log, a
// work folder's lock and saved logs). Someone may have put a FIFO or a device in their place: an
// ordinary open would then wait forever for a reader or write into the device, so they are
// opened without blocking and used only when they are regular files.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace quor {

// Opens `path` for writing with `flags` (O_CREAT, O_APPEND, ... ; O_TRUNC is applied only
// once the file is known to be regular) and mode 0666 before the mask. Returns the descriptor,
// in blocking mode, or -1 with `error` set: not_regular_file_error (core/jsonfile.h) for
// anything but a regular file, or the system's error.
int open_own_file(const std::filesystem::path& path, int flags, std::error_code& error);

// Replaces the content of the regular file `path` (created when missing) with `bytes`. The
// error when it is not a regular file or cannot be written.
std::error_code write_own_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quor
