// The video ID of a YouTube link, in every form YouTube hands out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The video ID that `link` names, or nullopt. A "v=" followed by ID
// characters (A-Z, a-z, 0-9, "_", "-") comes first, anywhere in the link;
// then the path forms youtu.be/ID and youtube.com/live/ID, /shorts/ID and
// /embed/ID (on www., m. or the bare host), and YouTube Studio's
// studio.youtube.com/video/ID/livestreaming and /video/ID/edit, each with or
// without a scheme or a query; then a bare ID of exactly 11 ID characters.
// Takes time in proportion to the link's length, whatever its length.
std::optional<std::string> video_id_from_link(std::string_view link);
