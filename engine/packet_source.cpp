/*
 * Reads packets from an FFmpeg input and decides which of them drive the job's clock.
 * PacketSource::next tags each packet with its kind, key flag and clock time, and records the
 * first clock time as the origin. It then feeds ProgressReporter::at and, in real-time mode,
 * Pacer::wait_for. H.264 video passes through the bitstream filter before it is handed out, and
 * the source keeps the packet until the next call.
 */
#include "packet_source.h"

#include <time.h>

#include <chrono>
#include <climits>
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
    // An average rate of 25/1 gives 0.04 s; r_frame_rate is used when the average is unknown, and
    // 0 when neither is set.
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

// The step done() reports when the input's length is unknown, in place of a permille.
constexpr int kDone = INT_MAX;

} // namespace

double input_start(const AVFormatContext* input)
{
    // start_time is in AV_TIME_BASE units; 0 when the container states none.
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
}

void ProgressReporter::at(double seconds)
{
    *position_ = std::fmax(seconds - start_, 0.0);
    if (total_ > 0) {
        // Clamps the fraction into 0..1 before scaling: with start 10 s, length 100 s and a packet
        // at 60 s, the step is 500 and the callback gets 0.5.
        const int permille = static_cast<int>(std::fmin(std::fmax((seconds - start_) / total_, 0.0), 1.0) * 1000);
        report(permille, permille / 1000.0);
    } else {
        // Without a known length only the position moves: report it once a second.
        report(static_cast<int>(*position_), 0.0);
    }
}

void ProgressReporter::done()
{
    // Ends at fraction 1.0 whether or not the length was known.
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

bool Pacer::wait_for(double seconds)
{
    if (!started_) {
        started_ = true;
        // The first call anchors media time to wall time, and later times are measured against
        // that pair.
        origin_ = seconds;
        wall_origin_ns_ = steady_ns();
    }
    for (;;) {
        if (segmenter_stop_requested())
            return false;
        // How far media time runs ahead of elapsed wall time: origin 10 s, a packet at 12.5 s and
        // 1 s elapsed leave 1.5 s to wait, slept in 0.1 s naps.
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
    // The video stream's time base, or the audio stream's when there is no video.
    return input_->streams[video_index_ >= 0 ? video_index_ : audio_index_]->time_base;
}

bool PacketSource::next(SourcePacket& out)
{
    AVPacket* const packet = packet_.get();
    for (;;) {
        // Releases the packet handed out by the previous call, so a caller must be done with it
        // before calling again.
        av_packet_unref(packet);
        if (!packet || !filtered_ || segmenter_stop_requested())
            return false;
        // At end of file, an I/O error left on the context is still recorded in read_error_ unless
        // a stop was requested.
        if (const int ret = av_read_frame(input_, packet); ret < 0) {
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
        out.clock_ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;

        // The clock: video packets, or every packet when there is no video.
        if (out.kind == MediaKind::Video ||
            (video_index_ < 0 && (!options_.clock_stream_only || out.kind == MediaKind::Audio))) {
            // Without video, every packet moves the clock unless clock_stream_only is set, in
            // which case only audio does.
            const AVStream* clock = input_->streams[out.kind == MediaKind::Video ? video_index_ : audio_index_];
            out.drives_clock = packet_seconds(packet, clock->time_base, &out.clock);
            if (out.drives_clock) {
                out.clock_end = out.clock + packet_length(packet, clock);
                // The first packet that carries a time fixes the origin, which is copied into
                // every packet after it.
                if (!origin_.started)
                    origin_ = ClockOrigin{true, out.clock, out.clock_ts, out.clock_end};
                progress_.at(out.clock);
                // A stop requested during the wait ends reading.
                if (options_.realtime && !pacer_.wait_for(out.clock))
                    return false;
            }
        }
        out.origin = origin_;
        if (out.kind != MediaKind::Other) {
            double seconds;
            // reached_ holds the furthest end time of any audio or video packet, each measured in
            // its own stream's time base.
            if (packet_seconds(packet, out.stream->time_base, &seconds))
                reached_ = std::fmax(reached_, seconds + packet_length(packet, out.stream));
        }

        if (packet->pts < packet->dts)
            packet->pts = packet->dts;

        if (out.kind == MediaKind::Video && h264_filter_) {
            AVPacket* const filtered = filtered_.get();
            // Filters a reference, so the read packet survives a failure; on success the filtered
            // data replaces it.
            int ret = av_packet_ref(filtered, packet);
            if (ret >= 0)
                ret = av_bsf_send_packet(h264_filter_, filtered);
            if (ret >= 0)
                ret = av_bsf_receive_packet(h264_filter_, filtered);
            // On EAGAIN the read packet is handed out unfiltered; any other error skips it.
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
