// libFuzzer target over the live path: what a publisher sends, read the way a live
// connection reads it (MPEG-TS or FLV with the live limits), then through timestamp
// mending and the audio/video interleaver. Packets must come out of it sound: per
// stream DTS strictly increasing and PTS not below DTS, every kept packet exactly once
// with its break flag, and no more held at a time than the interleaver's limits, whatever
// the bytes, however often the publisher changes.
// The first input byte picks the container and how often a reconnect is played;
// with its top bit set, the rest is read as raw timestamps for the mender alone.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "live_input.h"
#include "packet_interleaver.h"
#include "timestamp_mender.h"

namespace {

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

int read_memory(void* opaque, uint8_t* buf, int size)
{
    auto* m = static_cast<Memory*>(opaque);
    const size_t left = m->size - m->at;
    if (left == 0)
        return AVERROR_EOF;
    const size_t n = std::min(left, size_t(size));
    std::memcpy(buf, m->data + m->at, n);
    m->at += n;
    return int(n);
}

// Checks what comes out of the interleaver.
struct Judge {
    bool seen[2] = {false, false};
    int64_t last[2] = {0, 0};
    void out(int slot, int64_t dts, int64_t pts)
    {
        if (pts < dts || (seen[slot] && dts <= last[slot])) {
            std::fprintf(stderr, "unsound timestamps: slot %d dts %lld pts %lld after %lld\n", slot,
                         (long long)dts, (long long)pts, (long long)last[slot]);
            std::abort();
        }
        seen[slot] = true;
        last[slot] = dts;
    }
};

// Mender then interleaver, as a live feed chains them: every kept packet goes in, and
// what is due comes out at once; the rest at the end.
class Path {
public:
    Path(bool video, bool audio, const AVRational tb[2], const int64_t wrap[2])
        : mender_(video, audio, tb, wrap), order_(video, audio, tb, limits()), in_(av_packet_alloc()),
          out_(av_packet_alloc())
    {
    }
    ~Path()
    {
        av_packet_free(&in_);
        av_packet_free(&out_);
    }
    void new_connection() { mender_.new_connection(); }
    // `pkt` (may be null: a bare timestamp) is taken over.
    void feed(int slot, TimestampMender::Stamp st, AVPacket* pkt)
    {
        const TimestampMender::Verdict verdict = mender_.mend(slot, st);
        if (!verdict.keep)
            return;
        AVPacket* p = pkt ? pkt : in_;
        p->pts = st.pts;
        p->dts = st.dts;
        p->stream_index = slot;
        if (!order_.push(slot, p, verdict.discontinuity))
            return;
        ++pushed_;
        breaks_in_ += verdict.discontinuity;
        drain(false);
        // The hold is bounded: the interleaver hands on before it holds more than its limits.
        if (order_.held() > limits().packets) {
            std::fprintf(stderr, "interleaver holds %zu packets\n", order_.held());
            std::abort();
        }
    }
    void finish()
    {
        drain(true);
        if (order_.held() || popped_ != pushed_ || breaks_out_ != breaks_in_) {
            std::fprintf(stderr, "interleaver lost packets: %zu in, %zu out, %zu held; breaks %zu in, %zu out\n",
                         pushed_, popped_, order_.held(), breaks_in_, breaks_out_);
            std::abort();
        }
    }

private:
    static PacketInterleaver::Limits limits()
    {
        PacketInterleaver::Limits l;
        l.packets = 64; // small, so that inputs reach the bound
        return l;
    }
    void drain(bool flush)
    {
        bool flag = false;
        while (order_.pop(out_, &flag, flush)) {
            judge_.out(out_->stream_index, out_->dts, out_->pts);
            ++popped_;
            breaks_out_ += flag;
            av_packet_unref(out_);
        }
    }
    TimestampMender mender_;
    PacketInterleaver order_;
    Judge judge_;
    AVPacket* in_;
    AVPacket* out_;
    size_t pushed_ = 0, popped_ = 0, breaks_in_ = 0, breaks_out_ = 0;
};

int64_t read_i64(const uint8_t*& p, const uint8_t* end)
{
    int64_t v = 0;
    for (int i = 0; i < 5 && p < end; ++i)
        v = (v << 8) | *p++;
    // Sign and size spread: small steps, resets and values near the 33-bit wrap.
    return (v & 1) ? -(v >> 1) : (v >> 1);
}

void raw_stamps(const uint8_t* p, const uint8_t* end)
{
    const AVRational tb[2] = {{1, 90000}, {1, 48000}};
    const int64_t wrap[2] = {int64_t(1) << 33, 0};
    Path path(true, true, tb, wrap);
    while (p < end) {
        const uint8_t op = *p++;
        if (op == 0xff) {
            path.new_connection();
            continue;
        }
        TimestampMender::Stamp st;
        st.dts = (op & 2) ? AV_NOPTS_VALUE : read_i64(p, end);
        st.pts = (op & 4) ? AV_NOPTS_VALUE : read_i64(p, end);
        st.duration = (op >> 3) & 7 ? ((op >> 3) & 7) * 1000 : 0;
        st.key = op & 0x40;
        path.feed(op & 1, st, nullptr);
    }
    path.finish();
}

void demuxed(const uint8_t* data, size_t size, uint8_t mode)
{
    Memory memory{data, size};
    constexpr int kBuffer = 4096;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    AVIOContext* pb = avio_alloc_context(buffer, kBuffer, 0, &memory, read_memory, nullptr, nullptr);
    AVFormatContext* ctx = avformat_alloc_context();
    apply_live_limits(ctx);
    ctx->pb = pb;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVInputFormat* format = av_find_input_format(mode & 1 ? "flv" : "mpegts");
    if (avformat_open_input(&ctx, nullptr, format, nullptr) == 0) {
        if (avformat_find_stream_info(ctx, nullptr) >= 0) {
            const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            const int audio = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, video >= 0 ? video : -1, nullptr, 0);
            if (video >= 0 || audio >= 0) {
                AVRational tb[2] = {{1, 1}, {1, 1}};
                int64_t wrap[2] = {0, 0};
                const int index[2] = {video, audio};
                for (int slot = 0; slot < 2; ++slot)
                    if (index[slot] >= 0) {
                        const AVStream* st = ctx->streams[index[slot]];
                        tb[slot] = st->time_base;
                        if (st->pts_wrap_bits > 0 && st->pts_wrap_bits < 63)
                            wrap[slot] = int64_t(1) << st->pts_wrap_bits;
                    }
                Path path(video >= 0, audio >= 0, tb, wrap);
                AVPacket* pkt = av_packet_alloc();
                // A reconnect every N packets, N from the mode byte (0: never).
                const int every = (mode >> 1) & 0x3f;
                int n = 0;
                while (pkt && av_read_frame(ctx, pkt) >= 0) {
                    const int slot = pkt->stream_index == video ? 0 : pkt->stream_index == audio ? 1 : -1;
                    if (slot >= 0) {
                        // Timestamps stay sound across publishers too.
                        if (every && ++n % every == 0)
                            path.new_connection();
                        TimestampMender::Stamp st;
                        st.pts = pkt->pts;
                        st.dts = pkt->dts;
                        st.duration = pkt->duration;
                        st.key = pkt->flags & AV_PKT_FLAG_KEY;
                        path.feed(slot, st, pkt);
                    }
                    av_packet_unref(pkt);
                }
                av_packet_free(&pkt);
                path.finish();
            }
        }
        avformat_close_input(&ctx);
    } else {
        ctx = nullptr; // freed by avformat_open_input
    }
    if (pb) {
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    if (mode & 0x80)
        raw_stamps(data + 1, data + size);
    else
        demuxed(data + 1, size - 1, mode);
    return 0;
}
