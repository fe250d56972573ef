// streamtap against the fake YouTube inside the sandbox (entered with
// enter_youtube_sandbox, testing/sandbox_gtest.h): the fake served as
// www.youtube.com, and the wait until a started streamtap reads its chat, after
// which every text posted to it is relayed. Header only, as it speaks
// GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/fake_youtube.h"
#include "testing/test_ca.h"

namespace testing_fakes {

// A fake YouTube with the chat of `video_id` on port 443, its certificate the
// server one of `certs` (the CA the sandbox trusts).
inline std::unique_ptr<FakeYouTube> start_fake_youtube(const std::string& video_id,
                                                       const TestCertificates& certs) {
  FakeYouTube::Options options;
  options.video_id = video_id;
  options.server.port = 443;
  options.server.cert_file = certs.server_cert;
  options.server.key_file = certs.server_key;
  return std::make_unique<FakeYouTube>(options);
}

// Waits up to `wait` for `streamtap` to name the display it sends to, then up
// to `wait` more for its reader to have polled `youtube` past the chat's
// history (two polls): what is posted after that is relayed. Fails, showing
// the program's output, if either has not happened.
inline ::testing::AssertionResult wait_until_reading_chat(const ChildProcess& streamtap,
                                                          const FakeYouTube& youtube,
                                                          std::chrono::seconds wait) {
  using namespace std::chrono_literals;
  const bool started = streamtap.wait_for_output("(HTTP GET //&MSG=.../&)\n", wait);
  for (int i = 0; i < wait / 100ms && youtube.poll_count() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const size_t polls = youtube.poll_count();
  if (started && polls >= 2) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  if (!started) {
    failure << "streamtap never named its display; its output:\n" << streamtap.stdout_text();
  }
  if (polls < 2) failure << "\nthe chat was polled " << polls << " times; streamtap's errors:\n";
  return failure << streamtap.stderr_text();
}

}  // namespace testing_fakes
