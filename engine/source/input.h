// Opening the input: a local file only, its stream information read, and the last
// video and the last audio stream chosen among those the output can carry.
#pragma once

#include <string>

#include "av_handles.h"

struct InputOptions {
    bool standard = false; // warn about codecs players seldom take
    bool fmp4 = false;     // the output is fragmented MP4 (standards mode)
};

// What probing found; the stream choice and diagnostics start from what the caller
// gives and change only as probing goes.
struct ProbedInput {
    int video_index = -1;
    int audio_index = -1;
    BsfContextPtr h264_filter; // "h264_mp4toannexb", for H.264 from MP4, MOV or FLV into MPEG-TS
    double duration = 0.0;     // the carried streams' stated length, 0 when unknown
    int last_error = 0;        // the library's result of opening the input
    std::string error_text;
    std::string failure;       // why probing failed
};

// 0 with the input open in `input_ctx`, or -1 with the reason and the classic message.
int probe_source(const char* filename, const InputOptions& options, InputContextPtr& input_ctx, ProbedInput& probed);

// True when the segments (fragmented MP4 with `fmp4`, else MPEG-TS) carry codec `id` so
// that players decode it.
bool carried_codec(AVCodecID id, bool fmp4);
// "h264_mp4toannexb" set up for `video`; null when it cannot be.
BsfContextPtr open_h264_filter(const AVStream* video);
