// Test-only access to the captured YouTube answers kept beside the
// repository (never copied into it).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace youtube {

// The whole content of the named sample; a test failure when it is missing.
inline std::string read_sample(const std::string& name) {
  std::ifstream in(std::string(YOUTUBE_SAMPLES_DIR) + "/" + name, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read sample " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace youtube
