#include <unistd.h>

#include <chrono>
#include <climits>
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

double input_start(const AVFormatContext* input)
{
    return input->start_time != AV_NOPTS_VALUE ? input->start_time / double(AV_TIME_BASE) : 0.0;
}

// Reports the share of the input's duration that the clock has reached, in steps of 0.1 %.
class ProgressReporter {
public:
    explicit ProgressReporter(const AVFormatContext* input)
        : start_(input_start(input)), total_(input->duration > 0 ? input->duration / double(AV_TIME_BASE) : 0.0)
    {
    }
    void at(double seconds)
    {
        segmenter_state.position = std::fmax(seconds - start_, 0.0);
        if (total_ > 0) {
            const int permille = static_cast<int>(std::fmin(std::fmax((seconds - start_) / total_, 0.0), 1.0) * 1000);
            report(permille, permille / 1000.0);
        } else {
            // Without a known length only the position moves: report it once a second.
            report(static_cast<int>(segmenter_state.position), 0.0);
        }
    }
    void done() { report(total_ > 0 ? 1000 : kDone, 1.0); }

private:
    static constexpr int kDone = INT_MAX;

    // Calls the callback when `step` differs from the last one reported.
    void report(int step, double fraction)
    {
        const SegmenterState& s = segmenter_state;
        if (!s.progress || step == last_)
            return;
        last_ = step;
        s.progress(fraction, s.progress_user);
    }

    double start_;
    double total_;
    int last_ = -1;
};

// Holds a packet back until the wall clock reaches its place in the input, as a
// live source would deliver it. False when a stop was requested meanwhile.
class Pacer {
public:
    bool wait_for(double seconds)
    {
        using clock = std::chrono::steady_clock;
        if (!started_) {
            started_ = true;
            origin_ = seconds;
            wall_origin_ = clock::now();
        }
        for (;;) {
            if (segmenter_stop_requested())
                return false;
            const double ahead =
                seconds - origin_ - std::chrono::duration<double>(clock::now() - wall_origin_).count();
            if (ahead <= 0)
                return true;
            // Short naps, so that a stop request is seen at once.
            const double nap = std::fmin(ahead, 0.1);
            const timespec ts{0, static_cast<long>(nap * 1e9)};
            nanosleep(&ts, nullptr);
        }
    }

private:
    bool started_ = false;
    double origin_ = 0.0;
    std::chrono::steady_clock::time_point wall_origin_;
};

// Duration of a clock packet in seconds, or one frame of its stream when the
// container gives none.
double packet_length(const AVPacket* pkt, const AVStream* st)
{
    if (pkt->duration > 0)
        return static_cast<double>(pkt->duration) * av_q2d(st->time_base);
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        return av_q2d(av_inv_q(rate));
    return 0.0;
}

} // namespace

int segment_input(const char* output_directory)
{
    SegmenterState& s = segmenter_state;
    const std::string dir = output_directory;
    const bool standard = s.standard;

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
    int read_error = 0;

    // Standards mode: exact durations, whether each segment opens on a key frame,
    // and a target duration that only ever rises.
    std::vector<double> exact_durations(1, 0.0);
    StandardIndex tags;
    tags.target_duration = s.segment_duration;
    bool all_segments_independent = true;
    bool segments_finished = false;
    bool clock_started = false;
    int64_t segment_start_ts = 0;       // clock timestamp at which the segment in hand began
    double segment_end = 0.0;           // end of the latest clock packet of the segment in hand
    bool segment_video_seen = false;    // the segment in hand has had its first video packet
    bool segment_starts_on_key = true;  // ... and that packet was a key frame
    bool long_segment_warned = false;

    s.output_filename = segment_file_path(dir, s.output_index++);
    if (open_output() != 1)
        return s.header_refused ? SEGMENTER_UNSUPPORTED_INPUT : SEGMENTER_OUTPUT_FAILED;
    AVFormatContext* const output = s.output_ctx.get();
    AVFormatContext* const input = s.input_ctx.get();
    const double start = input_start(input);
    // The stream whose timestamps measure segments in standards mode.
    const AVRational clock_base = input->streams[s.video_index >= 0 ? s.video_index : s.audio_index]->time_base;
    double reached = start; // end of the latest packet read, input time

    // Names as the store listener sees them: relative to the output folder.
    auto stored = [&](const std::string& path) {
        if (s.store_listener)
            s.store_listener->stored(path.substr(dir.size() + 1));
    };
    auto write_index = [&](bool end_list) {
        int ret;
        if (!standard) {
            ret = write_index_file(dir.c_str(), uint32_t(first_segment), uint32_t(last_segment), end_list,
                                   actual_segments_durations);
        } else {
            tags.independent_segments = segments_finished && all_segments_independent;
            tags.playlist_type = s.max_segments != 0 ? nullptr : end_list ? "VOD" : "EVENT";
            ret = write_standard_index_file(dir.c_str(), uint32_t(first_segment), uint32_t(last_segment), end_list,
                                            exact_durations, tags);
        }
        if (ret == 0 && s.store_listener)
            s.store_listener->stored(s.index_filename);
        return ret;
    };
    // The segment in hand is not listed: it must not stay on disk.
    auto drop_current_segment = [&] {
        ::unlink(s.output_filename.c_str());
        note_partial_file("");
    };

    // Nothing is cut while the playlist cannot be written.
    if (write_index(false) != 0) {
        close_output();
        drop_current_segment();
        return SEGMENTER_OUTPUT_FAILED;
    }

    PacketPtr packet(av_packet_alloc());
    PacketPtr filteredPacket(av_packet_alloc());
    if (!packet || !filteredPacket) {
        close_output();
        drop_current_segment();
        s.failure_text = "out of memory";
        return SEGMENTER_OUTPUT_FAILED;
    }
    ProgressReporter progress(input);
    Pacer pacer;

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
        ::unlink(remove_filename.c_str());
        if (s.store_listener)
            s.store_listener->removed(remove_filename.substr(dir.size() + 1));
    };
    auto list_next_segment = [&] {
        ++last_segment;
        if (actual_segments_durations.size() <= size_t(last_segment))
            actual_segments_durations.resize(size_t(last_segment) + 1, running_duration(0.0));
        if (exact_durations.size() <= size_t(last_segment))
            exact_durations.resize(size_t(last_segment) + 1, 0.0);
    };
    // Standards mode: the segment in hand ends after `seconds`.
    auto finish_segment = [&](double seconds) {
        exact_durations[size_t(last_segment)] = seconds;
        const double rounded = std::floor(seconds + 0.5);
        if (rounded > tags.target_duration)
            tags.target_duration = rounded >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(rounded);
        all_segments_independent = all_segments_independent && segment_starts_on_key;
        segments_finished = true;
    };
    // Lists the finished segment and lets the window move on; false when the
    // playlist could not be written, which ends the job.
    auto list_finished_segment = [&](bool end_list) {
        apply_window_rule();
        list_next_segment();
        if (write_index(end_list) != 0) {
            // Nothing the playlist on disk lists is deleted from here on.
            drop_current_segment();
            output_failed = true;
            return false;
        }
        remove_left_segment();
        return true;
    };

    // Writes out what the muxer still holds for the file in hand; true when the file
    // then holds bytes. The muxer may refuse a packet it took earlier, so packets
    // handed to it do not make a segment.
    auto flush_current = [&] {
        if (flush_segment(output) < 0)
            std::printf("Warning: Could not av_write_trailer of stream\n");
        return segment_file_bytes(output) > 0;
    };

    // Ends the flushed segment file and starts the next; false ends the loop.
    auto cut = [&]() -> bool {
        if (const int ret = close_segment_file(output); ret < 0) {
            note_segment_failure("write", ret);
            drop_current_segment();
            output_failed = true;
            return false;
        }
        note_partial_file(""); // whole now, though not yet listed
        stored(s.output_filename);
        if (standard)
            finish_segment(segment_time - prev_segment_time);
        if (!list_finished_segment(false))
            return false;

        s.output_filename = segment_file_path(dir, s.output_index++);
        if (const int ret = open_segment_file(output, s.output_filename); ret < 0) {
            note_segment_failure("create", ret);
            std::printf("Could not open '%s'\n", s.output_filename.c_str());
            output_failed = true;
            return false;
        }
        note_partial_file(s.output_filename);
        // One muxer runs on across files, so timestamps and continuity counters stay
        // continuous; this makes the next file start with its own PAT and PMT. The
        // muxer clears the flag once used.
        if (av_opt_set(output->priv_data, "mpegts_flags", "+resend_headers", 0) < 0) {
            std::printf("Could not write mpegts header to first output file\n");
            s.failure_text = "could not start the next MPEG-TS file";
            output_failed = true;
            return false;
        }
        prev_segment_time = segment_time;
        return true;
    };

    for (;;) {
        segment_time = prev_segment_time;
        if (segmenter_stop_requested())
            break;
        if (const int ret = av_read_frame(input, packet.get()); ret < 0) {
            // A stop request interrupts a waiting read; that is an end, not a fault.
            if (ret != AVERROR_EOF && !segmenter_stop_requested())
                read_error = ret;
            else if (input->pb && input->pb->error < 0 && !segmenter_stop_requested())
                read_error = input->pb->error;
            break;
        }
        if (av_packet_make_refcounted(packet.get()) < 0) {
            std::printf("Could not duplicate packet");
            av_packet_unref(packet.get());
            break;
        }

        const bool is_video = packet->stream_index == s.video_index;
        const bool is_audio = packet->stream_index == s.audio_index;
        const bool is_key = (packet->flags & AV_PKT_FLAG_KEY) != 0;

        // Segment clock: video packets, or every packet when there is no video.
        // Standards mode counts only the clock stream's own packets.
        bool drives_clock = false;
        double clock_end = 0.0;
        const int64_t clock_ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (is_video || (s.video_index < 0 && (!standard || is_audio))) {
            const AVStream* clock = input->streams[is_video ? s.video_index : s.audio_index];
            drives_clock = packet_seconds(packet.get(), clock->time_base, &segment_time);
            if (drives_clock) {
                clock_end = segment_time + packet_length(packet.get(), clock);
                if (!clock_started) {
                    clock_started = true;
                    // Standards mode measures from the input's first timestamp.
                    if (standard) {
                        prev_segment_time = segment_time;
                        segment_start_ts = clock_ts;
                        segment_end = clock_end;
                    }
                }
                progress.at(segment_time);
                if (s.realtime && !pacer.wait_for(segment_time)) {
                    av_packet_unref(packet.get());
                    break;
                }
            }
        }
        if (is_video || is_audio) {
            const AVStream* st = input->streams[packet->stream_index];
            double seconds;
            if (packet_seconds(packet.get(), st->time_base, &seconds))
                reached = std::fmax(reached, seconds + packet_length(packet.get(), st));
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
        if (drives_clock && !standard)
            actual_segments_durations[size_t(last_segment)] = running_duration(difference);

        bool cut_here;
        if (!standard) {
            cut_here = difference >= double(int32_t(s.segment_duration));
        } else {
            // Only a key frame can open a segment that plays on its own. Whole clock
            // ticks are compared: seconds in floating point can miss a cut by a hair.
            cut_here = drives_clock && (s.video_index < 0 || is_key) &&
                       av_compare_ts(clock_ts - segment_start_ts, clock_base, s.segment_duration, AVRational{1, 1}) >= 0;
            if (drives_clock && !cut_here && !long_segment_warned && difference > 1.5 * s.segment_duration) {
                long_segment_warned = true;
                std::fprintf(stderr,
                             "Warning: segment %u runs past %.1f s, 1.5 times the %u s target: no key frame to cut at\n",
                             s.output_index - 1, difference, s.segment_duration);
            }
        }
        if (cut_here) {
            if (segment_has_packets && flush_current()) {
                if (!cut()) {
                    av_packet_unref(packet.get());
                    break;
                }
                segment_has_packets = false;
            } else {
                // Nothing to end yet (the input starts late, or the muxer wrote none of
                // the packets): the segment begins here in the same file instead of
                // leaving an empty file listed with the whole gap.
                prev_segment_time = segment_time;
            }
            segment_start_ts = clock_ts;
            // The packet opens the segment: list it with at least 1 s, never 0.
            actual_segments_durations[size_t(last_segment)] = running_duration(0.0);
            segment_end = clock_end;
            segment_video_seen = false;
            segment_starts_on_key = true;
            long_segment_warned = false;
        }
        if (drives_clock)
            segment_end = std::fmax(segment_end, clock_end);

        if (!is_video && !is_audio) {
            av_packet_unref(packet.get());
            continue;
        }
        if (is_video && !segment_video_seen) {
            segment_video_seen = true;
            segment_starts_on_key = is_key;
        }
        const int ret = av_interleaved_write_frame(output, packet.get());
        av_packet_unref(packet.get());
        if (ret < 0) {
            std::printf("Warning: Could not write frame of stream\n");
            // A packet the muxer refuses is skipped; a file that takes no more writes ends the job.
            if (output->pb && output->pb->error < 0) {
                note_segment_failure("write", output->pb->error);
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

    // An input that ends well before the length its header gives was cut off.
    const double tolerance = std::fmax(1.0, 0.02 * s.input_duration);
    const bool cut_off = !read_error && !output_failed && !segmenter_stop_requested() && s.input_duration > 0 &&
                         reached - start < s.input_duration - tolerance;
    if (read_error || cut_off) {
        s.failure_text =
            format_text("reading the input failed at %.1f s of %s: %s", std::fmax(reached - start, 0.0),
                        s.input_duration > 0 ? format_text("%.1f s", s.input_duration).c_str() : "an unknown length",
                        read_error ? av_error_text(read_error).c_str() : "the input ends before its stated length");
        std::printf("%s\n", s.failure_text.c_str());
    }

    // The segment in hand is listed only when the job ends well and its file was written whole.
    const bool current_open = output->pb != nullptr;
    const bool ends_well = !read_error && !cut_off && !output_failed;
    const bool current_written = ends_well && current_open && segment_has_packets && flush_current();
    const bool closed = close_output() == 1;
    if (closed)
        note_partial_file("");
    if (!ends_well || !closed) {
        if (current_open)
            drop_current_segment();
        return read_error || cut_off ? SEGMENTER_INPUT_FAILED : SEGMENTER_OUTPUT_FAILED;
    }
    // A file without a written packet is no segment: it is not listed, and a job
    // that wrote none at all had no usable input.
    if (!current_written) {
        drop_current_segment();
        if (last_segment == 0) {
            s.failure_text = "no packet of the input could be written";
            std::printf("No packet of the input could be written\n");
            return SEGMENTER_UNSUPPORTED_INPUT;
        }
        if (write_index(true) != 0)
            return SEGMENTER_OUTPUT_FAILED;
        progress.done();
        return SEGMENTER_DONE;
    }
    if (standard)
        finish_segment(std::fmax(segment_end - prev_segment_time, 0.0));
    stored(s.output_filename);
    if (!list_finished_segment(true))
        return SEGMENTER_OUTPUT_FAILED;
    progress.done();
    return SEGMENTER_DONE;
}
