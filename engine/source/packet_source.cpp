#include "packet_source.h"

#include <time.h>

#include <chrono>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Clock time of a packet: its pts as read, or its dts when it has no pts. False
// when it carries neither, so that it cannot move the clock.
bool packet_seconds(const AVPacket* pkt, AVRational time_base, double* seconds)
{
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE)
        return false;
    *seconds = static_cast<double>(ts) * av_q2d(time_base);
    return true;
}

// Duration of a packet in seconds, or one frame of its stream when the container
// gives none.
double packet_length(const AVPacket* pkt, const AVStream* st)
{
    if (pkt->duration > 0)
        return static_cast<double>(pkt->duration) * av_q2d(st->time_base);
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        return av_q2d(av_inv_q(rate));
    return 0.0;
}

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int kDone = INT_MAX;

// The parameter-set NAL units (H.264 SPS/PPS; HEVC VPS/SPS/PPS) of a start-coded
// packet, concatenated; empty when it carries none.
std::string parameter_sets(const AVPacket* pkt, AVCodecID codec)
{
    std::string sets;
    const uint8_t* d = pkt->data;
    const int n = pkt->size;
    int i = 0;
    // Start codes only: length-prefixed packets announce new sets in side data.
    if (n < 4 || d[0] != 0 || d[1] != 0 || (d[2] != 1 && !(d[2] == 0 && d[3] == 1)))
        return sets;
    while (i + 3 <= n) {
        if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)) {
            ++i;
            continue;
        }
        const int start = i + 3;
        if (start >= n)
            break;
        const bool hevc = codec == AV_CODEC_ID_HEVC;
        const int type = hevc ? (d[start] >> 1) & 0x3f : d[start] & 0x1f;
        // Parameter sets come before the picture: stop at its first slice.
        if (hevc ? type < 32 : (type >= 1 && type <= 5))
            break;
        int end = start;
        while (end + 3 <= n && !(d[end] == 0 && d[end + 1] == 0 && d[end + 2] <= 1))
            ++end;
        if (end + 3 > n)
            end = n;
        if (hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8))
            sets.append(reinterpret_cast<const char*>(d + start), size_t(end - start));
        i = end;
    }
    return sets;
}

} // namespace

double input_start(const AVFormatContext* input)
{
    return input->start_time != AV_NOPTS_VALUE ? input->start_time / double(AV_TIME_BASE) : 0.0;
}

ProgressReporter::ProgressReporter(const AVFormatContext* input, segmenter_progress_fn fn, void* user,
                                   double* position)
    : start_(input_start(input)),
      total_(input->duration > 0 ? input->duration / double(AV_TIME_BASE) : 0.0),
      fn_(fn),
      user_(user),
      position_(position)
{
    *position_ = 0.0;
}

void ProgressReporter::at(double seconds)
{
    // Presentation times run back and forth where B-frames are reordered: the latest
    // time reached so far is how far the job has come.
    *position_ = std::fmax(*position_, std::fmax(seconds - start_, 0.0));
    if (total_ > 0) {
        const int permille = static_cast<int>(std::fmin(*position_ / total_, 1.0) * 1000);
        report(permille, permille / 1000.0);
    } else {
        // Without a known length only the position moves: report it once a second.
        report(static_cast<int>(*position_), 0.0);
    }
}

void ProgressReporter::done()
{
    report(total_ > 0 ? 1000 : kDone, 1.0);
}

// Calls the callback when `step` differs from the last one reported.
void ProgressReporter::report(int step, double fraction)
{
    if (!fn_ || step == last_)
        return;
    last_ = step;
    fn_(fraction, user_);
}

Pacer::Pacer(std::function<bool()> stop_requested) : stop_requested_(std::move(stop_requested)) {}

bool Pacer::wait_for(double seconds)
{
    if (!started_) {
        started_ = true;
        origin_ = seconds;
        wall_origin_ns_ = steady_ns();
    }
    for (;;) {
        if (stop_requested_())
            return false;
        const double ahead = seconds - origin_ - (steady_ns() - wall_origin_ns_) / 1e9;
        if (ahead <= 0)
            return true;
        // Short naps, so that a stop request is seen at once.
        const double nap = std::fmin(ahead, 0.1);
        const timespec ts{0, static_cast<long>(nap * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

PacketSource::PacketSource(AVFormatContext* input, int video_index, int audio_index, AVBSFContext* h264_filter,
                           Options options, ProgressReporter& progress)
    : input_(input),
      video_index_(video_index),
      audio_index_(audio_index),
      h264_filter_(h264_filter),
      options_(options),
      progress_(progress),
      packet_(av_packet_alloc()),
      filtered_(av_packet_alloc()),
      start_(input_start(input)),
      reached_(start_)
{
}

AVRational PacketSource::clock_time_base() const
{
    return input_->streams[video_index_ >= 0 ? video_index_ : audio_index_]->time_base;
}

bool PacketSource::mend(AVPacket* packet, const AVStream* st, MediaKind kind)
{
    Continuity& c = continuity_[kind == MediaKind::Video ? 0 : 1];
    const int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    bool broke = false;
    if (ts != AV_NOPTS_VALUE) {
        const int64_t second = av_rescale_q(1, AVRational{1, 1}, st->time_base);
        if (c.seen) {
            const int64_t shifted = ts + c.shift;
            if (shifted < c.end - second || shifted > c.end + second) {
                c.shift = c.end - ts;
                broke = true;
            }
        }
        const int64_t shift = c.shift;
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts += shift;
        if (packet->dts != AV_NOPTS_VALUE)
            packet->dts += shift;
        c.seen = true;
        c.end = ts + shift + std::max<int64_t>(packet->duration, 0);
    }
    if (kind == MediaKind::Video && (packet->flags & AV_PKT_FLAG_KEY)) {
        std::string sets;
        size_t size = 0;
        if (const uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size))
            sets.assign(reinterpret_cast<const char*>(side), size);
        else
            sets = parameter_sets(packet, st->codecpar->codec_id);
        if (!sets.empty()) {
            broke = broke || (!parameter_sets_.empty() && sets != parameter_sets_);
            parameter_sets_ = std::move(sets);
        }
    }
    return broke;
}

bool PacketSource::next(SourcePacket& out)
{
    AVPacket* const packet = packet_.get();
    for (;;) {
        av_packet_unref(packet);
        if (!packet || !filtered_ || segmenter_stop_requested())
            return false;
        if (const int ret = options_.read ? options_.read(packet) : av_read_frame(input_, packet); ret < 0) {
            // A stop request interrupts a waiting read; that is an end, not a fault.
            if (ret != AVERROR_EOF && !segmenter_stop_requested())
                read_error_ = ret;
            else if (input_->pb && input_->pb->error < 0 && !segmenter_stop_requested())
                read_error_ = input_->pb->error;
            return false;
        }
        if (av_packet_make_refcounted(packet) < 0) {
            std::printf("Could not duplicate packet");
            return false;
        }

        out = SourcePacket{};
        out.packet = packet;
        out.stream = input_->streams[packet->stream_index];
        out.kind = packet->stream_index == video_index_   ? MediaKind::Video
                   : packet->stream_index == audio_index_ ? MediaKind::Audio
                                                          : MediaKind::Other;
        out.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        // Every stream is mended; the clock stream's break marks the discontinuity, so
        // that audio breaking a few packets before or after the video makes one.
        if (options_.mend_breaks && out.kind != MediaKind::Other)
            out.discontinuity = mend(packet, out.stream, out.kind) &&
                                (out.kind == MediaKind::Video || video_index_ < 0);
        out.clock_ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;

        // The clock: video packets, or every packet when there is no video.
        if (out.kind == MediaKind::Video ||
            (video_index_ < 0 && (!options_.clock_stream_only || out.kind == MediaKind::Audio))) {
            const AVStream* clock = input_->streams[out.kind == MediaKind::Video ? video_index_ : audio_index_];
            out.drives_clock = packet_seconds(packet, clock->time_base, &out.clock);
            if (out.drives_clock) {
                out.clock_end = out.clock + packet_length(packet, clock);
                if (!origin_.started)
                    origin_ = ClockOrigin{true, out.clock, out.clock_ts, out.clock_end};
                progress_.at(out.clock);
                if (options_.realtime && !pacer_.wait_for(out.clock))
                    return false;
            }
        }
        out.origin = origin_;
        if (double seconds; packet_seconds(packet, out.stream->time_base, &seconds)) {
            const double end = seconds + packet_length(packet, out.stream);
            read_to_ = std::fmax(read_to_, end);
            if (out.kind != MediaKind::Other)
                reached_ = std::fmax(reached_, end);
        }

        if (packet->pts < packet->dts)
            packet->pts = packet->dts;

        if (out.kind == MediaKind::Video && h264_filter_) {
            AVPacket* const filtered = filtered_.get();
            int ret = av_packet_ref(filtered, packet);
            if (ret >= 0)
                ret = av_bsf_send_packet(h264_filter_, filtered);
            if (ret >= 0)
                ret = av_bsf_receive_packet(h264_filter_, filtered);
            if (ret >= 0) {
                av_packet_unref(packet);
                av_packet_move_ref(packet, filtered);
            } else if (ret != AVERROR(EAGAIN)) {
                // Report it and skip the packet; the job goes on.
                std::fprintf(stderr, "%s failed for stream %d, codec %s", "h264_mp4toannexb", packet->stream_index,
                             "copy");
                av_packet_unref(filtered);
                continue;
            }
        }
        return true;
    }
}
