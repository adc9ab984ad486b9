/*
 * Cuts one transcoding ladder's output into HLS variants, each with its own folder, segments and
 * media playlist, and keeps a top multivariant playlist over them. run_ladder_job opens the ladder
 * and locks the output folder. It builds one VariantOutput per video rendition, all sharing the
 * audio rendition, or a single audio-only variant. It then passes every packet from the ladder's
 * run to the variants. Each variant cuts and finishes segments at its own pace, but a segment
 * number is listed only once every variant has it whole, so all playlists advance together. On any
 * failure, every variant drops what it has not listed.
 */
#include "ladder_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "cut_policy.h"
#include "multivariant.h"
#include "playlist.h"
#include "rendition_writer.h"
#include "segment_file.h"
#include "segmenter.h"
#include "store.h"
#include "text.h"


namespace {

// Scratch name used by both the variant playlists and the top playlist when they are replaced.
constexpr const char* playlist_temp_name = ".playlist.m3u8.tmp";

// One variant: a video rendition with the audio, or the audio alone.
class VariantOutput {
public:
    // The audio-only case passes a null video, so the cut policy and the clock fall back to the
    // audio rendition's time base; at least one of video and audio must be non-null.
    VariantOutput(std::string name, std::string directory, const LadderJobOptions& options,
                  const transcode::Rendition* video, const transcode::Rendition* audio)
        : name_(std::move(name)), options_(options), store_(std::move(directory), nullptr),
          window_(options.max_segments, options.segment_duration, true),
          writer_(video ? video->par : nullptr, video ? video->time_base : AVRational{1, 1},
                  audio ? audio->par : nullptr, audio ? audio->time_base : AVRational{1, 1}),
          policy_(make_key_frame_cut_policy(options.segment_duration, video != nullptr,
                                            video ? video->time_base : audio->time_base)),
          video_(video), audio_(audio)
    {
        // The variant playlist's address relative to the top playlist, under the variant's own
        // folder.
        entry_.uri = options.url_prefix + url_escape(name_) + "/" + url_escape(options.index_name) + ".m3u8";
        if (!video)
            entry_.codecs = "mp4a.40.2"; // AAC-LC, encoded or copied as such
        if (video) {
            entry_.has_video = true;
            entry_.video_range = "SDR"; // 8-bit x264 output
            entry_.width = video->rung.width;
            entry_.height = video->rung.height;
            entry_.frame_rate = av_q2d(video->frame_rate);
        }
    }

    const std::string& failure() const { return failure_; }
    const VariantStream& entry() const { return entry_; }
    // Feeds the top playlist's independent-segments flag, which holds only if every variant
    // reports it.
    bool independent() const { return window_.playlist().independent_segments; }
    // Number of the last segment that is whole (listed or waiting to be).
    uint32_t finished() const { return finished_; }

    // Must run before any feed: it creates the folder, with EEXIST allowed, opens segment 1 and
    // writes a first playlist that is still empty.
    bool start()
    {
        if (::mkdir(store_.directory().c_str(), 0777) != 0 && errno != EEXIST) {
            failure_ = format_text("cannot create '%s': %s", store_.directory().c_str(), std::strerror(errno));
            return false;
        }
        std::string file;
        return open_next(&file) && (writer_.start(file) || fail(writer_.failure())) && write_playlist();
    }

    // A packet of this variant's video, or of the audio.
    bool feed(AVPacket* packet, bool video)
    {
        SourcePacket p;
        p.packet = packet;
        p.kind = video ? MediaKind::Video : MediaKind::Audio;
        p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const transcode::Rendition* clock = video_ ? video_ : audio_;
        // Only packets of the variant's clock kind with a pts drive the clock: video in a video
        // variant, audio in an audio-only one.
        p.drives_clock = video == (video_ != nullptr) && packet->pts != AV_NOPTS_VALUE;
        if (p.drives_clock) {
            const double tb = av_q2d(clock->time_base);
            p.clock_ts = packet->pts;
            p.clock = packet->pts * tb;
            // Example: a duration of 3600 at 1/90000 gives 0.04 s; with no duration at 25 fps,
            // 1/25 also gives 0.04 s; with neither, the packet has zero length.
            const double length = packet->duration > 0 ? packet->duration * tb
                                  : video_ && video_->frame_rate.num > 0 ? 1.0 / av_q2d(video_->frame_rate)
                                                                         : 0.0;
            p.clock_end = p.clock + length;
            // The origin is fixed by the first clock packet and is passed unchanged with every
            // later packet.
            if (!origin_.started)
                origin_ = ClockOrigin{true, p.clock, p.clock_ts, p.clock_end};
            // Codecs are taken from the first video key frame. Audio-only variants set them in the
            // constructor, so this never overwrites them.
            if (video && p.key && entry_.codecs.empty())
                entry_.codecs = avc1_codec(packet->data, packet->size) + (audio_ ? ",mp4a.40.2" : "");
        }
        p.origin = origin_;
        // A cut closes the current segment only if something was written to it. Otherwise the
        // already open, empty file is reused for the new segment.
        if (policy_->wants_cut(p, number_)) {
            if (has_packets_ && !cut())
                return false;
            has_packets_ = false;
            policy_->start_segment(p);
        }
        policy_->add(p);
        const SegmentWriter::Written written = writer_.write(p);
        if (written == SegmentWriter::Written::Failed)
            return fail(writer_.failure());
        // Only Written::Ok counts as content. Other non-failing results leave the segment counted
        // as empty.
        has_packets_ = has_packets_ || written == SegmentWriter::Written::Ok;
        return true;
    }

    // The input has ended: the segment in hand is whole and waits to be listed.
    bool finish()
    {
        // Both the packet flag and the final timing are read before writer_.finish, so they still
        // describe the segment in hand.
        const bool had = has_packets_;
        const SegmentTiming timing = policy_->final_timing();
        if (!writer_.finish())
            return fail(writer_.failure());
        // A last segment with nothing written is deleted rather than listed, and finished_ stays
        // at the previous number.
        if (!had) {
            store_.discard(current_);
            return true;
        }
        return done(timing);
    }

    // Lists the whole segments up to number `last`; with `end`, no more will follow.
    bool list_until(uint32_t last, bool end)
    {
        bool changed = false;
        // Waiting segments are in number order, so this stops at the first one beyond `last`.
        while (!waiting_.empty() && waiting_.front().number <= last) {
            PlaylistEntry e = std::move(waiting_.front().entry);
            const bool on_key = waiting_.front().starts_on_key;
            sizes_.push_back(waiting_.front().size);
            waiting_.pop_front();
            const PlaylistEntry left = window_.add(std::move(e), on_key);
            // A non-zero number is a segment that slid out of the window. Its file is deleted, and
            // its size is dropped from the front of sizes_, which mirrors the listed window in
            // order.
            if (left.number != 0) {
                store_.remove(segment_name(left.number));
                sizes_.erase(sizes_.begin());
            }
            changed = true;
        }
        if (end)
            window_.end();
        measure_bandwidth(sizes_, options_.segment_duration, &entry_);
        // The playlist is rewritten only when a segment was listed or the list was ended.
        return !(changed || end) || write_playlist();
    }

    // The job failed: nothing more is listed, and what was not listed goes.
    void abandon()
    {
        // Segments already listed stay on disk. Only the open file and those still waiting are
        // discarded.
        writer_.finish();
        store_.discard(current_);
        for (const Waiting& w : waiting_)
            store_.discard(segment_name(w.number));
        waiting_.clear();
    }

private:
    struct Waiting {
        uint32_t number;
        PlaylistEntry entry;
        bool starts_on_key;
        SegmentSize size;
    };

    bool fail(const std::string& why)
    {
        failure_ = name_ + ": " + why;
        return false;
    }
    std::string segment_name(uint32_t n) const { return format_text("%s-%u.ts", options_.index_name.c_str(), n); }
    bool open_next(std::string* file)
    {
        // number_ is incremented before use, so segment numbers start at 1 and finished_ == 0
        // means none is whole yet.
        current_ = segment_name(++number_);
        if (const int error = store_.prepare_segment(current_, file))
            return fail(format_text("cannot create '%s': %s", store_.path(current_).c_str(), std::strerror(error)));
        return true;
    }
    // The segment in hand is whole.
    bool done(const SegmentTiming& timing)
    {
        if (const int error = store_.segment_done(current_))
            return fail(format_text("cannot finish '%s': %s", store_.path(current_).c_str(), std::strerror(error)));
        // If stat fails, st stays zeroed and the segment is recorded with size 0.
        struct stat st {};
        ::stat(store_.path(current_).c_str(), &st);
        Waiting w{number_, {}, timing.starts_on_key, SegmentSize{uint64_t(st.st_size), timing.seconds}};
        w.entry.number = number_;
        // Without a url prefix, the address is just the file name, relative to the variant's own
        // playlist.
        w.entry.uri = (options_.url_prefix.empty() ? "" : options_.url_prefix + url_escape(name_) + "/") +
                      url_escape(current_);
        w.entry.seconds = timing.seconds;
        waiting_.push_back(std::move(w));
        // The segment counts as whole for list_common from this point, before it is listed.
        finished_ = number_;
        return true;
    }
    bool cut()
    {
        const SegmentTiming timing = policy_->timing();
        if (!writer_.end_segment())
            return fail(writer_.failure());
        std::string file;
        // The order matters. The timing is read before the writer ends the segment, and the next
        // file is opened only after this one is recorded as done.
        return done(timing) && open_next(&file) && (writer_.begin_segment(file) || fail(writer_.failure()));
    }
    bool write_playlist()
    {
        const std::string name = options_.index_name + ".m3u8";
        if (const StoreFailure f = store_.replace(name, standard_playlist_text(window_.playlist()), playlist_temp_name))
            return fail(format_text("cannot write '%s': %s", store_.path(name).c_str(), std::strerror(f.error)));
        return true;
    }

    std::string name_;
    const LadderJobOptions& options_;
    LocalStore store_;
    PlaylistWindow window_;
    RenditionTsWriter writer_;
    std::unique_ptr<CutPolicy> policy_;
    const transcode::Rendition* video_;
    const transcode::Rendition* audio_;
    VariantStream entry_;
    ClockOrigin origin_;
    std::string current_;
    uint32_t number_ = 0;
    uint32_t finished_ = 0;
    bool has_packets_ = false;
    std::deque<Waiting> waiting_;
    std::vector<SegmentSize> sizes_; // of the listed segments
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
    // The ladder is given the same segment length as the cut policies.
    options.ladder.segment_seconds = options.segment_duration;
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
    // The audio rendition, if there is one, is the last; variants[k] pairs with renditions[k], so
    // the loop below relies on video renditions coming first.
    const transcode::Rendition* audio = renditions.back().video ? nullptr : &renditions.back();
    const std::vector<std::string> names = variant_names(renditions);
    std::vector<std::unique_ptr<VariantOutput>> variants;
    for (size_t k = 0; k < names.size(); ++k) {
        const transcode::Rendition* video = renditions[k].video ? &renditions[k] : nullptr;
        variants.push_back(
            std::make_unique<VariantOutput>(names[k], output_dir + "/" + names[k], options, video, audio));
    }
    LocalStore top(output_dir, nullptr);
    std::string failure;
    auto write_top = [&] {
        MultivariantPlaylist top_playlist;
        top_playlist.independent_segments = true;
        for (const auto& v : variants) {
            top_playlist.variants.push_back(v->entry());
            // Independent segments are declared at the top only when every variant declares them.
            top_playlist.independent_segments = top_playlist.independent_segments && v->independent();
        }
        const StoreFailure f =
            top.replace(multivariant_name, multivariant_playlist_text(top_playlist), playlist_temp_name);
        if (f)
            failure = format_text("cannot write '%s': %s", top.path(multivariant_name).c_str(), std::strerror(f.error));
        return !f;
    };
    // Lists in every variant the segments that all of them have whole.
    uint32_t listed = 0;
    auto list_common = [&](bool end) {
        // The lowest finished number across variants is the newest segment that all of them have
        // whole.
        uint32_t common = UINT32_MAX;
        for (const auto& v : variants)
            common = std::min(common, v->finished());
        // Nothing new is common and the input has not ended, so the playlists are left as they
        // are.
        if (common == listed && !end)
            return true;
        listed = common;
        for (const auto& v : variants)
            if (!v->list_until(common, end))
                return failure = v->failure(), false;
        return write_top();
    };

    // If any variant fails to start, all of them, including those already started, are abandoned.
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
    // Packets on this rendition index are treated as audio and go to every variant; any other
    // index picks the variant of the same position.
    const int audio_index = audio ? static_cast<int>(renditions.size()) - 1 : -1;
    const transcode::LadderResult ran = ladder.run([&](int r, AVPacket* packet) {
        // The stop request is checked on every callback, even those with no packet, so the ladder
        // can wind down while it waits.
        if (stop_requested())
            ladder.request_stop();
        if (!packet)
            return true;
        bool ok = true;
        if (r == audio_index) {
            for (const auto& v : variants)
                ok = ok && v->feed(packet, false);
        } else {
            ok = variants[size_t(r)]->feed(packet, true);
        }
        if (!ok) {
            // If more than one variant reports a failure, the last one's message is kept.
            for (const auto& v : variants)
                if (!v->failure().empty())
                    failure = v->failure();
            return false;
        }
        // Progress is reported at most about every 250 ms while running.
        if (progress && clock::now() - last_progress > std::chrono::milliseconds(250)) {
            last_progress = clock::now();
            progress(ladder, false);
        }
        // Listing runs after every packet, so each playlist and the top one follow as soon as
        // every variant has a segment whole.
        return list_common(false);
    });
    result.damaged_frames = ladder.damaged_frames();
    bool ok = ran == transcode::LadderResult::Done;
    if (ok) {
        // Finishing stops at the first variant that fails; the rest are then abandoned below.
        for (const auto& v : variants)
            if (ok && !v->finish())
                failure = v->failure(), ok = false;
    }
    if (ok)
        ok = list_common(true);
    if (!ok) {
        for (const auto& v : variants)
            v->abandon();
        result.status = SEGMENTER_OUTPUT_FAILED;
        // A variant's or the store's message is preferred over the ladder's own.
        result.failure = !failure.empty() ? failure : ladder.message();
        return result;
    }
    if (progress && !stop_requested())
        progress(ladder, true);
    // If nothing was listed, no segment was ever whole in every variant, and the input is reported
    // as unsupported rather than done.
    result.status = listed == 0 ? SEGMENTER_UNSUPPORTED_INPUT : SEGMENTER_DONE;
    if (listed == 0)
        result.failure = "no packet of the input could be written";
    return result;
}
