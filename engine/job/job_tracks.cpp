/*
 * Runs a standards-mode job's renditions beside its main variant: audio streams moved out into
 * their own MPEG-TS or fMP4 segments (optionally cut into Low-Latency parts), and subtitle tracks
 * written as WebVTT segments. open() sets up the renditions, a shared output timeline and an
 * optional key schedule, and points each rendition's model into presentation_. Packets reach a
 * rendition through carrier() and write(). At each main-variant cut, end_segments() lists
 * subtitles at once, but an audio segment stays pending until a packet at or past the cut arrives,
 * which closes it and opens the next. describe(), dash_audio() and dash_text() turn the renditions
 * into multivariant playlist and DASH entries.
 */
#include "job_tracks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codecs.h"
#include "index_writer.h"
#include "segment_file.h"
#include "url.h"
#include "text.h"

namespace {

// The temporary file used when rendition playlists and subtitle segments are replaced.
const char* const kTempName = ".tracks.tmp";
// These group IDs tie the variant's AUDIO and SUBTITLES attributes to the Rendition entries that
// describe() builds.
const char* const kAudioGroup = "audio";
const char* const kSubtitleGroup = "subs";

} // namespace

JobTracks::JobTracks(Job& job, LocalStore& store, Presentation& presentation)
    : job_(job), store_(store), presentation_(presentation)
{
    // Packets routed to the subtitle feed reach this object through this back pointer.
    subtitle_feed_.job = this;
}

// It always returns false, so callers can write `return fail(...)`.
bool JobTracks::fail(const std::string& why)
{
    job_.failure_text = why;
    std::printf("%s\n", why.c_str());
    return false;
}

bool JobTracks::open(AVFormatContext* input)
{
    Job& s = job_;
    input_ = input;
    video_index_ = s.video_index;
    // This drops the last five characters; for example, "live.m3u8" gives "live", the prefix of
    // every rendition's file name.
    index_name_ = s.index_filename.substr(0, s.index_filename.size() - 5); // less ".m3u8"
    const TrackSettings& t = s.tracks;
    // A classic job has no renditions: multivariant_ stays false and every other list stays empty.
    if (!s.standard)
        return true;

    // One timeline for every muxer of a job with renditions: time 0 of the input lands
    // 1 s (and any negative start) into the output, so that no muxer shifts timestamps
    // of its own and the WebVTT timestamp map is exact.
    const double start = input_start(input);
    // A start of -0.5 s gives (0.5 + 1) s = 1500000 µs, and any start at or above 0 gives 1000000
    // µs.
    s.output_ts_offset = int64_t(std::llround((std::fmax(0.0, -start) + 1.0) * 1e6));
    // With an offset of 1000000 µs this is 2·63000 + 90000 = 216000 ticks of 90 kHz.
    const int64_t mpegts_at_zero = 2 * av_rescale(700000, 90000, AV_TIME_BASE) +
                                   av_rescale(s.output_ts_offset, 90000, AV_TIME_BASE);

    if (t.encrypt) {
        KeySettings k;
        k.directory = store_.directory();
        k.name_prefix = index_name_;
        k.rotation = t.key_rotation;
        k.key_url = t.key_url;
        k.first_key = t.key;
        keys_ = std::make_unique<KeySchedule>(std::move(k));
    }
    std::string error;
    // Subtitle tracks are opened only when the input has video; a failure ends open() with the
    // reason recorded.
    if (video_index_ >= 0 && !subs_.open(input, index_name_, mpegts_at_zero, error))
        return fail(error);

    // --dash: DASH players take video and audio from files of their own.
    dash_ = s.dash && s.fmp4 && !s.single_file;
    // --low-latency: the audio renditions also in fMP4, cut into parts.
    const bool parts = s.part_duration > 0 && s.fmp4 && !s.single_file;
    std::vector<int> audio_streams;
    if (t.all_audio && video_index_ >= 0)
        for (unsigned i = 0; i < input->nb_streams; ++i)
            if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                audio_streams.push_back(int(i));
    // For DASH without --all-audio, the chosen audio stream alone leaves the main variant.
    if (dash_ && !t.all_audio && video_index_ >= 0 && s.audio_index >= 0)
        audio_streams.push_back(s.audio_index);
    if (t.all_audio && video_index_ < 0)
        std::fprintf(stderr, "--all-audio: the input has no video, so its audio stays the main variant\n");
    // Audio that became a rendition is no longer muxed into the main variant.
    if (!audio_streams.empty())
        s.audio_index = -1;

    // Audio renditions come first and subtitles after; rendition_of_stream_ maps an input stream
    // index to its rendition, with -1 for none.
    renditions_.resize(audio_streams.size() + subs_.size());
    rendition_of_stream_.assign(input->nb_streams, -1);
    std::vector<std::unique_ptr<SegmentWriter>> writers(renditions_.size());
    size_t at = 0;
    for (const int index : audio_streams) {
        RenditionOutput& r = renditions_[at];
        r.audio = true;
        r.track = size_t(index);
        r.base = index_name_ + ".audio" + std::to_string(at + 1);
        const AVStream* st = input->streams[index];
        const WriterStreams streams{nullptr, {1, 1}, st->codecpar, st->time_base};
        // The fMP4 writer made here has no init file; open_segment replaces it on the first open
        // with one that writes the init segment.
        if (dash_ || parts) {
            auto mp4 = std::make_unique<Fmp4SegmentWriter>(std::string(), false, streams);
            r.mp4 = mp4.get();
            writers[at] = std::move(mp4);
        } else {
            auto ts = std::make_unique<StreamTsWriter>(streams, s.output_ts_offset);
            r.writer = ts.get();
            writers[at] = std::move(ts);
        }
        rendition_of_stream_[size_t(index)] = int(at++);
    }
    for (size_t k = 0; k < subs_.size(); ++k) {
        RenditionOutput& r = renditions_[at++];
        r.audio = false;
        r.track = k;
        // Subtitle renditions get no writer: subs_.cut writes their files whole.
        r.base = index_name_ + ".sub" + std::to_string(k + 1);
    }
    // Renditions follow the main variant's cuts and list the same durations.
    presentation_.renditions.resize(renditions_.size());
    for (size_t i = 0; i < renditions_.size(); ++i) {
        RenditionOutput& r = renditions_[i];
        r.job = this;
        r.model = &presentation_.renditions[i];
        Track& track = r.model->track;
        track.playlist_name = playlist_name(r);
        track.cut = CutRule::Follow;
        track.format = !r.audio ? SegmentFormat::WebVtt : r.mp4 ? SegmentFormat::Fmp4 : SegmentFormat::MpegTs;
        track.media = PlaylistWindow(s.max_segments, s.segment_duration, true);
        // Only audio renditions get an init segment name, "<base>-init.mp4".
        r.output = std::make_unique<TrackOutput>(store_, track,
                                                 r.audio ? InitSegmentFile(r.base + "-init.mp4") : InitSegmentFile());
        if (writers[i])
            r.output->set_writer(std::move(writers[i]));
        const std::string uri = s.url_prefix + url_escape(playlist_name(r));
        // Only audio renditions are cut into parts; each part refreshes this rendition's playlist
        // through write_playlist. r is captured by reference, which holds because renditions_
        // keeps its size.
        if (parts && r.audio)
            r.parts = std::make_unique<TrackParts>(
                *r.output, s.part_duration, r.base, ".m4s", [this](const std::string& f) { return job_.url_prefix + url_escape(f); },
                std::nullopt, input->streams[r.track]->time_base, &reports_, uri, [this, &r] { return write_playlist(r); });
        else if (parts)
            reports_.join(uri, &track.media.playlist());
        if (r.audio)
            audio_.push_back(&r);
    }
    multivariant_ = !renditions_.empty();
    if (multivariant_)
        s.multivariant_filename = multivariant_name;
    // A job without renditions keeps the timestamps of every standards-mode job.
    if (!multivariant_)
        s.output_ts_offset = 0;
    if (dash_)
        subs_.keep_whole(start);
    return true;
}

bool JobTracks::key_segment(uint32_t number)
{
    // Without encryption, nothing has to be done for a segment.
    if (!keys_)
        return true;
    std::string error;
    if (!keys_->begin_segment(number, error))
        return fail(error);
    // A rotation that began a new key file reports that file to the store.
    if (!keys_->new_key_file().empty())
        store_.stored(keys_->new_key_file());
    set_segment_encryption(&keys_->key(), &keys_->iv());
    return true;
}

SegmentKey JobTracks::key(uint32_t number) const
{
    // An empty SegmentKey is returned when there is no encryption.
    return keys_ ? keys_->key_of(number) : SegmentKey();
}

void JobTracks::main_left(uint32_t number, double grace)
{
    // drop_before(number + 1) returns the key files no longer used by segments up to `number`;
    // with a grace period they go later instead of at once.
    if (keys_)
        for (const std::string& name : keys_->drop_before(number + 1)) {
            if (grace > 0)
                store_.remove_later(name, grace);
            else
                store_.remove(name);
        }
}

std::string JobTracks::segment_name(const RenditionOutput& r, uint32_t number) const
{
    // For example, base "live.audio1" and number 4 give "live.audio1-4.m4s", or "-4.ts" for
    // MPEG-TS.
    return r.audio ? format_text("%s-%u%s", r.base.c_str(), number, r.mp4 ? ".m4s" : ".ts")
                   : subs_.segment_name(r.track, number);
}

bool JobTracks::store_text(const std::string& name, const std::string& text)
{
    if (const StoreFailure failure = store_.store_text(name, text, kTempName))
        return fail(format_text("could not write '%s': %s", store_.path(name).c_str(), std::strerror(failure.error)));
    return true;
}

bool JobTracks::open_segment(RenditionOutput& r, uint32_t number)
{
    // Each rendition segment gets a random IV of its own, recorded in r.key for its playlist
    // entry; after the file opens, the schedule's own key and IV are set back.
    if (keys_) {
        Aes128Block iv;
        if (!random_block(iv))
            return fail("could not get random bytes for an IV");
        r.key = keys_->key_of(number, iv);
        set_segment_encryption(&keys_->key(), &iv);
    }
    std::string path;
    // The segment is named before prepare_segment so that the path it returns belongs to this
    // number.
    r.output->name_segment(segment_name(r, number));
    if (const int error = r.output->prepare_segment(&path))
        return fail(format_text("could not create '%s': %s", store_.path(segment_name(r, number)).c_str(),
                                std::strerror(error)));
    if (r.parts)
        r.parts->segment_begins(number);
    // On a rendition's first open, the placeholder writer is replaced with one that also writes
    // the init file, and set_job_timeline gives it the job's shared offset.
    if (r.mp4 && !r.started) {
        // The init segment, written with the first fragment.
        std::string init;
        if (const int error = store_.prepare_segment(r.output->init().name(), &init))
            return fail(format_text("could not create '%s': %s", store_.path(r.output->init().name()).c_str(),
                                    std::strerror(error)));
        auto mp4 = std::make_unique<Fmp4SegmentWriter>(init, false, WriterStreams{nullptr, {1, 1},
                                                       input_->streams[r.track]->codecpar,
                                                       input_->streams[r.track]->time_base});
        mp4->set_job_timeline(job_.output_ts_offset);
        r.mp4 = mp4.get();
        r.output->set_writer(std::move(mp4));
    }
    const bool ok = r.output->open_file(path);
    // The main variant's file may open later (an fMP4 fragment opens at its first flush).
    if (keys_)
        set_segment_encryption(&keys_->key(), &keys_->iv());
    if (!ok)
        return fail(writer_failure(r));
    // close_pending() lists r.number and opens r.number + 1, so this pair must be set only after a
    // successful open.
    r.started = true;
    r.number = number;
    return true;
}

bool JobTracks::begin_segments(uint32_t number)
{
    // Later segments of an audio rendition open where the previous one is closed.
    for (RenditionOutput* r : audio_)
        if (!r->started && !open_segment(*r, number))
            return false;
    // The first time: every rendition's playlist, so that the multivariant playlist may name them.
    if (!announced_ && multivariant_) {
        // announced_ is set only after every playlist is written, so a failed attempt is tried
        // again on the next call.
        for (const RenditionOutput& r : renditions_)
            if (!write_playlist(r))
                return false;
        announced_ = true;
    }
    return true;
}

bool JobTracks::flush_fragment(RenditionOutput& r)
{
    if (!r.mp4)
        return true;
    r.mp4->flush();
    if (!r.mp4->failure().empty())
        return fail(r.mp4->failure());
    const std::string& init = r.output->init().name();
    // The init segment is settled after each flush, using whether the writer has written it by
    // then.
    if (const int error = r.output->settle_init(r.mp4->init_written(), -1, job_.url_prefix + url_escape(init)))
        return fail(format_text("could not rename '%s': %s", store_.path(init).c_str(), std::strerror(error)));
    return true;
}

bool JobTracks::close_pending(RenditionOutput& r)
{
    // The pending flag is cleared even when closing fails.
    r.pending.pending = false;
    if (!flush_fragment(r) || (r.parts && !r.parts->segment_ends()))
        return r.parts && !r.parts->failure().empty() ? fail(r.parts->failure()) : false;
    if (!r.output->writer().end_segment())
        return fail(writer_failure(r));
    // The closed segment is listed with the main variant's timing that was stored when the cut was
    // made.
    return list_segment(r, r.number, r.pending.timing, false) && open_segment(r, r.number + 1);
}

bool JobTracks::close_pending()
{
    for (RenditionOutput& r : renditions_)
        if (r.pending.pending && !close_pending(r))
            return false;
    return true;
}

TrackFeed* JobTracks::carrier(const SourcePacket& p)
{
    // An audio rendition's stream goes to its own output. Any other stream, including the main
    // variant's, goes to the subtitle feed when there are subtitle tracks.
    const int index = p.packet->stream_index;
    if (index >= 0 && size_t(index) < rendition_of_stream_.size() && rendition_of_stream_[size_t(index)] >= 0)
        return &renditions_[size_t(rendition_of_stream_[size_t(index)])];
    return subs_.empty() ? nullptr : &subtitle_feed_;
}

std::vector<TrackFeed*> JobTracks::feeds()
{
    std::vector<TrackFeed*> out;
    for (RenditionOutput* r : audio_)
        out.push_back(r);
    if (!subs_.empty())
        out.push_back(&subtitle_feed_);
    return out;
}

bool JobTracks::write(RenditionOutput& r, const SourcePacket& p)
{
    // Audio read after the video's cut may still belong before it: a rendition's
    // segment ends at the first packet at or past the cut's time.
    if (r.pending.pending) {
        // The time is taken from pts, else dts, and converted to seconds; for example, 90000 in
        // 1/90000 is 1.0 s, which closes a segment cut at 1.0 s. A packet with neither timestamp
        // closes it at once.
        const int64_t ts = p.packet->pts != AV_NOPTS_VALUE ? p.packet->pts : p.packet->dts;
        if (ts == AV_NOPTS_VALUE || r.pending.reached(ts * av_q2d(p.stream->time_base)))
            if (!close_pending(r))
                return false;
    }
    if (r.parts && !r.parts->before(p))
        return r.parts->failure().empty() ? false : fail(r.parts->failure());
    if (r.output->writer().write(p) == SegmentWriter::Written::Failed)
        return fail(writer_failure(r));
    return true;
}

bool JobTracks::write_playlist(const RenditionOutput& r)
{
    std::string text;
    // A rendition cut into parts takes its playlist text from its parts, not from index_text.
    if (r.parts)
        return store_text(playlist_name(r), r.parts->text());
    return index_text(job_, r.model->track, &text) && store_text(playlist_name(r), text);
}

void JobTracks::describe(Presentation& presentation) const
{
    if (!multivariant_ || presentation.variants.empty())
        return;
    const Job& s = job_;
    VariantStream& v = presentation.variants.front().stream;
    bool have_default = false;
    uint64_t audio_peak = 0, audio_average = 0;
    std::vector<Rendition> audio;
    for (const RenditionOutput* r : audio_) {
        const AVStream* st = input_->streams[r->track];
        Rendition m;
        m.type = "AUDIO";
        m.group_id = kAudioGroup;
        m.language = stream_language(st);
        m.name = stream_name(st, "Audio " + std::to_string(audio.size() + 1));
        // The first stream that the input marks as default becomes DEFAULT; later marked streams
        // do not.
        m.is_default = !have_default && (st->disposition & AV_DISPOSITION_DEFAULT);
        have_default = have_default || m.is_default;
        m.channels = st->codecpar->ch_layout.nb_channels;
        m.uri = s.url_prefix + url_escape(playlist_name(*r));
        audio.push_back(std::move(m));
        // The variant is played with one of them: the largest counts.
        audio_peak = std::max(audio_peak, r->model->track.media.peak_bandwidth());
        audio_average = std::max(audio_average, r->model->track.media.average_bandwidth());
    }
    // The first audio stream is the default when the input marks none.
    if (!audio.empty() && !have_default)
        audio.front().is_default = true;
    // Names are made unique before the entries are moved into the models, in audio_ order.
    make_names_unique(audio);
    for (size_t k = 0; k < audio.size(); ++k)
        audio_[k]->model->media = std::move(audio[k]);
    // The subtitle renditions come after the audio ones, in track order.
    std::vector<Rendition> subtitles = subs_.renditions(kSubtitleGroup);
    for (size_t k = 0; k < subtitles.size(); ++k) {
        Rendition& m = subtitles[k];
        // A subtitle rendition's uri arrives as a bare file name, so here it gets the escaped form
        // and the job's prefix.
        m.uri = s.url_prefix + url_escape(m.uri);
        renditions_[audio_.size() + k].model->media = std::move(m);
    }

    if (!audio_.empty()) {
        v.audio_group = kAudioGroup;
        // Measured bit rates of the video alone get the audio's; the input's stated
        // rate, standing in before that, already counts every stream.
        if (audio_peak > 0) {
            v.bandwidth += audio_peak;
            v.average_bandwidth += audio_average;
        }
        // CODECS names every codec the variant is played with.
        const std::string codec = rfc6381_codec(input_->streams[audio_.front()->track]->codecpar);
        // For example, "avc1.64001f" and "mp4a.40.2" give "avc1.64001f,mp4a.40.2". Only the first
        // audio rendition's codec is added, and CODECS is emptied when either part is unknown.
        v.codecs = v.codecs.empty() || codec.empty() ? "" : v.codecs + "," + codec;
    }
    if (!subs_.empty())
        v.subtitle_group = kSubtitleGroup;
}

bool JobTracks::list_segment(RenditionOutput& r, uint32_t number, const SegmentTiming& timing, bool last)
{
    const std::string name = segment_name(r, number);
    // Subtitle segments are written whole by replace(): only an audio one is renamed.
    r.output->name_segment(name);
    Segment entry;
    // whole() renames the partial file to `name` and fills the entry with its URI.
    if (const int error = r.output->whole(number, job_.url_prefix + url_escape(name), &entry))
        return fail(format_text("could not rename '%s' to '%s': %s", store_.path(partial_segment_name(name)).c_str(),
                                store_.path(name).c_str(), std::strerror(error)));
    entry.whole_seconds = timing.whole_seconds;
    entry.seconds = timing.seconds;
    entry.key = r.key;
    if (const auto date = dates_.find(number); date != dates_.end()) {
        entry.date_time_ms = date->second;
        // Dates more than two numbers below this segment are pruned; for example, segment 10
        // erases the dates kept for segments under 8.
        dates_.erase(dates_.begin(), dates_.lower_bound(number > 2 ? number - 2 : 0));
    }
    r.output->hold(std::move(entry), true);
    Segment left;
    // list_held reports the segment that left the window, if any; a left.number of 0 means none
    // left.
    r.output->list_held(number, [&](const Segment& gone) { left = gone; });
    if (r.parts)
        r.parts->listed();
    if (last)
        r.model->track.media.end();
    if (!write_playlist(r))
        return false;
    if (left.number == 0)
        return true;
    // The retired file is removed now or kept for its grace period, as deferred_removal says.
    r.output->retire(segment_name(r, left.number), left, job_.deferred_removal);
    return true;
}

bool JobTracks::end_segments(uint32_t number, const SegmentTiming& timing, double end, bool last)
{
    // Without renditions there is nothing to list.
    if (!multivariant_)
        return true;
    if (!subs_.empty()) {
        std::string failed;
        if (last)
            subs_.finish(end);
        // Subtitle cues from the previous cut up to `end` are written as segment `number`.
        // segment_start_ moves forward only after this, and it is where the next cut begins.
        const int error = subs_.cut(number, segment_start_, end, [&](const std::string& name, const std::string& text) {
            const StoreFailure f = store_.replace(name, text, kTempName);
            return f ? f.error : 0;
        }, failed);
        if (error)
            return fail(format_text("could not write '%s': %s", store_.path(failed).c_str(), std::strerror(error)));
        subtitle_feed_.cut = number;
    }
    segment_start_ = end;
    for (RenditionOutput& r : renditions_) {
        // Subtitles, and every rendition at the last cut, are listed now. An audio segment instead
        // waits until a packet reaches `end`.
        if (!r.audio || last) {
            if (!list_segment(r, number, timing, last))
                return false;
            continue;
        }
        // A segment without a packet past the cut yet: it ends now.
        if (r.pending.pending && !close_pending(r))
            return false;
        // The segment ends at `end` and is later listed with the main variant's timing.
        r.pending.set(end, timing);
    }
    return true;
}

bool JobTracks::finish(uint32_t number, const SegmentTiming& timing, double end, bool list)
{
    bool ok = true;
    // Every audio writer is finished even after an earlier step fails; ok keeps only the first
    // failure.
    for (RenditionOutput* r : audio_) {
        if (r->pending.pending && ok)
            ok = close_pending(*r);
        if (ok && r->started && !flush_fragment(*r))
            ok = false;
        if (r->parts) {
            if (ok && r->started && list && !r->parts->segment_ends())
                ok = r->parts->failure().empty() ? false : fail(r->parts->failure());
            r->parts->end();
        }
        if (!r->output->writer().finish() && ok)
            ok = fail(writer_failure(*r));
    }
    if (!multivariant_)
        return ok;
    if (ok && list) {
        // Listing the last segment ends every rendition's playlist through list_segment.
        if (!end_segments(number, timing, end, true))
            return false;
        // Parts' playlists went before the subtitles' last segment: their reports say it now.
        return write_part_playlists();
    }
    // The segment in hand is not listed anywhere: it goes, and the lists end.
    for (RenditionOutput* r : audio_)
        store_.discard(segment_name(*r, number));
    for (RenditionOutput& r : renditions_) {
        r.model->track.media.end();
        if (ok && !write_playlist(r))
            ok = false;
    }
    return ok;
}

bool JobTracks::write_part_playlists()
{
    for (const RenditionOutput* r : audio_)
        if (r->parts && !write_playlist(*r))
            return false;
    return true;
}

std::vector<JobTracks::DashAudio> JobTracks::dash_audio() const
{
    // This follows describe()'s DEFAULT rule, so the DASH Role main matches the multivariant
    // playlist's default; the bandwidth is the rendition's measured peak.
    std::vector<DashAudio> out;
    bool have_default = false;
    for (const RenditionOutput* r : audio_) {
        DashAudio a;
        a.base = r->base;
        a.stream = input_->streams[r->track];
        // As the multivariant playlist's DEFAULT: the first the input marks, else the first.
        a.is_default = !have_default && (a.stream->disposition & AV_DISPOSITION_DEFAULT);
        have_default = have_default || a.is_default;
        a.bandwidth = r->model->track.media.peak_bandwidth();
        out.push_back(std::move(a));
    }
    if (!out.empty() && !have_default)
        out.front().is_default = true;
    return out;
}

std::vector<JobTracks::DashText> JobTracks::dash_text() const
{
    std::vector<DashText> out;
    const std::vector<Rendition> renditions = subs_.renditions(kSubtitleGroup);
    for (size_t k = 0; k < subs_.size(); ++k)
        out.push_back({subs_.whole_name(k), subs_.language(k), renditions[k].is_default});
    return out;
}
