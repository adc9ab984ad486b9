// Third stage of a job: turns packets into segment files. The job tells it where
// each file goes (paths from the store) and when one ends (from the cut policy);
// the writer knows the container and nothing of playlists.
//
// MPEG-TS today: one muxer runs across files, flushed and switched at each cut. An
// fMP4 writer (an init segment, then fragments) or a single-file writer (byte ranges
// instead of files) implements the same calls; a writer for a rendition encoded
// elsewhere takes its stream parameters from that encoder instead of the input.
#pragma once

#include <string>

#include "packet_source.h"
#include "key_frame_audio.h"
#include "segment_file.h"

// The streams of a writer with a muxer of its own: each one's codec parameters (null:
// not carried) and the time base of the packets handed in. A rendition encoded
// elsewhere takes them from its encoders; packets are then copied, so that one packet
// may go to several writers.
struct WriterStreams {
    const AVCodecParameters* video = nullptr;
    AVRational video_time_base{1, 1};
    const AVCodecParameters* audio = nullptr;
    AVRational audio_time_base{1, 1};
    bool given() const { return video || audio; }
};

// Adds to `ctx` a stream with the codec parameters `par` (its codec tag left for the
// container to choose) whose packets come on `time_base`; null on failure.
AVStream* add_stream_from(AVFormatContext* ctx, const AVCodecParameters* par, AVRational time_base);

// Paths given are where the bytes go; a writer of the input's own streams names the
// segment in messages as its CopiedInput says.
class SegmentWriter {
public:
    enum class Written { Ok, Skipped, Failed, EndRequested };

    virtual ~SegmentWriter() = default;
    // Sets up the container with its first segment file at `path`. False on failure;
    // header_refused() then tells whether the input's streams were at fault.
    virtual bool start(const std::string& path) = 0;
    virtual bool header_refused() const = 0;
    // Writes a packet of the source's video or audio stream into the segment in hand.
    virtual Written write(const SourcePacket& p) = 0;
    // Writes out what the container still holds for the segment in hand; true when its
    // file then holds bytes. Packets handed to write() do not make a segment: the muxer
    // may refuse one it took earlier.
    virtual bool flush() = 0;
    // Closes the segment in hand, flushed; false when it could not be written whole.
    virtual bool end_segment() = 0;
    // Opens the next segment file at `path`.
    virtual bool begin_segment(const std::string& path) = 0;
    // Ends the stream in the segment in hand and closes it; false when that failed.
    virtual bool finish() = 0;
    // A segment file is open.
    virtual bool file_open() const = 0;
    // Bytes the segment file in hand holds so far (after flush()): where the next
    // segment begins when all go into one file.
    virtual int64_t file_bytes() = 0;
};

// The classic MPEG-TS writer over the job's muxer (open_ts_output, close_ts_output).
// With `single_file`, end_segment and begin_segment keep the one file open: each
// segment is a byte range of it, starting with its own PAT and PMT.
class MpegTsSegmentWriter final : public SegmentWriter {
public:
    // `trick_play`: each video key frame is followed by an audio PES (KeyFrameAudio).
    explicit MpegTsSegmentWriter(const CopiedInput& job, bool single_file = false, bool trick_play = false)
        : job_(job), single_file_(single_file), key_frame_audio_(trick_play)
    {
    }
    bool start(const std::string& path) override;
    bool header_refused() const override;
    Written write(const SourcePacket& p) override;
    bool flush() override;
    bool end_segment() override;
    bool begin_segment(const std::string& path) override;
    bool finish() override;
    bool file_open() const override;
    int64_t file_bytes() override;

private:
    const CopiedInput job_;
    TsOutput out_;
    const bool single_file_;
    KeyFrameAudio key_frame_audio_;
};

// Fragmented MP4 (CMAF-style) through libavformat's mp4 muxer: a fragment at each cut
// and at each later video key frame of a segment. The init segment (ftyp, moov) can only be written
// once a packet of each stream is known (AAC's configuration comes from its first
// ADTS header), so it goes out with the first flush: into `init_path`, or, for a
// single file (`init_path` empty), at the start of that file, `init_bytes()` long.
// HEVC is tagged hvc1 and AV1 av01, as Apple devices require. Without `streams`, the
// input streams of `job` are carried, and the job is told of failures.
class Fmp4SegmentWriter final : public SegmentWriter {
public:
    Fmp4SegmentWriter(std::string init_path, bool single_file, WriterStreams streams = {}, CopiedInput job = {});
    ~Fmp4SegmentWriter() override;
    bool start(const std::string& path) override;
    bool header_refused() const override { return header_refused_; }
    Written write(const SourcePacket& p) override;
    bool flush() override;
    bool end_segment() override;
    bool begin_segment(const std::string& path) override;
    bool finish() override;
    bool file_open() const override;
    int64_t file_bytes() override;
    // The init segment has been written (into its own file, or the single file).
    bool init_written() const { return init_written_; }
    int64_t init_bytes() const { return init_bytes_; }
    // Why the last call failed ("could not VERB '<file>': <reason>").
    const std::string& failure() const { return failure_; }
    // Given streams only, before start(): the timestamps go on the timeline of a job with
    // renditions (its output_ts_offset, microseconds), as the main variant's do.
    void set_job_timeline(int64_t ts_offset) { timeline_offset_ = ts_offset; }

private:
    bool fail(const char* verb, int error);
    bool refuse(std::string why);
    // `clear`: not encrypted even while the job encrypts (the init segment).
    bool open_file(const std::string& path, const std::string& shown, bool clear = false);

    const std::string init_path_;
    const bool single_file_;
    const WriterStreams streams_;
    const CopiedInput job_;
    OutputContextPtr ctx_;
    PacketPtr copy_;
    std::string path_; // the file in hand
    std::string failure_;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;
    std::string pending_path_; // first segment file, opened once the init segment is out
    bool header_refused_ = false;
    bool video_in_fragment_ = false; // a video packet went into the fragment in hand
    bool init_written_ = false;
    int64_t init_bytes_ = 0;
    int64_t timeline_offset_ = 0;
};
