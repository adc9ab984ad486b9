// First stage of a job: packets of the chosen streams as they leave the input,
// H.264 already in start-code form, each with what the segment clock reads from it.
// With `realtime` a packet is held back until the wall clock reaches its place.
//
// A source knows nothing of segments: a cut policy reads the clock fields, a
// segment writer takes the packet. A second rendition (a rung encoded elsewhere)
// would come in as its own source of SourcePackets with its own stream parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "av_handles.h"

// Called on the job's thread with the share (0..1) of the input's duration copied so far.
using segmenter_progress_fn = void (*)(double fraction, void* user);
// A stop was asked for (request_segmenter_stop): reading ends as at the end of the input.
bool segmenter_stop_requested();

enum class MediaKind { Video, Audio, Other };

// The clock's first reading: the first clock packet read, even one the H.264 filter
// then rejected.
struct ClockOrigin {
    bool started = false;
    double seconds = 0.0;
    int64_t ts = 0;   // in the clock stream's time base
    double end = 0.0; // seconds + that packet's length
};

struct SourcePacket {
    AVPacket* packet = nullptr; // owned by the source, valid until its next call
    MediaKind kind = MediaKind::Other;
    AVStream* stream = nullptr; // input stream; its time base is the packet's
    bool key = false;
    // The packet moves the segment clock: `clock` is its time in seconds as read,
    // `clock_end` that time plus its length, `clock_ts` the raw timestamp.
    bool drives_clock = false;
    double clock = 0.0;
    double clock_end = 0.0;
    int64_t clock_ts = AV_NOPTS_VALUE;
    ClockOrigin origin;
    // The input broke before this packet (its timestamps jumped, or the video's
    // parameter sets changed); only with Options::mend_breaks.
    bool discontinuity = false;
};

// Reports the share of the input's duration that the clock has reached, in steps of 0.1 %.
class ProgressReporter {
public:
    ProgressReporter(const AVFormatContext* input, segmenter_progress_fn fn, void* user, double* position);
    void at(double seconds);
    void done();

private:
    void report(int step, double fraction);

    double start_;
    double total_;
    segmenter_progress_fn fn_;
    void* user_;
    double* position_;
    int last_ = -1;
};

// Holds a packet back until the wall clock reaches its place in the input. False when
// a stop was requested meanwhile.
class Pacer {
public:
    // `stop_requested` is asked between short naps (by default, the job's stop request).
    explicit Pacer(std::function<bool()> stop_requested = segmenter_stop_requested);
    bool wait_for(double seconds);

private:
    std::function<bool()> stop_requested_;
    bool started_ = false;
    double origin_ = 0.0;
    int64_t wall_origin_ns_ = 0;
};

class PacketSource {
public:
    struct Options {
        bool realtime = false;
        // Only the clock stream's own packets move the clock (standards mode). Otherwise,
        // without video, every packet does, read on the audio stream's time base.
        bool clock_stream_only = false;
        // Where a stream's timestamps step back or leap ahead by more than a second, its
        // packets go on from where it was (so muxers take them and durations stay
        // real) and the packet is marked as a discontinuity; so is a video key frame
        // whose parameter sets differ from the ones before.
        bool mend_breaks = false;
        // Where packets come from when not from `input` itself (a live input hands over
        // its publishers' packets as packets of `input`'s streams): 0 or an error, as
        // av_read_frame.
        std::function<int(AVPacket*)> read;
    };

    PacketSource(AVFormatContext* input, int video_index, int audio_index, AVBSFContext* h264_filter,
                 Options options, ProgressReporter& progress);

    // False when its packets could not be allocated.
    bool ready() const { return packet_ && filtered_; }
    // The next packet; false at the end of the input, on a read failure or a stop request.
    bool next(SourcePacket& out);

    int read_error() const { return read_error_; }
    // Input time reached: the end of the latest audio or video packet read, in seconds.
    double reached() const { return reached_; }
    // The same over every stream read, carried or not (a subtitle track that outlasts the
    // video): how far the input was read, against the length it states.
    double read_to() const { return read_to_; }
    double start() const { return start_; }
    bool has_video() const { return video_index_ >= 0; }
    AVRational clock_time_base() const;

private:
    AVFormatContext* input_;
    int video_index_;
    int audio_index_;
    AVBSFContext* h264_filter_;
    Options options_;
    ProgressReporter& progress_;
    Pacer pacer_;
    PacketPtr packet_;
    PacketPtr filtered_;
    ClockOrigin origin_;
    double start_;
    double reached_;
    double read_to_ = 0.0;
    int read_error_ = 0;

    // Per carried stream (0 video, 1 audio): the end of its last packet and the shift
    // applied since its last break, in its time base.
    struct Continuity {
        bool seen = false;
        int64_t end = 0;
        int64_t shift = 0;
    };
    Continuity continuity_[2];
    std::string parameter_sets_; // of the last video key frame that carried them
    bool mend(AVPacket* packet, const AVStream* st, MediaKind kind);
};

// Seconds from which the input's timestamps count.
double input_start(const AVFormatContext* input);
