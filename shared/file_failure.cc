/*
 * Words the errors for files that are too large or cannot be read or written, and throws the
 * latter two.
 */
#include "shared/file_failure.h"

#include <stdexcept>

namespace file_failure {

std::string too_large(size_t max_bytes) {
  // 1048576 gives "1 MB", while 1500000 leaves a remainder and is told as "1500000 B".
  return max_bytes % (1024 * 1024) == 0
             ? "plik jest większy niż " + std::to_string(max_bytes / (1024 * 1024)) + " MB"
             : "plik jest większy niż " + std::to_string(max_bytes) + " B";
}

void cannot_write(const std::string& path, const std::string& why) {
  throw std::runtime_error("Nie można zapisać pliku " + path + ": " + why);
}

void cannot_read(const std::string& path, const std::string& why) {
  throw std::runtime_error("Nie można odczytać pliku " + path + ": " + why);
}

}  // namespace file_failure
