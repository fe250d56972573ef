// The display stand-in on the network: takes the display request, answers as
// told, and serves the browser page with the panel and its live updates.
#pragma once

#include <memory>
#include <string>

namespace ledsim {

// How display requests are answered, to rehearse the display's failures.
enum class Answer {
  kOk,           // 200, as the display does
  kNotFound,     // 404
  kServerError,  // 500
  kReset,        // read the request, then reset the connection
  kHang,         // read the request, then never answer
};

struct Panel {
  int columns = 64;
  int rows = 8;
  std::string color = "#ff3b1f";  // "#rrggbb"
};

class DisplayServer {
 public:
  DisplayServer(Answer answer, Panel panel);
  ~DisplayServer();
  DisplayServer(const DisplayServer&) = delete;
  DisplayServer& operator=(const DisplayServer&) = delete;

  // Binds `host` (an address or name, IPv6 in brackets or not) and `port`
  // (0: any free port). Returns the bound port; throws std::runtime_error
  // when the address cannot be bound, e.g. a port in use.
  int bind(const std::string& host, int port);

  // Serves until stop(), one request a connection. Each display request
  // shows its text on the page and writes one console line: "Odebrano: " and
  // the text, escaped, with the answer given when it is not 200. A request
  // that begins like the display request but is not in its form is answered
  // 400 with an "Odrzucono: " line, and so is one too long to read (414, or
  // 431 for a head over 16 KB) and a display request that finds every
  // display worker busy (503). "/" is the page, "/panel" the panel alone,
  // "/events" their live updates; any other target is the page too.
  // No request body is ever read; a head must come whole within 5 s.
  // Throws std::runtime_error if not bound.
  void run();

  // Ends run() and every open page stream; callable from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of an answer mode as the console and the page show it.
std::string answer_name(Answer answer);

}  // namespace ledsim
