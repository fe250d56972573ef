// Whole-file reads and writes of UTF-8 text files in the working directory.
// Failures throw std::runtime_error naming the file; callers let them end the
// program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/platform.h"

namespace text_file {

// The whole content of the file, without a UTF-8 byte-order mark at its
// start, or nullopt when it does not exist. Throws when it exists but cannot
// be read, is not a regular file, holds more than 1 MB, is not valid UTF-8,
// is a link that write() would replace rather than follow (see
// platform::replace_file), or belongs to another user (see
// platform::read_file). A mark is never written.
std::optional<std::string> read(const std::string& path);

// The file's lines (see text::split_lines); empty when the file is missing.
std::vector<std::string> read_lines(const std::string& path);

// Replaces or creates the file with `content` exactly, in one step, so that
// no stop leaves it cut (see platform::replace_file), readable by others no
// further than `others_access` allows. Throws when the file cannot be
// written.
void write(const std::string& path, const std::string& content,
           unsigned others_access = platform::OTHERS_ANY);

// Writes each line followed by the system's line ending.
void write_lines(const std::string& path, const std::vector<std::string>& lines);

}  // namespace text_file
