// What a YouTube link names: the video ID of a stream, in every form YouTube
// hands out, or a channel, whose live page leads to its streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The video ID that `link` names, or nullopt. A "v=" followed by ID
// characters (A-Z, a-z, 0-9, "_", "-") comes first, anywhere in the link;
// then the path forms youtu.be/ID and youtube.com/live/ID, /shorts/ID and
// /embed/ID (on www., m. or the bare host), and YouTube Studio's
// studio.youtube.com/video/ID/livestreaming and /video/ID/edit, each with or
// without a scheme or a query; then a bare ID. Beyond "v=", an ID is exactly
// 11 ID characters. Takes time in proportion to the link's length, whatever
// its length.
std::optional<std::string> video_id_from_link(std::string_view link);

// A channel as a link names it.
struct ChannelLink {
  // The path of the channel's live page on YouTube's origin, its name
  // percent-encoded as UTF-8: "/@handle/live", "/channel/UC.../live",
  // "/c/NAME/live" or "/user/NAME/live".
  std::string live_path;
  // The channel as the operator knows it: "@handle", "UC..." or NAME.
  std::string name;
};

// The channel that `link` names, or nullopt: youtube.com/@handle (also with
// /live, /streams, /featured or /videos after it), /channel/UC..., /c/NAME
// and /user/NAME on www., m. or the bare host, studio.youtube.com/channel/UC...
// (anything after it), each with or without a scheme, a query or a fragment;
// or a bare @handle. A handle is "@" and 3 to 30 letters of any script,
// digits, "_", "-" or "."; it may come percent-encoded, as browsers copy it.
// Callers try video_id_from_link first: a link that names a video is one.
std::optional<ChannelLink> channel_from_link(std::string_view link);
