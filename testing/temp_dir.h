// A private scratch directory for one test, removed with everything in it
// when the owner goes away.
#pragma once

#include <optional>
#include <string>

namespace testing_fakes {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp) whose name starts with
  // prefix; throws std::runtime_error if it cannot.
  explicit TempDir(const std::string& prefix = "ledbridge-test");
  // Removes the directory tree; a failure is reported on stderr.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of the directory, without a trailing slash.
  const std::string& path() const { return path_; }
  // path() + "/" + name; nothing is created.
  std::string file(const std::string& name) const;
  // Writes content to path()/name (replacing it) and returns that path;
  // throws std::runtime_error on failure.
  std::string write_file(const std::string& name,
                         const std::string& content) const;

 private:
  std::string path_;
};

// The bytes of the file at `path` (one a program wrote, say), or nullopt when
// it cannot be opened, as when it is missing.
std::optional<std::string> file_content(const std::string& path);

}  // namespace testing_fakes
