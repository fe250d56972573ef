// Headless Chromium driven through the DevTools protocol on a pipe, so that a
// test can open a page, read its live DOM and take a screenshot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "testing/unique_fd.h"

namespace testing_fakes {

class HeadlessBrowser {
 public:
  // The path of Debian's chromium, or an empty text when it is not installed.
  static std::string executable();

  // Starts the browser with a fresh profile and a window of the given size,
  // with no network use of its own. Throws std::runtime_error on failure.
  HeadlessBrowser(int width = 1100, int height = 560);
  // Closes the browser, and kills what is left of it.
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Opens url in a new tab, which later calls act on. Does not wait for it.
  void open(const std::string& url);

  // The value of a JavaScript expression in the page (a JSON value; a promise
  // is awaited). Throws std::runtime_error when the expression throws.
  nlohmann::json evaluate(const std::string& expression);

  // Evaluates expression every 100 ms until it is true; returns whether it
  // became true before the time-out.
  bool wait_until(const std::string& expression, std::chrono::milliseconds timeout);

  // The whole page as a PNG image.
  std::string screenshot_png();

 private:
  // Sends a DevTools command and returns its result; throws on an error.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      bool in_page = true);

  TempDir profile_{"ledbridge-chromium"};
  pid_t pid_ = -1;
  UniqueFd to_browser_;
  UniqueFd from_browser_;
  std::string pending_;  // bytes read beyond the last message
  int next_id_ = 1;
  std::string session_;
};

}  // namespace testing_fakes
