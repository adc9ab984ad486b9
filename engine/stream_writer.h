// A segment writer for one stream of the input alone, in MPEG-TS of its own: an audio
// rendition beside the main variant, cut at the same places. Each writer has its own
// muxer, run across files by flush-and-switch like the main one.
#pragma once

#include <cstdint>

#include "av_handles.h"
#include "segment_file.h"
#include "segment_writer.h"

class StreamTsWriter final : public SegmentWriter {
public:
    // `ts_offset`: the job's output_ts_offset (microseconds), so that the rendition's
    // timestamps line up with the main variant's.
    StreamTsWriter(const AVStream* source, int64_t ts_offset);

    bool start(const std::string& path) override;
    bool header_refused() const override { return header_refused_; }
    Written write(const SourcePacket& p) override;
    bool flush() override;
    bool end_segment() override;
    bool begin_segment(const std::string& path) override;
    bool finish() override;
    bool file_open() const override { return ctx_ && ctx_->pb; }
    int64_t file_bytes() override { return ctx_ ? segment_file_bytes(ctx_.get()) : 0; }

    const std::string& failure() const { return failure_; }

private:
    void fail(const char* verb, int error);

    const AVStream* source_;
    int64_t ts_offset_;
    OutputContextPtr ctx_;
    std::string path_;
    std::string failure_;
    bool header_refused_ = false;
};
