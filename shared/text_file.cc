#include "shared/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "shared/platform.h"
#include "shared/text.h"

namespace text_file {
namespace {

const std::string_view UTF8_BOM = "\xEF\xBB\xBF";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void fail(const std::string& what, const std::string& path,
                       int error) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

std::optional<std::string> read(const std::string& path) {
  // Binary mode: line endings are split by us, and Windows must not turn
  // CR LF into LF behind our back.
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    fail("Nie można odczytać pliku", path, errno);
  }
  std::string content;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    content.append(buffer, n);
  }
  if (std::ferror(file.get())) fail("Nie można odczytać pliku", path, errno);
  if (!text::is_valid_utf8(content)) {
    throw std::runtime_error("Plik " + path + " nie jest zapisany w UTF-8");
  }
  // Older Notepads put a byte-order mark in front of what the operator typed.
  if (content.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0) content.erase(0, UTF8_BOM.size());
  return content;
}

std::vector<std::string> read_lines(const std::string& path) {
  const std::optional<std::string> content = read(path);
  if (!content) return {};
  return text::split_lines(*content);
}

void write(const std::string& path, const std::string& content) {
  platform::replace_file(path, content);
}

void write_lines(const std::string& path,
                 const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += platform::line_ending();
  }
  write(path, content);
}

}  // namespace text_file
