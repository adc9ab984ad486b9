// Owning handles for the media library's objects, so that no exit path leaks.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

struct InputContextDeleter {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};

// Output context: closes its segment file, if one is open, and frees streams and context.
struct OutputContextDeleter {
    void operator()(AVFormatContext* ctx) const;
};

struct BsfContextDeleter {
    void operator()(AVBSFContext* bsf) const { av_bsf_free(&bsf); }
};

struct PacketDeleter {
    void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};

using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using BsfContextPtr = std::unique_ptr<AVBSFContext, BsfContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
