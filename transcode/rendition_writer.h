// A segment writer for a rendition encoded by the transcoding stage: MPEG-TS with one
// muxer of its own across files (flushed and switched at each cut, as the engine's
// writer does), set up from the encoders' codec parameters instead of an input file,
// so that several can run in one job.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "segment_file.h"
#include "segment_writer.h"

class RenditionTsWriter final : public SegmentWriter {
public:
    // Either stream may be missing (null parameters).
    RenditionTsWriter(const AVCodecParameters* video, AVRational video_time_base, const AVCodecParameters* audio,
                      AVRational audio_time_base);
    ~RenditionTsWriter() override;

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
    int64_t file_bytes() override { return ctx_ ? segment_file_bytes(ctx_) : 0; }

    // Why the last call failed.
    const std::string& failure() const { return failure_; }

private:
    const AVCodecParameters* video_;
    const AVCodecParameters* audio_;
    AVRational video_time_base_;
    AVRational audio_time_base_;
    AVFormatContext* ctx_ = nullptr;
    AVStream* video_stream_ = nullptr;
    AVStream* audio_stream_ = nullptr;
    AVPacket* copy_ = nullptr;
    bool header_refused_ = false;
    std::string path_;
    std::string failure_;

    void fail(const char* verb, int error);
};
