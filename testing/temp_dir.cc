/*
 * Creates a directory that did not exist before, and deletes the whole tree when the object is
 * destroyed. The file helpers only join names to the stored path, so names may not contain folders
 * that are not there yet.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

namespace testing_fakes {

TempDir::TempDir(const std::string& prefix) {
#ifdef _WIN32
  // Windows has no mkdtemp: a fresh random name, created only if new.
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::filesystem::path candidate = std::filesystem::temp_directory_path() /
                                            (prefix + "-" + std::to_string(random()));
    // Returns false if the name already exists, so another test's directory is not taken over.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate.generic_string();
    }
  }
  if (path_.empty()) throw std::runtime_error("cannot create a directory for " + prefix);
#else
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" +
                        prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    throw std::runtime_error("mkdtemp(" + pattern +
                             ") failed: " + std::strerror(errno));
  }
  // Keeps the path valid after a change of working directory when TMPDIR is relative.
  path_ = std::filesystem::absolute(buffer.data()).string();
#endif
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which would end the program in
  // a destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error) {
    std::cerr << "TempDir: cannot remove " << path_ << ": " << error.message()
              << "\n";
  }
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::write_file(const std::string& name,
                                const std::string& content) const {
  const std::string target = file(name);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before the check, because buffered bytes may fail only when flushed.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + target);
  return target;
}

std::optional<std::string> file_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testing_fakes
