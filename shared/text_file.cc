#include "shared/text_file.h"

#include <stdexcept>
#include <string_view>

#include "shared/platform.h"
#include "shared/text.h"

namespace text_file {
namespace {

const std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Far above any address, link or text the programs store.
const size_t MAX_FILE_BYTES = 1024 * 1024;

}  // namespace

std::optional<std::string> read(const std::string& path) {
  // Bytes as they are: line endings are split by us.
  std::optional<std::string> bytes =
      platform::read_file(path, MAX_FILE_BYTES, platform::Links::kAsWrite);
  if (!bytes) return std::nullopt;
  std::string& content = *bytes;
  if (!text::is_valid_utf8(content)) {
    throw std::runtime_error("Plik " + path + " nie jest zapisany w UTF-8");
  }
  // Older Notepads put a byte-order mark in front of what the operator typed.
  if (text::starts_with(content, UTF8_BOM)) content.erase(0, UTF8_BOM.size());
  return content;
}

std::vector<std::string> read_lines(const std::string& path) {
  const std::optional<std::string> content = read(path);
  if (!content) return {};
  return text::split_lines(*content);
}

void write(const std::string& path, const std::string& content, unsigned others_access) {
  platform::replace_file(path, content, others_access);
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
