// How a file that cannot be read or written is told, the same on every
// system: the platform files add only the system's own reasons.
#pragma once

#include <cstddef>
#include <string>

namespace file_failure {

// Reasons of the program's own, beside the system's texts.
inline constexpr char NOT_A_REGULAR_FILE[] = "to nie jest zwykły plik";
inline constexpr char FOREIGN_FILE[] = "to plik innego użytkownika";

// "plik jest większy niż 1 MB", in bytes for a limit that is not a whole
// number of megabytes.
std::string too_large(size_t max_bytes);

// Throw std::runtime_error: "Nie można zapisać pliku PATH: WHY", and with
// "odczytać" for a read.
[[noreturn]] void cannot_write(const std::string& path, const std::string& why);
[[noreturn]] void cannot_read(const std::string& path, const std::string& why);

}  // namespace file_failure
