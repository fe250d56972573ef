// Figures for the YouTube page readers on hostile shapes: the CPU time of
// one read of a chat page and of a channel's live page whose JSON is made of
// many tiny values (`[{},{},…]`, `[0,0,…]`), where the reader keeps them and
// where it passes them over, and the peak memory of the whole run.
// Argument: the largest page to read, in MiB (default 8; 1 keeps the run
// short where the readers are slow).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "streamtap/youtube/chat_page.h"
#include "streamtap/youtube/stream_page.h"

namespace {

// Copies of `item`, comma-separated, in brackets: about `bytes` in all.
std::string array_of(const std::string& item, size_t bytes) {
  // `item` must not be empty, or the text never grows past "[" and the loop does not end. The
  // bound leaves room for a comma and the closing bracket, so the result never exceeds `bytes`
  // unless that is below 2. For "{}" and 10, the length goes 1, 3, 6, 9, then the bracket makes
  // 10.
  std::string text = "[";
  text.reserve(bytes + item.size() + 2);
  while (text.size() + item.size() + 1 < bytes) {
    if (text.size() > 1) text += ',';
    text += item;
  }
  text += ']';
  return text;
}

// `actions` is pasted in unescaped, so it must be a complete JSON value, such as what array_of
// returns.
std::string chat_page(const std::string& actions) {
  return "<html><script>ytcfg.set({\"INNERTUBE_CLIENT_VERSION\":\"2.20261201.00.00\"});"
         "</script><script>window[\"ytInitialData\"] = {\"contents\":{\"liveChatRenderer\":{"
         "\"continuations\":[{\"invalidationContinuationData\":{\"continuation\":\"T\"}}],"
         "\"actions\":" +
         actions + "}}};</script></html>";
}

// A live page showing a stream on air; `formats` before the details,
// `thumbnails` inside them.
std::string live_page(const std::string& formats, const std::string& thumbnails) {
  return "<html><head><link rel=\"canonical\" href=\"https://www.youtube.com/watch?v="
         "onAir000001\"></head><script>var ytInitialPlayerResponse = {\"playabilityStatus\":"
         "{\"status\":\"OK\"},\"streamingData\":{\"adaptiveFormats\":" +
         formats + "},\"videoDetails\":{\"videoId\":\"onAir000001\",\"isLive\":true,"
                   "\"thumbnail\":{\"thumbnails\":" +
         thumbnails + "}}};</script><script>var ytInitialData = {};</script></html>";
}

// Counts the CPU time of all threads of the process and leaves out waiting, so only the difference
// between two calls means anything.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `page` serves only for the printed size; `read` captures the page it parses, so callers must
// pass the same one in both. Building the page falls outside the timing, while freeing the parsed
// result inside `read` falls within it.
void measure(const char* name, const std::string& page, const std::function<std::string()>& read) {
  const double start = cpu_seconds();
  const std::string outcome = read();
  const double spent = cpu_seconds() - start;
  std::printf("  %-58s %6.2f MiB  CPU %9.3f s  %s\n", name,
              static_cast<double>(page.size()) / (1 << 20), spent, outcome.c_str());
  // Shows each finished row at once, even through a pipe, while a slower read is still running.
  std::fflush(stdout);
}

const char* chat_kind(youtube::ChatPage::Kind kind) {
  using Kind = youtube::ChatPage::Kind;
  switch (kind) {
    case Kind::kLive: return "live";
    case Kind::kReplay: return "replay";
    case Kind::kNoChat: return "no chat";
    case Kind::kRefused: return "refused";
    case Kind::kUnreadable: return "unreadable";
  }
  // Reached only by a value outside the cases above, such as a kind added to the enum later.
  return "?";
}

const char* stream_kind(youtube::StreamPage::Kind kind) {
  using Kind = youtube::StreamPage::Kind;
  switch (kind) {
    case Kind::kOnAir: return "on air";
    case Kind::kUpcoming: return "upcoming";
    case Kind::kEnded: return "ended";
    case Kind::kNotStream: return "not a stream";
    case Kind::kUnavailable: return "unavailable";
    case Kind::kChannel: return "channel";
    case Kind::kRefused: return "refused";
    case Kind::kUnreadable: return "unreadable";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, so no page is read and only the heading and the memory line
  // appear.
  const size_t max_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const std::string url = "https://www.youtube.com/@kanal/live";
  std::printf("YouTube pages of tiny values, read once each (up to %zu MiB)\n", max_mib);
  for (const size_t mib : {size_t{1}, size_t{2}, size_t{8}}) {
    // The sizes rise, so the first one too large ends the run: an argument of 5 reads 1 and 2 MiB.
    if (mib > max_mib) break;
    const size_t bytes = mib << 20;
    const std::string empty = "[]";
    const std::string objects = array_of("{}", bytes);
    const std::string chat = chat_page(objects);
    measure(("chat page, actions [{},{},...] " + std::to_string(mib) + " MiB").c_str(), chat,
            [&] {
              const youtube::ChatPage page = youtube::read_chat_page(chat, url);
              return std::string(chat_kind(page.kind));
            });
    const std::string zeros = chat_page(array_of("0", bytes));
    measure(("chat page, actions [0,0,...] " + std::to_string(mib) + " MiB").c_str(), zeros,
            [&] {
              const youtube::ChatPage page = youtube::read_chat_page(zeros, url);
              return std::string(chat_kind(page.kind));
            });
    // The same array goes where the reader passes it over here, and inside the details in `kept`,
    // so the two rows differ only in its place.
    const std::string skipped = live_page(objects, empty);
    measure(("live page, formats [{},{},...] " + std::to_string(mib) + " MiB").c_str(), skipped,
            [&] {
              const youtube::StreamPage page = youtube::read_stream_page(skipped, url);
              return std::string(stream_kind(page.kind));
            });
    const std::string kept = live_page(empty, objects);
    measure(("live page, details' thumbnails [{},{},...] " + std::to_string(mib) + " MiB")
                .c_str(),
            kept, [&] {
              const youtube::StreamPage page = youtube::read_stream_page(kept, url);
              return std::string(stream_kind(page.kind)) + (page.reason.empty() ? "" : ": ") +
                     page.reason;
            });
  }
  // The peak covers the bench's own strings too: in the 8 MiB round five of about that size end up
  // alive together, some 40 MiB besides what the readers use.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of the run: %ld kB\n", usage.ru_maxrss);
  return 0;
}
