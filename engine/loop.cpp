#include <cmath>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

#include "segment_file.h"
#include "segmenter.h"
#include "text.h"

// Whole seconds, halves rounded up; 0 is listed as 1. A clock that stepped back, or
// one far beyond 32 bits, is held to 1 or the 32-bit maximum instead of wrapping.
uint32_t running_duration(double difference)
{
    const double rounded = std::trunc(difference + 0.5);
    if (!(rounded >= 1.0))
        return 1;
    if (rounded >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(rounded);
}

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

// The "no value" marker passes through rescaling unchanged.
void rescale_packet(AVPacket* pkt, AVRational from, AVRational to)
{
    const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    pkt->pts = av_rescale_q_rnd(pkt->pts, from, to, rounding);
    pkt->dts = av_rescale_q_rnd(pkt->dts, from, to, rounding);
    pkt->duration = av_rescale_q(pkt->duration, from, to);
}

// Reports the share of the input's duration that the clock has reached, in steps of 0.1 %.
class ProgressReporter {
public:
    explicit ProgressReporter(const AVFormatContext* input)
        : start_(input->start_time != AV_NOPTS_VALUE ? input->start_time / double(AV_TIME_BASE) : 0.0),
          total_(input->duration > 0 ? input->duration / double(AV_TIME_BASE) : 0.0)
    {
    }
    void at(double seconds)
    {
        if (total_ > 0)
            report(static_cast<int>(std::fmin(std::fmax((seconds - start_) / total_, 0.0), 1.0) * 1000));
    }
    void done() { report(1000); }

private:
    void report(int permille)
    {
        const SegmenterState& s = segmenter_state;
        if (!s.progress || permille == last_)
            return;
        last_ = permille;
        s.progress(permille / 1000.0, s.progress_user);
    }
    double start_;
    double total_;
    int last_ = -1;
};

} // namespace

int segment_input(const char* output_directory)
{
    SegmenterState& s = segmenter_state;
    const std::string dir = output_directory;

    bool write_index = true;
    int32_t first_segment = 1;
    int32_t last_segment = 0;
    bool remove_file = false;
    std::string remove_filename;
    // Entry k-1 holds segment k; grows with the job.
    std::vector<uint32_t> actual_segments_durations(1, running_duration(0.0));
    double segment_time = 0.0;
    double prev_segment_time = 0.0;
    bool output_failed = false;
    bool segment_has_packets = false;

    s.output_filename = segment_file_path(dir, s.output_index++);
    if (open_output() != 1)
        return SEGMENTER_OUTPUT_FAILED;
    AVFormatContext* const output = s.output_ctx.get();
    AVFormatContext* const input = s.input_ctx.get();

    write_index = write_index_file(dir.c_str(), 1, 0, 0, actual_segments_durations) == 0;

    PacketPtr packet(av_packet_alloc());
    PacketPtr filteredPacket(av_packet_alloc());
    if (!packet || !filteredPacket) {
        close_output();
        return SEGMENTER_OUTPUT_FAILED;
    }
    ProgressReporter progress(input);

    auto apply_window_rule = [&] {
        remove_file = s.max_segments != 0 &&
                      int64_t(last_segment) - first_segment >= int64_t(s.max_segments) - 1;
        if (remove_file)
            ++first_segment;
    };
    auto remove_left_segment = [&] {
        if (!remove_file)
            return;
        remove_filename = segment_file_path(dir, uint32_t(first_segment - 1));
        std::remove(remove_filename.c_str());
    };
    auto list_next_segment = [&] {
        ++last_segment;
        if (actual_segments_durations.size() <= size_t(last_segment))
            actual_segments_durations.resize(size_t(last_segment) + 1, running_duration(0.0));
    };

    // Ends the current segment file and starts the next; false ends the loop.
    auto cut = [&]() -> bool {
        if (flush_segment(output) < 0)
            std::printf("Warning: Could not av_write_trailer of stream\n");
        if (close_segment_file(output) < 0) {
            // The segment is incomplete on disk: never list it.
            std::remove(s.output_filename.c_str());
            output_failed = true;
            return false;
        }
        apply_window_rule();
        if (write_index) {
            list_next_segment();
            write_index = write_index_file(dir.c_str(), uint32_t(first_segment), uint32_t(last_segment), 0,
                                           actual_segments_durations) == 0;
        }
        remove_left_segment();

        s.output_filename = segment_file_path(dir, s.output_index++);
        if (open_segment_file(output, s.output_filename) < 0) {
            std::printf("Could not open '%s'\n", s.output_filename.c_str());
            output_failed = true;
            return false;
        }
        // One muxer runs on across files, so timestamps and continuity counters stay
        // continuous; this makes the next file start with its own PAT and PMT. The
        // muxer clears the flag once used.
        if (av_opt_set(output->priv_data, "mpegts_flags", "+resend_headers", 0) < 0) {
            std::printf("Could not write mpegts header to first output file\n");
            output_failed = true;
            return false;
        }
        prev_segment_time = segment_time;
        return true;
    };

    for (;;) {
        segment_time = prev_segment_time;
        if (av_read_frame(input, packet.get()) < 0)
            break;
        if (av_packet_make_refcounted(packet.get()) < 0) {
            std::printf("Could not duplicate packet");
            av_packet_unref(packet.get());
            break;
        }

        const bool is_video = packet->stream_index == s.video_index;
        const bool is_audio = packet->stream_index == s.audio_index;

        // Segment clock: video packets, or every packet when there is no video.
        bool drives_clock = false;
        if (is_video || s.video_index < 0) {
            const AVStream* clock = input->streams[is_video ? s.video_index : s.audio_index];
            drives_clock = packet_seconds(packet.get(), clock->time_base, &segment_time);
            if (drives_clock)
                progress.at(segment_time);
        }

        if (packet->pts < packet->dts)
            packet->pts = packet->dts;

        if (is_video) {
            if (s.h264_filter) {
                int ret = av_packet_ref(filteredPacket.get(), packet.get());
                if (ret >= 0)
                    ret = av_bsf_send_packet(s.h264_filter.get(), filteredPacket.get());
                if (ret >= 0)
                    ret = av_bsf_receive_packet(s.h264_filter.get(), filteredPacket.get());
                if (ret >= 0) {
                    av_packet_unref(packet.get());
                    av_packet_move_ref(packet.get(), filteredPacket.get());
                } else if (ret != AVERROR(EAGAIN)) {
                    // Report it and skip the packet; the job goes on.
                    std::fprintf(stderr, "%s failed for stream %d, codec %s", "h264_mp4toannexb",
                                 packet->stream_index, "copy");
                    av_packet_unref(filteredPacket.get());
                    av_packet_unref(packet.get());
                    continue;
                }
            }
            rescale_packet(packet.get(), input->streams[s.video_index]->time_base, s.video_stream->time_base);
            packet->stream_index = s.video_stream->index;
        } else if (is_audio) {
            rescale_packet(packet.get(), input->streams[s.audio_index]->time_base, s.audio_stream->time_base);
            packet->stream_index = s.audio_stream->index;
        }

        // Only the clock measures a segment: an audio packet after the last video
        // packet must not shorten the listed duration.
        const double difference = segment_time - prev_segment_time;
        if (drives_clock)
            actual_segments_durations[size_t(last_segment)] = running_duration(difference);

        if (difference >= double(int32_t(s.segment_duration))) {
            if (segment_has_packets) {
                if (!cut()) {
                    av_packet_unref(packet.get());
                    break;
                }
                segment_has_packets = false;
            } else {
                // Nothing to end yet (the input starts late): the segment begins here
                // instead of leaving an empty file listed with the whole gap.
                prev_segment_time = segment_time;
            }
            // The packet opens the segment: list it with at least 1 s, never 0.
            actual_segments_durations[size_t(last_segment)] = running_duration(0.0);
        }

        if (!is_video && !is_audio) {
            av_packet_unref(packet.get());
            continue;
        }
        const int ret = av_interleaved_write_frame(output, packet.get());
        av_packet_unref(packet.get());
        if (ret < 0) {
            std::printf("Warning: Could not write frame of stream\n");
            if (output->pb && output->pb->error < 0) {
                output_failed = true;
                break;
            }
            continue;
        }
        segment_has_packets = true;
        if (ret > 0) {
            std::printf("End of stream requested\n");
            break;
        }
    }

    // The segment in hand is listed only when its file was opened and written whole.
    const bool current_open = output->pb != nullptr;
    const std::string current_filename = s.output_filename;
    const bool closed = close_output() == 1;
    const bool current_written = current_open && closed && !output_failed;
    if (current_open && !current_written) {
        std::remove(current_filename.c_str());
        output_failed = true;
    }
    if (current_written) {
        apply_window_rule();
        if (write_index)
            list_next_segment();
    } else {
        remove_file = false;
    }
    if (!write_index || write_index_file(dir.c_str(), uint32_t(first_segment), uint32_t(last_segment), 1,
                                         actual_segments_durations) != 0)
        output_failed = true;
    remove_left_segment();

    if (output_failed)
        return SEGMENTER_OUTPUT_FAILED;
    progress.done();
    return SEGMENTER_DONE;
}
