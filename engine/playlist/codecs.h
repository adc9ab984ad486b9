// What a variant carries, as a multivariant playlist states it: RFC 6381 codec names
// read from the streams' own parameters, picture size, frame rate and video range.
#pragma once

#include <string>

struct AVCodecParameters;
struct AVStream;

// RFC 6381 name of a stream's codec ("avc1.64001f", "mp4a.40.2", "ac-3", ...), "" when
// none is known for it.
std::string rfc6381_codec(const AVCodecParameters* par);

// "SDR", "PQ" or "HLG", from the transfer characteristics.
const char* video_range(const AVCodecParameters* par);

struct StreamSummary {
    std::string codecs; // comma-separated, video first; "" unless every stream has a name
    bool has_video = false;
    int width = 0, height = 0;
    double frame_rate = 0.0; // 0 when unknown
    const char* video_range = nullptr;
};

// The carried streams (either may be null).
StreamSummary summarize_streams(const AVStream* video, const AVStream* audio);
