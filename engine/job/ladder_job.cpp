#include "ladder_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "cut_policy.h"
#include "dash_output.h"
#include "iframes.h"
#include "init_segment.h"
#include "job.h"
#include "job_tracks.h"
#include "multivariant.h"
#include "packet_source.h"
#include "playlist.h"
#include "segment_file.h"
#include "segment_writer.h"
#include "store.h"
#include "stream_writer.h"
#include "text.h"
#include "track_driver.h"
#include "track_output.h"
#include "url.h"


namespace {

constexpr const char* playlist_temp_name = ".playlist.m3u8.tmp";

int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A live job's date-times: a segment is dated by the wall clock at which its first frame
// was due to be paced out (when the channel began, plus its place in the input), the
// same in every variant. When the job keeps up that is when it went out; when the
// encoders hold the reading back for a moment, the dates still follow the media.
class LiveClock {
public:
    // From the thread that reads the input, as each packet goes on.
    void paced(double seconds)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_)
            return;
        started_ = true;
        origin_ = seconds;
        wall_origin_ms_ = wall_ms();
    }
    // A segment whose first frame is at `start` seconds in the input.
    int64_t date_of(double start)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_ ? wall_origin_ms_ + std::llround((start - origin_) * 1000) : wall_ms();
    }

private:
    std::mutex mutex_;
    bool started_ = false;
    double origin_ = 0.0;
    int64_t wall_origin_ms_ = 0;
};

// One variant: a video rendition with the audio, or the audio alone.
class VariantOutput final : public TrackFeed {
public:
    VariantOutput(Variant& variant, std::string name, std::string directory, const LadderJobOptions& options,
                  const transcode::Rendition* video, const transcode::Rendition* audio, LiveClock* live_clock)
        : name_(std::move(name)), options_(options), listener_(options.listener, name_),
          store_(std::move(directory), options.listener ? &listener_ : nullptr), variant_(variant),
          track_(variant.track), window_(track_.media), entry_(variant.stream), iframes_(track_.iframes),
          out_(store_, track_, InitSegmentFile(options.index_name + "-init.mp4")),
          streams_{video ? video->par : nullptr, video ? video->time_base : AVRational{1, 1},
                   audio ? audio->par : nullptr, audio ? audio->time_base : AVRational{1, 1}},
          policy_(make_key_frame_cut_policy(options.segment_duration, video != nullptr,
                                            video ? video->time_base : audio->time_base)),
          video_(video), audio_(audio), live_clock_(live_clock)
    {
        variant_.encoded = true;
        track_.playlist_name = options.index_name + ".m3u8";
        track_.folder = name_;
        track_.cut = CutRule::KeyFrame;
        track_.format = options.fmp4 ? SegmentFormat::Fmp4 : SegmentFormat::MpegTs;
        track_.media = PlaylistWindow(options.max_segments, options.segment_duration, true);
        // A variant states what its playlist lists now, the short last segment aside.
        track_.media.measure_listed(options.segment_duration / 2.0);
        track_.has_iframes = video != nullptr;
        track_.iframe_playlist_name = iframe_name();
        track_.iframes = IFrameWindow(options.max_segments != 0);
        entry_.uri = options.url_prefix + url_escape(name_) + "/" + url_escape(options.index_name) + ".m3u8";
        if (!video)
            entry_.codecs = "mp4a.40.2"; // AAC-LC, encoded or copied as such
        if (video) {
            entry_.has_video = true;
            entry_.video_range = "SDR"; // 8-bit x264 output
            entry_.width = video->rung.width;
            entry_.height = video->rung.height;
            entry_.frame_rate = av_q2d(video->frame_rate);
            // For MP4 the parameter sets are the encoder's header, not in the packets.
            if (video->par->extradata_size > 0)
                set_codecs(avc1_codec(video->par->extradata, video->par->extradata_size));
        }
    }
    ~VariantOutput() override { store_.remove_pending(options_.leftovers); }

    // The renditions beside the rungs follow this variant's cuts (the first one's);
    // its writer then puts the media on their timeline (microseconds added). Before start().
    void lead(JobTracks* tracks, int64_t ts_offset)
    {
        tracks_ = tracks;
        ts_offset_ = ts_offset;
    }

    const std::string& failure() const override { return failure_; }
    const VariantStream& entry() const { return entry_; }
    const std::string& name() const { return name_; }
    bool independent() const { return window_.playlist().independent_segments; }
    const MediaPlaylist& playlist() const { return window_.playlist(); }
    // Number of the last segment that is whole (listed or waiting to be).
    uint32_t finished() const override { return finished_; }

    bool start()
    {
        if (::mkdir(store_.directory().c_str(), 0777) != 0 && errno != EEXIST) {
            failure_ = format_text("cannot create '%s': %s", store_.directory().c_str(), std::strerror(errno));
            return false;
        }
        if (track_.format == SegmentFormat::Fmp4) {
            std::string init_file;
            if (const int error = store_.prepare_segment(out_.init().name(), &init_file))
                return fail(format_text("cannot create '%s': %s", store_.path(out_.init().name()).c_str(),
                                        std::strerror(error)));
            auto mp4 = std::make_unique<Fmp4SegmentWriter>(init_file, false, streams_);
            mp4->set_job_timeline(ts_offset_);
            mp4_ = mp4.get();
            out_.set_writer(std::move(mp4));
            if (options_.part_duration > 0)
                parts_ = std::make_unique<TrackParts>(
                    out_, options_.part_duration, options_.index_name, ".m4s", [this](const std::string& f) { return uri(f); },
                    video_ ? MediaKind::Video : MediaKind::Audio, (video_ ? video_ : audio_)->time_base,
                    options_.reports, entry_.uri, [this] { return write_playlist(); },
                    options_.url_prefix.empty() ? "../" : "");
        } else {
            auto ts = ts_offset_ ? std::make_unique<StreamTsWriter>(streams_, ts_offset_)
                                 : std::make_unique<StreamTsWriter>(streams_);
            ts->set_trick_play(video_ && audio_);
            ts->set_sparse_tables(true);
            ts_ = ts.get();
            out_.set_writer(std::move(ts));
        }
        std::string file;
        return open_next(&file) && (out_.open_file(file) || fail(writer_failure())) && write_playlist() &&
               (!tracks_ || tracks_->begin_segments(number_) || tracks_failed());
    }

    // A packet of this variant's video, or of the audio.
    bool feed(const SourcePacket& in) override
    {
        AVPacket* const packet = in.packet;
        const bool video = in.kind == MediaKind::Video;
        SourcePacket p;
        p.packet = packet;
        p.kind = in.kind;
        p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const transcode::Rendition* clock = video_ ? video_ : audio_;
        p.drives_clock = video == (video_ != nullptr) && packet->pts != AV_NOPTS_VALUE;
        if (p.drives_clock) {
            const double tb = av_q2d(clock->time_base);
            p.clock_ts = packet->pts;
            p.clock = packet->pts * tb;
            const double length = packet->duration > 0 ? packet->duration * tb
                                  : video_ && video_->frame_rate.num > 0 ? 1.0 / av_q2d(video_->frame_rate)
                                                                         : 0.0;
            p.clock_end = p.clock + length;
            clock_end_ = std::max(clock_end_, p.clock_end);
            if (!origin_.started)
                origin_ = ClockOrigin{true, p.clock, p.clock_ts, p.clock_end};
            if (video && p.key && entry_.codecs.empty())
                set_codecs(avc1_codec(packet->data, packet->size));
        }
        p.origin = origin_;
        if (cut_pending_.pending) {
            // Audio timed before the cut goes into the segment that ends; the cut is made
            // at the first audio at or past it (or, without audio, a second on).
            const double at = packet->pts == AV_NOPTS_VALUE ? cut_pending_.at
                              : packet->pts * av_q2d(video ? video_->time_base : audio_->time_base);
            if (!video && !cut_pending_.reached(at))
                return write(p);
            if ((!video || at > cut_pending_.at + 1.0) && !complete_cut())
                return false;
        }
        if (policy_->wants_cut(p, number_)) {
            if (has_packets_) {
                // Video and audio: the video's key frame comes before audio that still
                // belongs to the segment that ends (B-frames put its decoding time first).
                if (video && audio_) {
                    cut_pending_.set(p.clock, policy_->timing());
                } else if (!cut(policy_->timing(), p.clock)) {
                    return false;
                }
            }
            if (!cut_pending_.pending) {
                has_packets_ = false;
                segment_start_ = p.clock;
            }
            policy_->start_segment(p);
        }
        policy_->add(p);
        if (cut_pending_.pending && video) {
            PacketPtr held(av_packet_clone(packet));
            if (!held)
                return fail("out of memory");
            held_.push_back(std::move(held));
            return true;
        }
        return write(p);
    }

    // The input has ended: the segment in hand is whole and waits to be listed.
    bool finish() override
    {
        if (cut_pending_.pending && !complete_cut())
            return false;
        const bool had = has_packets_ && out_.writer().flush();
        const SegmentTiming timing = policy_->final_timing();
        if (parts_) {
            if (had && !parts_->segment_ends(timing.seconds))
                return fail_parts();
            parts_->end();
        }
        if (!out_.writer().finish())
            return fail(writer_failure());
        // The renditions' last segment ends with this one's (or goes with it), dated alike.
        JobTracks* const tracks = std::exchange(tracks_, nullptr);
        if (tracks && had)
            tracks->date_segment(number_, segment_date());
        if (tracks && !tracks->finish(number_, timing, clock_end_, had)) {
            failure_ = tracks->failure();
            return false;
        }
        if (!had) {
            store_.discard(out_.current());
            return true;
        }
        return done(timing);
    }

    // Lists the whole segments up to number `last`; with `end`, no more will follow.
    bool list_until(uint32_t last, bool end) override
    {
        const bool changed = out_.list_held(last, [&](const Segment& left) {
            if (video_)
                list_key_frames(window_.playlist().entries.back());
            if (left.number != 0)
                out_.retire(segment_name(left.number), left, options_.deferred_removal);
        });
        if (parts_ && changed)
            parts_->listed();
        if (end)
            window_.end();
        entry_.bandwidth = window_.peak_bandwidth();
        entry_.average_bandwidth = window_.average_bandwidth();
        return !(changed || end) || (write_iframes() && write_playlist());
    }

    // States the variant's I-frame playlist, for the multivariant playlist, once it lists a key frame.
    void state_iframe_stream()
    {
        if (!video_ || !iframes_.any_listed())
            return;
        IFrameStream* const out = &variant_.iframe_stream;
        out->uri = options_.url_prefix + url_escape(name_) + "/" + url_escape(iframe_name());
        out->bandwidth = iframes_.peak_bandwidth();
        out->average_bandwidth = iframes_.average_bandwidth();
        out->codecs = video_codec_;
        out->width = entry_.width;
        out->height = entry_.height;
        out->video_range = entry_.video_range;
    }

    // Removes the segments that have waited out their grace.
    void remove_due() override { store_.remove_due(); }

    // The job failed: nothing more is listed, and what was not listed goes.
    void abandon() override
    {
        if (out_.has_writer())
            out_.writer().finish();
        out_.drop_current();
        out_.drop_held();
        held_.clear();
        // The renditions' segment in hand goes too, and their lists end.
        if (JobTracks* tracks = std::exchange(tracks_, nullptr))
            tracks->finish(number_, {}, clock_end_, false);
    }

private:
    bool fail(const std::string& why)
    {
        failure_ = name_ + ": " + why;
        return false;
    }
    bool tracks_failed()
    {
        failure_ = tracks_->failure();
        return false;
    }
    // The parts' failure, unless the playlist's write told its own.
    bool fail_parts() { return parts_->failure().empty() ? false : fail(parts_->failure()); }
    void set_codecs(std::string video)
    {
        video_codec_ = std::move(video);
        if (!video_codec_.empty())
            entry_.codecs = video_codec_ + (audio_ ? ",mp4a.40.2" : "");
    }
    const std::string& writer_failure() const { return mp4_ ? mp4_->failure() : ts_->failure(); }
    std::string segment_name(uint32_t n) const
    {
        return format_text("%s-%u.%s", options_.index_name.c_str(), n, options_.fmp4 ? "m4s" : "ts");
    }
    std::string iframe_name() const { return options_.index_name + "-iframes.m3u8"; }
    // The key frames of the segment just listed, read back from its file.
    void list_key_frames(const Segment& listed)
    {
        out_.list_key_frames({store_.path(segment_name(listed.number)), 0, -1}, {store_.path(out_.init().name()), 0, -1});
    }
    // Before the playlists that name it.
    bool write_iframes()
    {
        std::string text;
        return !video_ || !out_.iframe_text(&text) || store_playlist(iframe_name(), text);
    }
    std::string uri(const std::string& file) const
    {
        return (options_.url_prefix.empty() ? "" : options_.url_prefix + url_escape(name_) + "/") + url_escape(file);
    }
    bool open_next(std::string* file)
    {
        out_.name_segment(segment_name(++number_));
        if (const int error = out_.prepare_segment(file))
            return fail(format_text("cannot create '%s': %s", store_.path(out_.current()).c_str(), std::strerror(error)));
        if (parts_)
            parts_->segment_begins(number_);
        return true;
    }
    // The segment in hand is whole.
    bool done(const SegmentTiming& timing)
    {
        // The first fragment's flush wrote the init segment: it is whole too.
        if (mp4_)
            if (const int error = out_.settle_init(mp4_->init_written(), -1, uri(out_.init().name())))
                return fail(format_text("cannot finish '%s': %s", store_.path(out_.init().name()).c_str(),
                                        std::strerror(error)));
        Segment entry;
        if (const int error = out_.whole(number_, uri(out_.current()), &entry))
            return fail(format_text("cannot finish '%s': %s", store_.path(out_.current()).c_str(), std::strerror(error)));
        entry.seconds = timing.seconds;
        entry.date_time_ms = segment_date();
        // The renditions that follow this variant's cuts list the segment with its date.
        if (tracks_)
            tracks_->date_segment(number_, entry.date_time_ms);
        // A live input: after a break, a discontinuity.
        if (const auto& live = options_.ladder.source; live && live->live()) {
            const uint64_t breaks = live->timeline().breaks_until(segment_start_);
            entry.discontinuity = breaks > breaks_;
            breaks_ = breaks;
        }
        out_.hold(std::move(entry), timing.starts_on_key);
        finished_ = number_;
        return true;
    }
    // The segment in hand's date-time (-1: none): a live job's, as its packets came in.
    int64_t segment_date() const
    {
        if (const auto& live = options_.ladder.source; live && live->live())
            return live->timeline().date_of(segment_start_);
        return live_clock_ ? live_clock_->date_of(segment_start_) : -1;
    }
    bool write(const SourcePacket& p)
    {
        if (parts_ && !parts_->before(p))
            return fail_parts();
        const SegmentWriter::Written written = out_.writer().write(p);
        if (written == SegmentWriter::Written::Failed)
            return fail(writer_failure());
        has_packets_ = has_packets_ || written == SegmentWriter::Written::Ok;
        return true;
    }
    // Ends the segment in hand with `timing` at input time `at` and opens the next.
    bool cut(const SegmentTiming& timing, double at)
    {
        const bool flushed = out_.writer().flush();
        if (parts_ && flushed && !parts_->segment_ends(timing.seconds))
            return fail_parts();
        if (!out_.writer().end_segment())
            return fail(writer_failure());
        std::string file;
        if (!done(timing))
            return false;
        if (tracks_ && !tracks_->end_segments(number_, timing, at, false))
            return tracks_failed();
        return open_next(&file) && (out_.open_file(file) || fail(writer_failure())) &&
               (!tracks_ || tracks_->begin_segments(number_) || tracks_failed());
    }
    // Makes the cut the video asked for, and writes the video held back since.
    bool complete_cut()
    {
        cut_pending_.pending = false;
        if (!cut(cut_pending_.timing, cut_pending_.at))
            return false;
        has_packets_ = false;
        segment_start_ = cut_pending_.at;
        std::vector<PacketPtr> held;
        held.swap(held_);
        for (PacketPtr& packet : held) {
            SourcePacket p;
            p.packet = packet.get();
            p.kind = MediaKind::Video;
            if (!write(p))
                return false;
        }
        return true;
    }
    bool write_playlist()
    {
        return store_playlist(track_.playlist_name, parts_ ? parts_->text() : media_playlist_text(track_));
    }
    bool store_playlist(const std::string& name, const std::string& text)
    {
        if (const StoreFailure f = store_.store_text(name, text, playlist_temp_name))
            return fail(format_text("cannot write '%s': %s", store_.path(name).c_str(), std::strerror(f.error)));
        return true;
    }

    std::string name_;
    const LadderJobOptions& options_;
    SubfolderListener listener_;
    LocalStore store_;
    Variant& variant_; // in the job's presentation
    Track& track_;
    PlaylistWindow& window_;
    VariantStream& entry_; // as the multivariant playlist states it
    IFrameWindow& iframes_;
    TrackOutput out_; // the segments, from the store's dot-files to the windows
    std::unique_ptr<TrackParts> parts_; // --low-latency
    const WriterStreams streams_;
    StreamTsWriter* ts_ = nullptr;       // the writer out_ owns, as one of the two
    Fmp4SegmentWriter* mp4_ = nullptr;
    std::unique_ptr<CutPolicy> policy_;
    const transcode::Rendition* video_;
    const transcode::Rendition* audio_;
    LiveClock* live_clock_; // live jobs only
    JobTracks* tracks_ = nullptr; // the renditions that follow its cuts
    int64_t ts_offset_ = 0;
    double clock_end_ = 0.0; // input time the packets reached
    std::string video_codec_;
    ClockOrigin origin_;
    uint32_t number_ = 0;
    uint32_t finished_ = 0;
    uint64_t breaks_ = 0; // of a live input, before the segment in hand
    double segment_start_ = 0.0; // input time of the segment in hand's first packet
    bool has_packets_ = false;
    // A cut the video asked for, made once the audio before it is in.
    PendingCut cut_pending_;
    std::vector<PacketPtr> held_; // video from the cut on

    std::string failure_;
};

// Folder names: "720p", or "720p-3000k" when two rungs share a height.
std::vector<std::string> variant_names(const std::vector<transcode::Rendition>& renditions)
{
    std::vector<std::string> names;
    std::multiset<int> heights;
    for (const auto& r : renditions)
        if (r.video)
            heights.insert(r.rung.height);
    for (const auto& r : renditions) {
        if (!r.video)
            continue;
        std::string name = format_text("%dp", r.rung.height);
        if (heights.count(r.rung.height) > 1)
            name += format_text("-%lldk", static_cast<long long>(r.rung.bit_rate / 1000));
        names.push_back(name);
    }
    if (names.empty())
        names.push_back("audio");
    return names;
}

} // namespace

LadderJobResult run_ladder_job(const std::string& input, const std::string& output_dir, LadderJobOptions options,
                               const std::function<bool()>& stop_requested, const LadderProgressFn& progress)
{
    LadderJobResult result;
    options.ladder.segment_seconds = options.segment_duration;
    options.ladder.global_header = options.fmp4;
    options.ladder.all_audio = options.all_audio;
    // A live channel: the input is let through at its own pace by the engine's pacer.
    Pacer pacer(stop_requested);
    LiveClock live_clock;
    if (options.realtime)
        options.ladder.pace = [&](double seconds) {
            if (!pacer.wait_for(seconds))
                return false;
            live_clock.paced(seconds);
            return true;
        };
    transcode::Ladder ladder;
    std::vector<std::string> notes;
    const transcode::LadderResult opened = ladder.open(input, options.ladder, &notes);
    for (const std::string& line : notes)
        std::fprintf(stderr, "%s\n", line.c_str());
    if (opened != transcode::LadderResult::Done) {
        result.status = opened == transcode::LadderResult::Unsupported ? SEGMENTER_UNSUPPORTED_INPUT
                                                                        : SEGMENTER_OUTPUT_FAILED;
        result.failure = ladder.message();
        return result;
    }
    DirectoryLock lock;
    if (const int error = lock.acquire(output_dir)) {
        result.status = SEGMENTER_OUTPUT_FAILED;
        result.failure = error == EWOULDBLOCK ? "another job is writing into '" + output_dir + "'"
                                              : format_text("cannot lock '%s': %s", output_dir.c_str(),
                                                            std::strerror(error));
        return result;
    }

    const auto& renditions = ladder.renditions();
    // The main audio goes with every variant but the cellular one, which has its own.
    const transcode::Rendition* audio = nullptr;
    const transcode::Rendition* cellular_audio = nullptr;
    int audio_index = -1, cellular_index = -1;
    for (size_t i = 0; i < renditions.size(); ++i)
        if (!renditions[i].video && renditions[i].stream < 0) {
            (renditions[i].cellular ? cellular_audio : audio) = &renditions[i];
            (renditions[i].cellular ? cellular_index : audio_index) = static_cast<int>(i);
        }
    const std::vector<std::string> names = variant_names(renditions);
    // --dash: DASH players take video and audio from files of their own, so the rungs
    // carry video only and the audio is one rendition beside them, "audio/", which
    // master.m3u8 names too (the cellular variant's own audio is then left out).
    const bool audio_apart = options.dash && options.fmp4 && audio && renditions.front().video;
    // Every variant encoded; the playlists are written from it.
    Presentation presentation;
    presentation.multivariant_name = multivariant_name;
    RenditionReports reports;
    options.reports = options.part_duration > 0 && options.fmp4 ? &reports : nullptr;
    presentation.variants.resize(names.size());
    Variant audio_apart_model; // the audio rendition, stated as one in the multivariant playlist
    std::vector<std::unique_ptr<VariantOutput>> variants;
    std::vector<bool> cellular_variant;
    for (size_t k = 0; k < names.size(); ++k) {
        const transcode::Rendition* video = renditions[k].video ? &renditions[k] : nullptr;
        const bool cellular = video && video->rung.cellular && cellular_audio && !audio_apart;
        cellular_variant.push_back(cellular);
        variants.push_back(std::make_unique<VariantOutput>(presentation.variants[k], names[k], output_dir + "/" + names[k], options, video,
                                                           audio_apart ? nullptr : cellular ? cellular_audio : audio,
                                                           options.realtime ? &live_clock : nullptr));
    }
    VariantOutput* audio_variant = nullptr;
    if (audio_apart) {
        variants.push_back(std::make_unique<VariantOutput>(audio_apart_model, "audio", output_dir + "/audio", options,
                                                           nullptr, audio,
                                                           options.realtime ? &live_clock : nullptr));
        audio_variant = variants.back().get();
        cellular_variant.push_back(false);
    }
    LocalStore top(output_dir, options.listener);
    RemovePendingAtEnd remove_pending_at_end(top, options.leftovers);
    std::string failure;
    // --all-audio: the streams the ladder hands out as read become the copy job's
    // renditions, at the top beside master.m3u8, cut where the first rung is cut.
    Job track_job;
    std::unique_ptr<JobTracks> tracks;
    if (options.all_audio && !renditions.front().video)
        std::fprintf(stderr, "--all-audio: the input has no video, so its audio stays the main variant\n");
    if (options.all_audio && renditions.front().video) {
        track_job.standard = true;
        track_job.tracks.all_audio = true;
        track_job.index_name = options.index_name;
        track_job.index_filename = options.index_name + ".m3u8";
        track_job.segment_duration = options.segment_duration;
        track_job.max_segments = options.max_segments;
        track_job.url_prefix = options.url_prefix;
        track_job.deferred_removal = options.deferred_removal;
        track_job.realtime = options.realtime;
        track_job.fmp4 = options.fmp4;
        track_job.dash = options.dash;
        // --low-latency: the audio renditions have parts of their own.
        track_job.part_duration = options.reports ? options.part_duration : 0;
        AVFormatContext* const input_ctx = ladder.input();
        for (unsigned i = 0; i < input_ctx->nb_streams && track_job.video_index < 0; ++i)
            if (input_ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                track_job.video_index = int(i);
        tracks = std::make_unique<JobTracks>(track_job, top, presentation);
        if (!tracks->open(input_ctx)) {
            result.status = SEGMENTER_OUTPUT_FAILED;
            result.failure = track_job.failure_text;
            return result;
        }
        // One set of reports for the whole job: the rungs join the renditions'.
        if (options.reports)
            options.reports = &tracks->reports();
        variants.front()->lead(tracks.get(), track_job.output_ts_offset);
        for (const auto& v : variants)
            if (v.get() != variants.front().get())
                v->lead(nullptr, track_job.output_ts_offset);
    }
    // --dash: every rung a representation of one set, named by its folder; they are cut
    // at the same times, so one timeline serves them all.
    std::unique_ptr<DashOutput> dash;
    if (options.dash && options.fmp4) {
        dash = std::make_unique<DashOutput>(top, DashOutput::Settings::of_job(options.index_name, options.url_prefix,
                                                                              options.realtime, options.segment_duration,
                                                                              options.max_segments, options.dash_utc_url));
        // With renditions every fragment is on their timeline, as a copy job's.
        dash->start_at(track_job.output_ts_offset
                           ? input_start(ladder.input()) + (track_job.output_ts_offset + 1400000) / 1e6
                           : 0.0);
    }
    auto write_dash = [&] {
        if (!dash)
            return true;
        dash->listed(variants.front()->playlist());
        DashAdaptationSet set;
        set.id = 1;
        const bool video = renditions.front().video;
        const bool muxed = audio && !audio_apart;
        set.content_type = video ? (muxed ? "" : "video") : "audio";
        set.mime_type = video ? "video/mp4" : "audio/mp4";
        const std::string index = dash_template_literal(url_escape(options.index_name));
        set.initialization = "$RepresentationID$/" + index + "-init.mp4";
        set.media = "$RepresentationID$/" + index + "-$Number$.m4s";
        if (muxed || !video)
            set.channels = audio ? audio->par->ch_layout.nb_channels : 0;
        std::vector<DashAdaptationSet> sets;
        if (audio_variant) {
            DashAdaptationSet a = set;
            a.id = 2;
            a.content_type = "audio";
            a.mime_type = "audio/mp4";
            a.main = true;
            a.channels = audio->par->ch_layout.nb_channels;
            DashRepresentation r;
            r.id = audio_variant->name();
            r.bandwidth = audio_variant->entry().bandwidth;
            r.codecs = audio_variant->entry().codecs;
            r.audio_sampling_rate = audio->par->sample_rate;
            a.representations.push_back(std::move(r));
            sets.push_back(std::move(a));
        }
        for (const auto& v : variants) {
            if (v.get() == audio_variant)
                continue;
            const VariantStream& e = v->entry();
            DashRepresentation r;
            r.id = v->name();
            r.bandwidth = e.bandwidth;
            r.codecs = e.codecs;
            r.width = e.width;
            r.height = e.height;
            r.frame_rate = dash_frame_rate(e.frame_rate);
            if (muxed || !video)
                r.audio_sampling_rate = audio ? audio->par->sample_rate : 0;
            set.representations.push_back(std::move(r));
        }
        sets.insert(sets.begin(), std::move(set));
        if (tracks)
            add_dash_track_sets(*tracks, sets);
        return dash->write(sets, variants.front()->playlist().end_list, &failure) == 0;
    };
    auto write_top = [&] {
        presentation.independent_segments = true;
        for (const auto& v : variants) {
            if (v.get() == audio_variant)
                continue;
            presentation.independent_segments = presentation.independent_segments && v->independent();
            v->state_iframe_stream();
        }
        // With the audio apart each variant is played with its rendition: its codec and
        // bit rate count, on a copy, as the variants' own figures are measured again.
        Presentation with_audio;
        if (audio_variant) {
            with_audio = presentation;
            RenditionTrack a;
            a.media.type = "AUDIO";
            a.media.group_id = "audio";
            a.media.name = "Audio";
            a.media.is_default = true;
            a.media.channels = audio->par->ch_layout.nb_channels;
            a.media.uri = audio_variant->entry().uri;
            with_audio.renditions.push_back(std::move(a));
            for (Variant& variant : with_audio.variants) {
                VariantStream& e = variant.stream;
                e.audio_group = "audio";
                e.bandwidth += audio_variant->entry().bandwidth;
                e.average_bandwidth += audio_variant->entry().average_bandwidth;
                if (!e.codecs.empty())
                    e.codecs += ",mp4a.40.2";
            }
        }
        // With renditions each rung names their groups, and counts their codec and bit rate.
        if (tracks && tracks->has_renditions()) {
            with_audio = presentation;
            for (Variant& variant : with_audio.variants) {
                Presentation one;
                one.variants.resize(1);
                one.variants.front().stream = variant.stream;
                tracks->describe(one);
                variant.stream = one.variants.front().stream;
            }
            with_audio.renditions = presentation.renditions;
        }
        const bool stated = audio_variant || (tracks && tracks->has_renditions());
        const StoreFailure f =
            top.store_text(multivariant_name, multivariant_playlist_text(stated ? with_audio : presentation),
                           playlist_temp_name);
        if (f)
            failure = format_text("cannot write '%s': %s", top.path(multivariant_name).c_str(), std::strerror(f.error));
        return !f && write_dash();
    };
    // Every variant lists the segments that all of them have whole.
    std::vector<TrackFeed*> feeds;
    for (const auto& v : variants)
        feeds.push_back(v.get());
    if (tracks)
        for (TrackFeed* t : tracks->feeds())
            feeds.push_back(t);
    TrackDriver driver(std::move(feeds), [&](std::string* why) {
        if (write_top())
            return true;
        *why = failure;
        return false;
    });

    for (const auto& v : variants)
        if (!v->start()) {
            result.status = SEGMENTER_OUTPUT_FAILED;
            result.failure = v->failure();
            for (const auto& w : variants)
                w->abandon();
            return result;
        }

    using clock = std::chrono::steady_clock;
    clock::time_point last_progress = clock::now();
    const transcode::LadderResult ran = ladder.run([&](int r, AVPacket* packet) {
        if (stop_requested())
            ladder.request_stop();
        if (!packet)
            return true;
        // A stream handed out as read: to the rendition that carries it, after the rungs'
        // packets before it, so that it follows the first rung's cuts.
        if (const int stream = renditions[size_t(r)].stream; stream >= 0) {
            SourcePacket p;
            p.packet = packet;
            p.kind = MediaKind::Other;
            p.stream = ladder.input()->streams[stream];
            TrackFeed* const carrier = tracks ? tracks->carrier(p) : nullptr;
            return !carrier || (driver.feed(*carrier, p) && driver.list_common(false));
        }
        // The encoders' packets, each to the variants it goes into.
        SourcePacket p;
        p.packet = packet;
        p.kind = r == audio_index || r == cellular_index ? MediaKind::Audio : MediaKind::Video;
        bool ok = true;
        if (audio_variant && p.kind == MediaKind::Audio) {
            ok = r != audio_index || driver.feed(*audio_variant, p);
        } else if (p.kind == MediaKind::Audio) {
            for (size_t k = 0; k < variants.size(); ++k)
                if (cellular_variant[k] == (r == cellular_index))
                    ok = ok && driver.feed(*variants[k], p);
        } else {
            ok = driver.feed(*variants[size_t(r)], p);
        }
        if (!ok)
            return false;
        if (progress && clock::now() - last_progress > std::chrono::milliseconds(250)) {
            last_progress = clock::now();
            progress(ladder, false);
        }
        return driver.list_common(false);
    });
    result.damaged_frames = ladder.damaged_frames();
    const bool ok = ran == transcode::LadderResult::Done && driver.finish();
    if (!ok) {
        driver.abandon();
        result.status = SEGMENTER_OUTPUT_FAILED;
        result.failure = !driver.failure().empty() ? driver.failure() : ladder.message();
        return result;
    }
    if (tracks && !tracks->write_part_playlists()) {
        result.status = SEGMENTER_OUTPUT_FAILED;
        result.failure = tracks->failure();
        return result;
    }
    if (progress && !stop_requested())
        progress(ladder, true);
    if (!variants.empty()) {
        const MediaPlaylist& first = variants.front()->playlist();
        result.segments_listed = uint32_t(first.entries.size());
        result.segments_dropped = first.entries.empty() ? 0 : first.entries.front().number - 1;
    }
    result.status = driver.listed() == 0 ? SEGMENTER_UNSUPPORTED_INPUT : SEGMENTER_DONE;
    if (driver.listed() == 0)
        result.failure = "no packet of the input could be written";
    return result;
}
