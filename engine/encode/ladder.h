// The transcoding stage: one input decoded once, scaled and encoded into several
// video renditions in parallel (libx264), with one audio rendition, every video
// rendition given key frames (IDR, closed GOP) at the same timestamps: the segment
// duration split evenly into steps of at most 2 s, from the first frame (key_frame_step).
// A packet source for N renditions: the segmenting engine cuts each at the segment
// boundaries among them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ladder_source.h"
#include "rungs.h"

namespace transcode {

struct LadderOptions {
    LadderRequest request;               // which rungs
    std::string preset = "veryfast"; // x264 preset
    double segment_seconds = 10;   // a key frame at every multiple of this, and between
    bool global_header = false;    // SPS/PPS in extradata (for MP4), not before every key frame
    // Called with the time in seconds of each packet of the input's clock stream (the
    // video, else the audio) before it goes on, from the thread that runs the job; it
    // may hold the packet back (a live source). False ends the job as request_stop does.
    std::function<bool(double seconds)> pace;
    // Where the packets come from when not from the file named to open(); the job asks
    // its timeline() for a live input's dates and breaks. A live input's packets come
    // at their own pace (`pace` is not asked); where the encoders fall behind, they wait
    // in a backlog of at most `live_backlog_seconds` of the input (beyond it whole GOPs
    // are left out), and the terminal is told how far behind the encoders are.
    std::shared_ptr<LadderSource> source;
    double live_backlog_seconds = 10.0;
    // An input with video: no audio is encoded; every audio and subtitle stream is
    // handed out as read, each a rendition of its own (Rendition::stream), so that the
    // job cuts them where it cuts the video.
    bool all_audio = false;
};

// Seconds between key frames: `segment_seconds` split into the fewest equal steps of at
// most 2 s (Apple's rule for quality switches and trick play), so that every segment
// boundary is a key frame too: 6 s gives 2 s, 5 s gives 1.667 s, 1 s gives 1 s.
double key_frame_step(double segment_seconds);

// x264's presets, fastest first.
const std::vector<std::string>& x264_presets();

struct Rendition {
    bool video = false;
    Rung rung;                    // video: size and target rate
    AVRational frame_rate{0, 1};  // video: as the source's
    bool copied = false;          // audio: the source's own packets
    bool cellular = false;        // video: the "auto" rung of at most 192 kbit/s; audio: its own audio
    AVCodecParameters* par = nullptr; // owned by the ladder
    AVRational time_base{0, 1};   // of the packets handed out
    int stream = -1;              // all_audio: the input stream handed out as read
};

enum class LadderResult {
    Done,        // the input was read to its end, or a stop was asked for
    Unsupported, // nothing in the input can be decoded; message() names the codec
    Failed,      // an encoder, the input or the packet consumer failed; message() says which
};

// Handed one packet of a rendition, one call at a time (from any of the job's threads),
// in decoding-time order across all renditions, as a muxer wants them. A null packet
// ends the rendition. Returning false ends the whole job. The packet may be taken
// (av_packet_move_ref).
using PacketConsumer = std::function<bool(int rendition, AVPacket* packet)>;

class Ladder {
public:
    Ladder();
    ~Ladder();
    Ladder(const Ladder&) = delete;
    Ladder& operator=(const Ladder&) = delete;

    // Reads the input's streams and opens decoders and encoders. Lines about rungs left
    // out go to `notes`.
    LadderResult open(const std::string& input, const LadderOptions& options, std::vector<std::string>* notes);
    // Video renditions best first, then the audio rendition, if any, then the cellular
    // rung's own audio (AAC-LC at cellular_audio_bit_rate), if it has one, then the
    // streams handed out as read (all_audio), in input order.
    const std::vector<Rendition>& renditions() const;
    // The input's streams, once open.
    AVFormatContext* input() const;
    // Runs the job; every thread it started has ended when it returns.
    LadderResult run(const PacketConsumer& consumer);
    // Ends the job as the end of the input would, every rendition after the same frame.
    // Safe from a signal handler and from any thread.
    void request_stop();

    const std::string& message() const;
    // Video frames decoded, frames the decoder reported damaged (and concealed), and
    // the input time reached in seconds from its start; readable while it runs.
    int64_t frames_decoded() const;
    int64_t damaged_frames() const;
    double position() const;
    double duration() const; // 0 when the input does not say

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace transcode
