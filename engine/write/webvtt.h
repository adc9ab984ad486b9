// Text subtitles as segmented WebVTT: a stream's packets (mov_text, SubRip, ASS/SSA,
// WebVTT) decoded by the media library into cues, and the cues cut into WebVTT
// segment files at the media's own cut times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "av_handles.h"

struct AVCodecContext;
struct AVCodecParameters;
struct AVPacket;
struct AVStream;

// One cue on the input's timeline, in seconds; `end` < `start` while its end is not known.
struct SubtitleCue {
    double start = 0;
    double end = 0;
    std::string text; // WebVTT cue text: no blank line, no "-->"
};

// Subtitles that can be written as WebVTT (text, not pictures).
bool is_text_subtitle(const AVCodecParameters* par);
// The line that says a bitmap subtitle stream is left out.
std::string bitmap_subtitle_line(const AVStream* stream);

// Turns the packets of one text subtitle stream into WebVTT cues.
class SubtitleDecoder {
public:
    // False with the reason when the stream cannot be decoded.
    bool open(const AVStream* stream, std::string& error);
    // Appends the cues of one packet of the stream; a packet that does not decode gives none.
    void decode(const AVPacket* pkt, std::vector<SubtitleCue>& cues);

private:
    CodecContextPtr decoder_;
    CodecContextPtr encoder_; // ASS events, as every text decoder gives them, to WebVTT cue text
    double time_base_ = 0;
};

// "hh:mm:ss.mmm"
std::string webvtt_time(double seconds);

// Cuts cues into WebVTT segments. Every segment carries the same timestamp map:
// LOCAL 00:00:00.000 is time 0 of the input's timeline, which the media carries as
// `mpegts_at_zero` (90 kHz). Cue times are then the input's own, the same in every
// segment, and a cue that spans a cut is written, unchanged, into each segment it
// overlaps (players take it once).
class WebVttSegmenter {
public:
    explicit WebVttSegmenter(int64_t mpegts_at_zero);
    void add(SubtitleCue cue);
    // The segment file's text for media time [start, end); cues that end by `end` are
    // then let go. A cue whose end is not yet known is written as lasting to `end`.
    // The cues let go are appended to `released` when given.
    std::string segment(double start, double end, std::vector<SubtitleCue>* released = nullptr);
    // The input ended at `end`: a cue still open ends there.
    void finish(double end);

private:
    int64_t mpegts_at_zero_;
    std::vector<SubtitleCue> cues_;
};
