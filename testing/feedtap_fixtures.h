// What feedtap's tests give a fake feed and look for at a fake display: a
// feed's answer carrying a text, and the display requests that texts make.
// Header only: it needs shared/display.h, which the fakes do not link.
#pragma once

#include <string>
#include <vector>

#include "shared/display.h"
#include "testing/fake_http_server.h"

namespace testing_fakes {

// A feed's JSON answer whose "message" is `message`, written into the JSON
// text as it is (JSON escapes included).
inline Reply feed_text(const std::string& message) {
  Reply reply;
  reply.body = "{\"message\": \"" + message + "\"}";
  reply.content_type = "application/json";
  return reply;
}

// The target of every request `server` has read, in arrival order.
inline std::vector<std::string> targets(const Server& server) {
  std::vector<std::string> result;
  for (const Request& request : server.requests()) result.push_back(request.target);
  return result;
}

// The display request target of each of `messages`, in order: what a display
// that was sent them has read.
inline std::vector<std::string> display_targets(const std::vector<std::string>& messages) {
  std::vector<std::string> result;
  for (const std::string& message : messages) result.push_back(display_target(message));
  return result;
}

}  // namespace testing_fakes
