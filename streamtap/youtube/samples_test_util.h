// Test-only access to YouTube answers: the hand-written ones in testdata/,
// which every clone has, and the captured samples kept beside the repository
// (never copied into it), which a clone on its own does not have.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace youtube {

// The whole content of the file at `path`; a test failure when it cannot be
// read.
inline std::string read_test_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A hand-written answer from testdata/.
inline std::string read_fixture(const std::string& name) {
  return read_test_file(std::string(YOUTUBE_TESTDATA_DIR) + "/" + name);
}

// Whether the captured samples are beside the repository.
inline bool samples_present() { return std::filesystem::is_directory(YOUTUBE_SAMPLES_DIR); }

// A captured sample. Only for tests derived from SamplesTest: with the folder
// there, a missing file is a failure.
inline std::string read_sample(const std::string& name) {
  return read_test_file(std::string(YOUTUBE_SAMPLES_DIR) + "/" + name);
}

// Base of the tests over the captured samples: they are skipped, saying so,
// when the folder is absent, so that a clone passes on its own.
class SamplesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!samples_present()) {
      GTEST_SKIP() << "captured YouTube samples not found at " << YOUTUBE_SAMPLES_DIR
                   << "; the hand-written fixtures in testdata/ cover the same shapes";
    }
  }
};

}  // namespace youtube
