// The working folder a bridge keeps its files in: one copy of each program
// there at a time, and a word when others could put files into it.
#pragma once

#include <string>

namespace working_folder {

// Call first, before any file is read or any prompt written. Throws
// std::runtime_error saying that `program` already runs in this folder when
// another copy of it holds the folder, without waiting or touching anything
// but the lock file `program`.lock; the caller ends with a non-zero status.
// Otherwise the folder is this process's until it ends, however it ends; a
// folder that cannot hold the lock (read-only, an odd file system) is used
// all the same, and one line on the error stream says so. So does one line
// when others can put files into the folder. Other programs (streamtap
// beside feedtap) are not held back.
void claim(const std::string& program);

}  // namespace working_folder
