// The job: packets flow from the source through the cut policy into the segment
// writer; each finished segment is stored, listed in the playlist, and the playlist
// stored after it; a segment that leaves the window is removed from the store.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codecs.h"
#include "cut_policy.h"
#include "dash_output.h"
#include "iframes.h"
#include "index_writer.h"
#include "init_segment.h"
#include "input.h"
#include "low_latency_parts.h"
#include "job_tracks.h"
#include "live_feed.h"
#include "packet_source.h"
#include "playlist.h"
#include "segment_file.h"
#include "segment_writer.h"
#include "store.h"
#include "text.h"
#include "track_driver.h"
#include "track_output.h"
#include "url.h"

namespace {

// The key frames of the MPEG-TS segment in hand, found in its bytes as the muxer
// writes them, while they are still in the cache: nothing is read back.
class KeyFrameTap final : public SegmentTap {
public:
    void written(const uint8_t* data, size_t size, int64_t offset) override
    {
        if (end_ >= 0 && offset + int64_t(size) > end_)
            size = offset < end_ ? size_t(end_ - offset) : 0;
        if (carried_ > 0) {
            const size_t n = std::min(size, sizeof carry_ - carried_);
            std::memcpy(carry_ + carried_, data, n);
            carried_ += n;
            data += n;
            size -= n;
            offset += int64_t(n);
            if (carried_ < sizeof carry_)
                return;
            scanner_.packet(carry_, carry_offset_);
            carried_ = 0;
        }
        for (; size >= sizeof carry_; data += sizeof carry_, size -= sizeof carry_, offset += int64_t(sizeof carry_))
            scanner_.packet(data, offset);
        if (size > 0) {
            std::memcpy(carry_, data, size);
            carried_ = size;
            carry_offset_ = offset;
        }
    }
    // Bytes from `end` on belong to no segment (the single file's trailer).
    void stop_at(int64_t end) { end_ = end; }
    // The key frames of the bytes so far, which make the segment in hand; the next
    // segment starts afresh.
    std::vector<KeyFrameRange> take()
    {
        carried_ = 0;
        return scanner_.finish();
    }

private:
    TsKeyFrameScanner scanner_;
    uint8_t carry_[188];
    size_t carried_ = 0;
    int64_t carry_offset_ = 0;
    int64_t end_ = -1;
};

// True when the path is empty or names the file system root: a job never writes there.
bool unusable_output_directory(const std::string& dir)
{
    return dir.find_first_not_of('/') == std::string::npos;
}

// The copy job's one variant: the input's video and audio, cut by the job's policy
// into segments it lists as soon as each is whole (its renditions, which follow its
// cuts, listed first), with the playlists that name it.
class CopiedVariant final : public TrackFeed {
public:
    CopiedVariant(Job& job, LocalStore& store, Presentation& presentation, JobTracks& tracks)
        : s(job), store(store), presentation(presentation), tracks(tracks), standard(job.standard),
          fmp4(standard && job.fmp4), single_file(standard && job.single_file),
          single_name(job.index_name + (fmp4 ? ".mp4" : ".ts")), init_name(job.index_name + "-init.mp4"),
          iframes(standard && job.video_index >= 0 && !tracks.encrypting()),
          iframe_name(job.index_name + "-iframes.m3u8"), main(presentation.variants.emplace_back()),
          track(main.track), window(track.media), iframe_window(track.iframes),
          out(store, track, InitSegmentFile(single_file ? single_name : init_name, single_file))
    {
        track.playlist_name = s.index_filename;
        track.cut = standard ? CutRule::KeyFrame : CutRule::Clock;
        track.format = fmp4 ? SegmentFormat::Fmp4 : SegmentFormat::MpegTs;
        track.style = standard ? PlaylistStyle::Standard : PlaylistStyle::Classic;
        track.single_file = single_file;
        track.media = PlaylistWindow(s.max_segments, s.segment_duration, standard);
        track.has_iframes = iframes;
        track.iframe_playlist_name = iframe_name;
        track.iframes = IFrameWindow(s.max_segments != 0);
        if (standard)
            presentation.multivariant_name = multivariant_name;
    }

    // Opens the first segment; 0 or the job's result.
    int start()
    {
        std::string init_file;
        if (fmp4 && !single_file) {
            if (const int error = store.prepare_segment(init_name, &init_file)) {
                s.output_filename = store.path(init_name);
                s.failure_text = segment_failure_text("create", s.output_filename, AVERROR(error));
                std::printf("Could not open '%s'\n", s.output_filename.c_str());
                return SEGMENTER_OUTPUT_FAILED;
            }
        }
        // The writers carry the input's streams and report into the job.
        const CopiedInput copied{s.input_ctx.get(), s.video_index,        s.audio_index,
                                 s.output_ts_offset, &s.output_filename, &s.failure_text,
                                 iframes && !fmp4 ? &key_frame_tap : nullptr};
        if (track.format == SegmentFormat::Fmp4)
            out.set_writer(std::make_unique<Fmp4SegmentWriter>(init_file, single_file, WriterStreams{}, copied));
        else
            out.set_writer(std::make_unique<MpegTsSegmentWriter>(copied, single_file, iframes && s.audio_index >= 0));
        writer = &out.writer();
        fmp4_writer = fmp4 ? static_cast<Fmp4SegmentWriter*>(writer) : nullptr;
        // Low-Latency HLS: the segment in hand is also cut into parts, each a file of its own.
        if (fmp4 && !single_file && s.part_duration > 0) {
            parts = std::make_unique<LowLatencyParts>(s, store);
            report_index = tracks.reports().join(s.url_prefix + url_escape(s.index_filename), parts.get());
        }
        std::string file;
        if (!name_next_segment(&file)) {
            out.drop_init();
            return SEGMENTER_OUTPUT_FAILED;
        }
        if (!out.open_file(file)) {
            writer->finish();
            out.drop_init();
            if (single_file)
                store.remove(out.current());
            return writer->header_refused() ? SEGMENTER_UNSUPPORTED_INPUT : SEGMENTER_OUTPUT_FAILED;
        }
        return 0;
    }

    // The packets come from `source` (a live one through `live`): the cut policy is
    // set up for its clock, and the playlists are written before anything is cut.
    // False ends the job.
    bool begin(PacketSource& packets, LiveFeed* live_feed)
    {
        source = &packets;
        live = live_feed;
        policy = track.cut != CutRule::KeyFrame ? make_clock_cut_policy(s.segment_duration)
                 : live ? make_live_cut_policy(s.segment_duration, source->has_video(), source->clock_time_base())
                        : make_key_frame_cut_policy(s.segment_duration, source->has_video(), source->clock_time_base());
        streams = summarize_streams(s.video_index >= 0 ? s.input_ctx->streams[s.video_index] : nullptr,
                                    s.audio_index >= 0 ? s.input_ctx->streams[s.audio_index] : nullptr);
        const AVFormatContext* input = s.input_ctx.get();
        stated_bit_rate = input->bit_rate > 0 ? uint64_t(input->bit_rate) : 0;
        // --dash: the same segments in a DASH manifest, written after the playlists.
        if (s.dash && fmp4 && !single_file) {
            dash = std::make_unique<DashOutput>(store, DashOutput::Settings::of_job(s.index_name, s.url_prefix,
                                                                                    s.realtime || s.live_input,
                                                                                    s.segment_duration, s.max_segments,
                                                                                    s.dash_utc_url));
            // A job with renditions puts its fragments 1.4 s and its offset further on.
            dash->start_at(source->start() + (s.output_ts_offset ? (s.output_ts_offset + 1400000) / 1e6 : 0.0));
        }
        // Nothing is cut while the playlist cannot be written. The multivariant playlist
        // names the renditions' playlists once they are on disk.
        if (write_index() != 0 || !source->ready() || !tracks.begin_segments(s.output_index - 1) ||
            (tracks.has_renditions() && write_multivariant() != 0)) {
            writer->finish();
            tracks.finish(s.output_index - 1, {}, source->reached(), false);
            drop_current_segment();
            if (!source->ready())
                s.failure_text = "out of memory";
            return false;
        }
        if (parts)
            parts->begin_segment(s.output_index - 1);
        return true;
    }

    // A packet of the input, the classic clock's other streams included; false ends the
    // job (a failure, or the writer asked for the end).
    bool feed(const SourcePacket& p) override
    {
        if (p.discontinuity) {
            if (segment_has_packets)
                break_pending = true;
            else
                current_discontinuous = true;
        }
        const bool restart = std::exchange(live_restart, false);
        if (policy->wants_cut(p, s.output_index - 1) || restart) {
            if (segment_has_packets && flushed()) {
                if (parts && !end_part(LowLatencyParts::time_of(p), true))
                    return false;
                if (!cut(p.clock, policy->timing()))
                    return false;
                segment_has_packets = false;
            }
            // Nothing to end yet (the input starts late, or the muxer wrote none of the
            // packets): the segment begins here, in the same file, instead of leaving an
            // empty file listed with the whole gap. A break seen meanwhile is its own.
            current_discontinuous = current_discontinuous || break_pending;
            break_pending = false;
            policy->start_segment(p);
        }
        policy->add(p);
        if (parts) {
            if (segment_has_packets && parts->wants_part(p) && flushed() &&
                !end_part(LowLatencyParts::time_of(p), false))
                return false;
            parts->add(p);
        }
        // Another stream may move the classic clock, but is not carried in the main variant.
        if (p.kind == MediaKind::Other)
            return true;
        const SegmentWriter::Written written = writer->write(p);
        if (written == SegmentWriter::Written::Failed) {
            output_failed = true;
            return false;
        }
        if (written == SegmentWriter::Written::Skipped)
            return true;
        // With --realtime the packet has just been paced out, a live one has just come in:
        // the segment's date-time.
        if (standard && (s.realtime || live) && current_date_ms < 0) {
            const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            current_date_ms = date_origin_ms + std::llround((p.clock - date_origin_clock) * 1000);
            if (date_origin_ms < 0 || current_discontinuous || std::llabs(current_date_ms - wall) > 1000) {
                date_origin_ms = current_date_ms = wall;
                date_origin_clock = p.clock;
            }
            tracks.date_segment(s.output_index - 1, current_date_ms);
        }
        segment_has_packets = true;
        return written != SegmentWriter::Written::EndRequested;
    }

    // Live: the publisher left. What it sent is listed and the playlist stays open; the
    // next publisher's first packet opens a segment. False ends the job.
    bool pause()
    {
        if (segment_has_packets && flushed()) {
            if (parts && !end_part(parts->segment_start() + policy->final_timing().seconds, true))
                return false;
            if (!cut(source->reached(), policy->final_timing(), true))
                return false;
            segment_has_packets = false;
        }
        live_restart = true;
        return true;
    }

    // The input has ended, well when `ends_well`: the segment in hand is listed when its
    // file was written whole, else dropped. The job's result.
    int end(bool ends_well, int failed_result, ProgressReporter& progress)
    {
        // The segment in hand is listed only when the job ends well and its file was written whole.
        const bool current_open = writer->file_open();
        const bool current_written = ends_well && current_open && segment_has_packets && flushed();
        if (single_file && current_written) {
            final_end = writer->file_bytes();
            key_frame_tap.stop_at(final_end);
        }
        if (parts) {
            if (current_written && !end_part(parts->segment_start() + policy->final_timing().seconds, true))
                ends_well = false;
            parts->end();
        }
        const bool closed = writer->finish();
        if (closed)
            note_partial_file("");
        const uint32_t last = s.output_index - 1;
        if (!ends_well || !closed) {
            tracks.finish(last, {}, source->reached(), false);
            if (current_open)
                drop_current_segment();
            return failed_result;
        }
        // A file without a written packet is no segment: it is not listed, and a job
        // that wrote none at all had no usable input.
        if (!current_written) {
            const bool tracks_ended = tracks.finish(last, {}, source->reached(), false);
            drop_current_segment();
            if (!window.any_listed()) {
                s.failure_text = "no packet of the input could be written";
                std::printf("No packet of the input could be written\n");
                return SEGMENTER_UNSUPPORTED_INPUT;
            }
            window.end();
            if (write_index() != 0 || !tracks_ended)
                return SEGMENTER_OUTPUT_FAILED;
            note_window();
            progress.done();
            return SEGMENTER_DONE;
        }
        if (!tracks.finish(last, policy->final_timing(), source->reached(), true) ||
            !list_current_segment(policy->final_timing(), true))
            return SEGMENTER_OUTPUT_FAILED;
        note_window();
        progress.done();
        return SEGMENTER_DONE;
    }

    bool failed() const { return output_failed; }
    // Every track has listed a segment more: the DASH manifest, which names only what
    // every track has whole, is written again when it gains one. False ends the job.
    bool every_track_listed()
    {
        if (!dash || !dash->listed(presentation) || write_dash() == 0)
            return true;
        output_failed = true;
        return false;
    }

    // Each segment is listed as soon as it is whole; end() lists the last.
    bool finish() override { return true; }
    uint32_t finished() const override { return window.any_listed() ? window.playlist().entries.back().number : 0; }
    bool list_until(uint32_t, bool) override { return true; }
    void remove_due() override { store.remove_due(); }
    void abandon() override
    {
        if (!writer)
            return;
        const bool current_open = writer->file_open();
        writer->finish();
        tracks.finish(s.output_index - 1, {}, source ? source->reached() : 0.0, false);
        if (current_open)
            drop_current_segment();
    }
    const std::string& failure() const override { return s.failure_text; }

private:
    // Flushes the segment in hand; true when that gave it bytes.
    bool flushed()
    {
        const bool some = writer->flush();
        return single_file && !fmp4 ? writer->file_bytes() > range_start : some;
    }
    int64_t file_end() { return final_end >= 0 ? final_end : writer->file_bytes(); }

    // Names the next segment; its bytes go to a dot-file until it is whole.
    bool name_next_segment(std::string* file)
    {
        if (single_file) {
            ++s.output_index;
            if (!out.current().empty())
                return true;
            out.name_segment(single_name);
            s.output_filename = store.path(single_name);
            *file = s.output_filename;
            return true;
        }
        out.name_segment(segment_name(s, s.output_index++));
        if (!tracks.key_segment(s.output_index - 1))
            return false;
        s.output_filename = store.path(out.current());
        if (const int error = out.prepare_segment(file)) {
            s.failure_text = segment_failure_text("create", s.output_filename, AVERROR(error));
            std::printf("Could not open '%s'\n", s.output_filename.c_str());
            return false;
        }
        return true;
    }

    // Standards mode also states the variant for players that choose by it; it goes
    // first, so a failure leaves the media playlist as it was.
    int write_multivariant()
    {
        // Until a segment is measured, the bit rate the input states stands in, so that a
        // player given the multivariant URL can start at once.
        if (!standard || !tracks.multivariant_ready() || (!window.any_listed() && !stated_bit_rate))
            return 0;
        presentation.independent_segments = window.playlist().independent_segments;
        VariantStream& v = main.stream;
        v = VariantStream();
        v.uri = s.url_prefix + url_escape(s.index_filename);
        v.bandwidth = window.any_listed() ? window.peak_bandwidth() : stated_bit_rate;
        v.average_bandwidth = window.any_listed() ? window.average_bandwidth() : stated_bit_rate;
        v.codecs = streams.codecs;
        v.has_video = streams.has_video;
        v.width = streams.width;
        v.height = streams.height;
        v.frame_rate = streams.frame_rate;
        v.video_range = streams.video_range;
        if (iframe_window.any_listed()) {
            const AVCodecParameters* video = s.input_ctx->streams[s.video_index]->codecpar;
            IFrameStream& i = main.iframe_stream;
            i.uri = s.url_prefix + url_escape(iframe_name);
            i.bandwidth = iframe_window.peak_bandwidth();
            i.average_bandwidth = iframe_window.average_bandwidth();
            i.codecs = rfc6381_codec(video);
            i.width = streams.width;
            i.height = streams.height;
            i.video_range = streams.video_range;
        }
        tracks.describe(presentation);
        return store_playlist_text(s, store, multivariant_name, multivariant_playlist_text(presentation), false);
    }
    int write_dash()
    {
        if (!dash)
            return 0;
        dash->listed(presentation);
        DashAdaptationSet set;
        set.id = 1;
        // Without renditions of its own (no video) the audio shares the main files.
        const AVStream* audio = s.audio_index >= 0 ? s.input_ctx->streams[s.audio_index] : nullptr;
        set.content_type = streams.has_video ? (audio ? "" : "video") : "audio";
        set.mime_type = streams.has_video ? "video/mp4" : "audio/mp4";
        set.initialization = dash_template_literal(url_escape(init_name));
        set.media = dash_template_literal(url_escape(s.index_name)) + "-$Number$.m4s";
        if (audio)
            set.channels = audio->codecpar->ch_layout.nb_channels;
        DashRepresentation r;
        r.id = "1";
        r.bandwidth = window.peak_bandwidth();
        r.codecs = streams.codecs;
        r.width = streams.width;
        r.height = streams.height;
        r.frame_rate = dash_frame_rate(streams.frame_rate);
        if (audio)
            r.audio_sampling_rate = audio->codecpar->sample_rate;
        set.representations.push_back(std::move(r));
        std::vector<DashAdaptationSet> sets{std::move(set)};
        add_dash_track_sets(tracks, sets);
        return dash->write(sets, window.playlist().end_list, &s.failure_text);
    }
    // Before the playlists that name it, so that none names it before it exists.
    int write_iframes()
    {
        std::string text;
        if (!out.iframe_text(&text))
            return 0;
        return store_playlist_text(s, store, iframe_name, text, window.playlist().end_list);
    }
    bool media_text(std::string* text)
    {
        if (!parts)
            return index_text(s, track, text);
        parts->set_reports(tracks.reports().others(report_index));
        *text = low_latency_playlist_text(window.playlist(), parts->tags());
        return true;
    }
    int write_index()
    {
        std::string text;
        if (write_iframes() != 0 || write_multivariant() != 0 || !media_text(&text) ||
            store_index_text(s, store, text, window.playlist().end_list) != 0)
            return -1;
        return write_dash();
    }
    // The key frames of the segment just listed, read back from its file.
    void list_key_frames(const Segment& listed)
    {
        if (!fmp4) {
            out.list_found_key_frames(key_frame_tap.take());
            return;
        }
        const std::string path = store.path(out.current());
        if (single_file)
            out.list_key_frames({path, listed.byte_offset, listed.byte_length},
                                {path, 0, fmp4_writer ? fmp4_writer->init_bytes() : -1});
        else
            out.list_key_frames({path, 0, -1}, {store.path(init_name), 0, -1});
    }
    // The segment in hand is not listed: it must not stay on disk (a single file
    // keeps the ranges listed before it).
    void drop_current_segment()
    {
        out.drop_current();
        note_partial_file("");
    }
    // The init segment goes under its name once written, before any list names it.
    bool store_init()
    {
        if (!fmp4_writer || out.init().stored())
            return true;
        if (const int error = out.settle_init(fmp4_writer->init_written(), fmp4_writer->init_bytes(),
                                              file_uri(s, out.init().name()))) {
            s.failure_text =
                format_text("could not rename '%s': %s", store.path(out.init().name()).c_str(), std::strerror(error));
            std::printf("%s\n", s.failure_text.c_str());
            drop_current_segment();
            output_failed = true;
            return false;
        }
        if (single_file && out.init().stored())
            range_start = fmp4_writer->init_bytes();
        return true;
    }
    // The part in hand of the flushed segment ends at input time `end`: its file is
    // stored, and unless the segment ends with it the playlist lists it at once.
    bool end_part(double end, bool segment_ends)
    {
        if (!store_init())
            return false;
        if (const int error = parts->end_part(store.path(partial_segment_name(out.current())), writer->file_bytes(), end)) {
            s.failure_text = format_text("could not write a part of '%s': %s", s.output_filename.c_str(),
                                         std::strerror(error));
            std::printf("%s\n", s.failure_text.c_str());
            output_failed = true;
            return false;
        }
        if (segment_ends)
            return true;
        std::string text;
        if (!media_text(&text) || store_index_text(s, store, text, false) != 0) {
            output_failed = true;
            return false;
        }
        return true;
    }
    // Lists the segment in hand, which is whole, and lets the window move on; false
    // when the playlist could not be written, which ends the job.
    bool list_current_segment(const SegmentTiming& timing, bool end_list)
    {
        // iOS refuses an entry of no duration: such a segment is not listed.
        if (standard && timing.seconds < 0.0005) {
            if (!single_file)
                store.discard(out.current());
            else
                range_start = file_end();
            key_frame_tap.take(); // not listed
            note_partial_file("");
            if (end_list) {
                window.end();
                if (write_index() != 0) {
                    output_failed = true;
                    return false;
                }
            }
            return true;
        }
        if (!store_init())
            return false;
        const uint32_t number = s.output_index - 1;
        Segment entry;
        if (const int error =
                out.whole(number, single_file ? file_uri(s, single_name) : segment_uri(s, number), &entry)) {
            s.failure_text = format_text("could not rename '%s' to '%s': %s",
                                         store.path(partial_segment_name(out.current())).c_str(), s.output_filename.c_str(),
                                         std::strerror(error));
            std::printf("%s\n", s.failure_text.c_str());
            drop_current_segment();
            output_failed = true;
            return false;
        }
        note_partial_file("");
        entry.whole_seconds = timing.whole_seconds;
        entry.seconds = timing.seconds;
        entry.key = tracks.key(entry.number);
        if (single_file) {
            const int64_t end = file_end();
            entry.byte_offset = range_start;
            entry.byte_length = end - range_start;
            entry.bytes = uint64_t(entry.byte_length); // the range, not the whole file
            range_start = end;
        }
        entry.discontinuity = current_discontinuous && window.any_listed();
        entry.date_time_ms = current_date_ms;
        if (live && !window.any_listed())
            window.hold_target(policy->fixed_target());
        // Listed at once: the copy job's one variant waits for no other track.
        out.hold(std::move(entry), timing.starts_on_key);
        Segment left;
        out.list_held(number, [&](const Segment& gone) { left = gone; });
        if (end_list)
            window.end();
        if (parts)
            parts->segment_listed(window.playlist());
        if (iframes)
            list_key_frames(window.playlist().entries.back());
        if (write_index() != 0) {
            // Nothing the playlist on disk lists is deleted from here on.
            drop_current_segment();
            output_failed = true;
            return false;
        }
        // A single file keeps every range: the window only trims the playlist.
        if (left.number == 0 || single_file)
            return true;
        const double grace = out.retire(segment_name(s, left.number), left, s.deferred_removal);
        tracks.main_left(left.number, grace);
        return true;
    }
    // Ends the flushed segment in hand at input time `end` and starts the next; false ends the job.
    bool cut(double end, const SegmentTiming& timing, bool paused = false)
    {
        if (!writer->end_segment()) {
            drop_current_segment();
            output_failed = true;
            return false;
        }
        // The renditions' segments are listed first, so none is missing once the main one is.
        if (!tracks.end_segments(s.output_index - 1, timing, end, false) || (paused && !tracks.close_pending())) {
            output_failed = true;
            return false;
        }
        if (!list_current_segment(timing, false))
            return false;
        current_discontinuous = break_pending;
        break_pending = false;
        current_date_ms = -1;
        std::string next_file;
        if (!name_next_segment(&next_file) || !out.open_file(next_file) ||
            !tracks.begin_segments(s.output_index - 1)) {
            output_failed = true;
            return false;
        }
        if (parts)
            parts->begin_segment(s.output_index - 1);
        return true;
    }
    void note_window()
    {
        const MediaPlaylist& listed = window.playlist();
        s.segments_listed = uint32_t(listed.entries.size());
        s.segments_dropped = listed.entries.empty() ? 0 : listed.entries.front().number - 1;
    }

    Job& s;
    LocalStore& store;
    Presentation& presentation;
    JobTracks& tracks; // keys, renditions, and what the multivariant playlist says of them
    const bool standard;
    const bool fmp4;
    // One media file: written in place under its name, each segment a byte range of it.
    const bool single_file;
    const std::string single_name;
    const std::string init_name;
    // Standards mode with video: an I-frame playlist beside the media playlist. Not for
    // encrypted segments: a byte range of an AES-128 segment cannot be decrypted alone.
    const bool iframes;
    const std::string iframe_name;
    Variant& main;
    Track& track;
    PlaylistWindow& window;
    IFrameWindow& iframe_window;
    // The variant's writer and segments, from the store's dot-files to its windows.
    TrackOutput out;
    KeyFrameTap key_frame_tap;
    SegmentWriter* writer = nullptr; // out's
    Fmp4SegmentWriter* fmp4_writer = nullptr;
    std::unique_ptr<LowLatencyParts> parts;
    size_t report_index = 0; // of the variant among the job's low-latency playlists
    PacketSource* source = nullptr;
    LiveFeed* live = nullptr; // a live input's
    std::unique_ptr<CutPolicy> policy;
    StreamSummary streams;
    uint64_t stated_bit_rate = 0;
    std::unique_ptr<DashOutput> dash;
    int64_t range_start = 0; // single file: where the segment in hand begins
    int64_t final_end = -1;  // single file: its length once the writer has closed it
    bool output_failed = false;
    bool segment_has_packets = false;
    // Live: the next packet comes from a new publisher, and opens a segment.
    bool live_restart = false;
    // The segment in hand follows a break in the input; a break seen while it holds
    // packets goes to the next one. Its wall-clock start with --realtime.
    bool current_discontinuous = false;
    bool break_pending = false;
    int64_t current_date_ms = -1;
    // Dates follow the media from a wall-clock reading (players place segments by them:
    // consecutive dates must differ by the durations listed); a break in the input, or a
    // second's drift from the wall clock, reads the clock again.
    int64_t date_origin_ms = -1;
    double date_origin_clock = 0.0;
};

} // namespace

int probe_job_input(Job& s, const char* filename, InputContextPtr& input_ctx)
{
    ProbedInput probed;
    probed.video_index = s.video_index;
    probed.audio_index = s.audio_index;
    probed.duration = s.input_duration;
    probed.last_error = s.last_error;
    probed.error_text = s.error_text;
    const int result = probe_source(filename, {s.standard, s.standard && s.fmp4}, input_ctx, probed);
    s.video_index = probed.video_index;
    s.audio_index = probed.audio_index;
    if (probed.h264_filter)
        s.h264_filter = std::move(probed.h264_filter);
    s.input_duration = probed.duration;
    s.last_error = probed.last_error;
    s.error_text = probed.error_text;
    if (!probed.failure.empty())
        s.failure_text = probed.failure;
    return result;
}

int run_copy_job(Job& s, const std::string& src, const std::string& dst, const std::string& file)
{
    if (s.has_base_url)
        s.url_prefix = s.base_url;
    else
        s.url_prefix = format_text("http://%s:%d/%s/", url_host(s.server_address).c_str(), s.server_port,
                                   url_escape(file).c_str());

    // Each job starts afresh, so one process can run jobs one after another.
    s.video_index = -1;
    s.audio_index = -1;
    s.h264_filter.reset();
    s.output_index = 1;
    s.failure_text.clear();
    s.position = 0.0;
    s.input_duration = 0.0;
    s.output_ts_offset = 0;
    s.multivariant_filename.clear();
    // Fragmented MP4 names follow what HLS tools write: "<index>-<n>.m4s".
    const bool fmp4 = s.standard && s.fmp4;
    s.segment_basename = fmp4 ? s.index_name : s.index_name + ".ts";
    s.segment_suffix = fmp4 ? ".m4s" : ".ts";

    // A line break in the address would write playlist lines of its own.
    if (has_control_character(s.server_address) || has_control_character(s.url_prefix)) {
        s.failure_text = "the server address or base URL holds control characters";
        std::printf("Server address or base URL with control characters refused\n");
        return SEGMENTER_OUTPUT_FAILED;
    }
    if (unusable_output_directory(dst)) {
        s.failure_text = format_text("no usable output directory given ('%s')", dst.c_str());
        std::printf("No usable output directory given ('%s')\n", dst.c_str());
        return SEGMENTER_OUTPUT_FAILED;
    }
    DirectoryLock lock;
    if (const int error = lock.acquire(dst)) {
        s.failure_text = error == EWOULDBLOCK
                             ? format_text("another job is writing into '%s'", dst.c_str())
                             : format_text("cannot use the output directory '%s': %s", dst.c_str(), std::strerror(error));
        std::printf("%s\n", s.failure_text.c_str());
        return SEGMENTER_OUTPUT_FAILED;
    }

    // No library registration or network set-up: inputs are opened as local files only.
    // A live input waits here for its first publisher, whose streams make the channel's.
    std::unique_ptr<LiveInput> live;
    int result;
    if (s.live.url.empty()) {
        result = probe_job_input(s, src.c_str(), s.input_ctx);
    } else {
        ProbedInput probed;
        LiveSettings settings = s.live;
        settings.fmp4 = fmp4;
        live = std::make_unique<LiveInput>(std::move(settings), segmenter_stop_requested);
        result = live->open(s.input_ctx, &probed.video_index, &probed.audio_index, &probed.failure);
        s.live_input = live.get();
        s.video_index = probed.video_index;
        s.audio_index = probed.audio_index;
        if (!probed.failure.empty())
            s.failure_text = probed.failure;
    }
    if (result == 0) {
        remove_stale_segments(dst, s.segment_basename, s.segment_suffix);
        remove_stale_tracks(dst, s.index_filename.substr(0, s.index_filename.size() - 5));
        if (fmp4)
            remove_stale_parts(dst, s.segment_basename);
        result = cut_job(s, dst.c_str());
    }
    s.input_ctx.reset();
    s.h264_filter.reset();
    s.live_input = nullptr;
    note_partial_file("");
    std::fflush(stdout);
    return result;
}

int cut_job(Job& s, const char* output_directory)
{
    LocalStore store(output_directory, s.store_listener);
    // Segments waiting out their grace go when the job ends, however it ends, unless a
    // server goes on serving the folder: then each goes when its grace is over.
    RemovePendingAtEnd remove_pending_at_end(store, s.leftover_removals);
    // One copied variant, and (standards mode) the renditions beside it.
    Presentation presentation;
    // Keys, renditions and the multivariant playlist (standards mode).
    JobTracks tracks(s, store, presentation);
    // No later file, nor a later job, inherits this job's key.
    struct EncryptionOff {
        ~EncryptionOff() { set_segment_encryption(nullptr, nullptr); }
    } encryption_off;
    // The audio stream read, whether the main variant or a rendition carries it.
    const int audio_read = s.audio_index;
    if (!tracks.open(s.input_ctx.get()))
        return SEGMENTER_OUTPUT_FAILED;
    CopiedVariant variant(s, store, presentation, tracks);
    if (const int failed = variant.start())
        return failed;

    AVFormatContext* const input = s.input_ctx.get();
    ProgressReporter progress(input, s.progress, s.progress_user, &s.position);
    PacketSource::Options options;
    options.realtime = s.realtime;
    options.clock_stream_only = s.standard;
    options.mend_breaks = s.standard;
    std::optional<LiveFeed> live;
    if (s.live_input) {
        live.emplace(*s.live_input, input, s.video_index, audio_read);
        options.read = [&live](AVPacket* pkt) { return live->read(pkt); };
        options.mend_breaks = false;
    }
    PacketSource source(input, s.video_index, s.audio_index, s.h264_filter.get(), options, progress);
    if (!variant.begin(source, live ? &*live : nullptr))
        return SEGMENTER_OUTPUT_FAILED;

    // The variant and its renditions list each segment as soon as it is whole (the
    // renditions first, at the variant's cut): nothing waits on another track.
    std::vector<TrackFeed*> feeds = tracks.feeds();
    feeds.push_back(&variant);
    // Its second argument is told each time the segment number that every track has
    // whole (driver.listed()) moves on while packets come: the live manifest names a
    // segment only then. The last segments are listed by the variant's end().
    TrackDriver driver(std::move(feeds), [&](std::string*) { return variant.every_track_listed(); });
    // The renditions' cuts follow the variant's, which sees every packet first.
    const TrackFeed* const stopped = driver.pull(
        variant,
        [&](SourcePacket& p) {
            if (!source.next(p))
                return false;
            if (live)
                p.discontinuity = live->take_break();
            return true;
        },
        [&](const SourcePacket& p) { return p.kind == MediaKind::Other ? tracks.carrier(p) : nullptr; },
        // Live: when the publisher leaves, what it sent is listed and the playlist stays
        // open; the next publisher's first packet opens a segment.
        [&] {
            return live && !segmenter_stop_requested() && variant.pause() &&
                   live->wait_for_publisher([&] { store.remove_due(); });
        });
    // A rendition that failed ends the job as the variant's own failure does.
    const bool output_failed = variant.failed() || (stopped && stopped != &variant);

    // An input that ends well before the length its header gives was cut off.
    const int read_error = source.read_error();
    // The stated length may be that of a stream not carried (subtitles ending after the
    // video): what every stream reached counts.
    const double reached = source.reached() - source.start();
    const double read_to = std::fmax(reached, source.read_to() - source.start());
    const double tolerance = std::fmax(1.0, 0.02 * s.input_duration);
    const bool cut_off = !read_error && !output_failed && !segmenter_stop_requested() && s.input_duration > 0 &&
                         read_to < s.input_duration - tolerance;
    if (read_error || cut_off) {
        s.failure_text =
            format_text("reading the input failed at %.1f s of %s: %s", std::fmax(reached, 0.0),
                        s.input_duration > 0 ? format_text("%.1f s", s.input_duration).c_str() : "an unknown length",
                        read_error ? av_error_text(read_error).c_str() : "the input ends before its stated length");
        std::printf("%s\n", s.failure_text.c_str());
    }
    return variant.end(!read_error && !cut_off && !output_failed,
                       read_error || cut_off ? SEGMENTER_INPUT_FAILED : SEGMENTER_OUTPUT_FAILED, progress);
}
