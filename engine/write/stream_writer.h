// A segment writer with an MPEG-TS muxer of its own, run across files by flush-and-switch
// like the main one: an audio rendition beside the main variant, cut at the same places,
// or a variant encoded elsewhere (a ladder's rung with its audio).
#pragma once

#include <cstdint>
#include <optional>

#include "av_handles.h"
#include "key_frame_audio.h"
#include "segment_file.h"
#include "segment_writer.h"

class StreamTsWriter final : public SegmentWriter {
public:
    // Video packets go to the video stream, all others to the audio stream. With
    // `ts_offset` (the job's output_ts_offset, microseconds) the timestamps line up with
    // the main variant's, which the library must then not shift.
    explicit StreamTsWriter(WriterStreams streams, std::optional<int64_t> ts_offset = std::nullopt);

    bool start(const std::string& path) override;
    bool header_refused() const override { return header_refused_; }
    // The packet is copied: the same one may go to several writers.
    Written write(const SourcePacket& p) override;
    bool flush() override;
    // Flushes first, then closes.
    bool end_segment() override;
    bool begin_segment(const std::string& path) override;
    bool finish() override;
    bool file_open() const override { return ctx_ && ctx_->pb; }
    int64_t file_bytes() override { return ctx_ ? segment_file_bytes(ctx_.get()) : 0; }

    const std::string& failure() const { return failure_; }
    // Each video key frame is followed by an audio PES, for I-frame playlists.
    void set_trick_play(bool on) { key_frame_audio_.set(on); }
    // PAT and PMT only where a file or a video key frame starts, SDT only where a file
    // does, not 10 and 2 times a second: 30 kbit/s less, which a 192 kbit/s variant needs.
    // Before start().
    void set_sparse_tables(bool on) { sparse_tables_ = on; }

private:
    void fail(const char* verb, int error);

    const WriterStreams streams_;
    const std::optional<int64_t> ts_offset_;
    OutputContextPtr ctx_;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;
    PacketPtr copy_;
    std::string path_;
    std::string failure_;
    bool header_refused_ = false;
    KeyFrameAudio key_frame_audio_;
    bool sparse_tables_ = false;
};
