#include "dash_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "codecs.h"
#include "renditions.h"
#include "text.h"
#include "url.h"

namespace {

const char* const kTempName = ".velomar-mpd.tmp";

int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string dash_manifest_name(const std::string& index_name)
{
    return index_name + ".mpd";
}

DashOutput::Settings DashOutput::Settings::of_job(const std::string& index_name, const std::string& base_url,
                                                 bool paced, uint32_t segment_duration, uint32_t max_segments,
                                                 const std::string& utc_url)
{
    Settings s;
    s.mpd_name = dash_manifest_name(index_name);
    s.base_url = base_url;
    s.dynamic = paced || max_segments != 0;
    s.target_seconds = segment_duration;
    s.window_segments = max_segments;
    s.utc_timing_url = utc_url;
    return s;
}

DashOutput::DashOutput(LocalStore& store, Settings settings) : store_(store), settings_(std::move(settings)) {}

bool DashOutput::listed(const Presentation& presentation)
{
    if (presentation.variants.empty())
        return false;
    const uint32_t before = last_number_;
    listed(presentation.variants.front().track.media.playlist(), listed_by_every_track(presentation));
    return last_number_ != before;
}

void DashOutput::listed(const MediaPlaylist& playlist, uint32_t whole)
{
    // Those not seen before are at its end.
    const uint32_t seen = waiting_.empty() ? last_number_ : waiting_.back().number;
    auto fresh = playlist.entries.end();
    while (fresh != playlist.entries.begin() && std::prev(fresh)->number > seen)
        --fresh;
    waiting_.insert(waiting_.end(), fresh, playlist.entries.end());
    size_t added = 0;
    for (; added < waiting_.size() && waiting_[added].number <= whole; ++added) {
        const Segment& e = waiting_[added];
        // The presentation's clock starts when its first segment began, as its date
        // says (--realtime), else when it was listed.
        if (availability_start_ms_ < 0)
            availability_start_ms_ =
                e.date_time_ms >= 0 ? e.date_time_ms : wall_ms() - std::llround(e.seconds * 1000);
        const int64_t t = timeline_.next_start();
        if (periods_.empty() || e.discontinuity) {
            // A live channel's break (a publisher gone and back) lasts on the wall clock: the
            // Period after it starts when its first segment began, as its date says, so that
            // players map its media to the right time; never before the media before it ends.
            int64_t start_ms = t - timeline_.origin();
            if (!periods_.empty() && e.date_time_ms >= 0)
                start_ms = std::max(start_ms, e.date_time_ms - availability_start_ms_);
            periods_.push_back({e.number, t, start_ms});
        }
        timeline_.add(e.number, e.seconds);
        last_number_ = e.number;
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(added));
    if (!playlist.entries.empty())
        timeline_.drop_before(playlist.entries.front().number);
}

std::string DashOutput::text(const std::vector<DashAdaptationSet>& sets, bool end, int64_t now_ms) const
{
    DashManifest m;
    m.base_url = settings_.base_url;
    // Once the job ends, a manifest that lists every segment becomes static; one of a
    // window stays dynamic (its first segments are gone), gains its duration and is no
    // longer updated, so players that hold it play to its end.
    m.dynamic = settings_.dynamic && !(end && settings_.window_segments == 0);
    m.min_buffer_ms = int64_t(settings_.target_seconds) * 1000;
    const int64_t ticks_per_ms = 1; // the timeline counts milliseconds
    // The last Period's end, breaks between Periods included.
    const int64_t end_ms =
        periods_.empty() ? 0 : periods_.back().start_ms + (timeline_.end() - periods_.back().t) / ticks_per_ms;
    if (m.dynamic) {
        const int64_t target_ms = int64_t(settings_.target_seconds) * 1000;
        // Players read the manifest twice a segment, so that a new segment is named to
        // them at most half a target after it is whole.
        const int64_t update_ms = target_ms / 2;
        m.availability_start_ms = availability_start_ms_;
        m.publish_ms = now_ms;
        if (!end)
            m.minimum_update_ms = update_ms;
        else
            m.duration_ms = end_ms;
        if (settings_.window_segments)
            m.time_shift_buffer_ms = (timeline_.end() - timeline_.first_start()) / ticks_per_ms;
        // Players stay this far behind the live edge: far enough that the segment
        // holding the playhead is whole (a segment runs past the target to its key
        // frame) and that a manifest update has since named it; nearer (a target), dash.js
        // ran dry at nearly every segment and fell further back with each stall.
        int64_t longest = 0;
        for (const DashTimelineEntry& e : timeline_.entries())
            longest = std::max(longest, e.d);
        m.suggested_delay_ms = std::max(target_ms, longest / ticks_per_ms) + update_ms;
        m.utc_timing_scheme = "urn:mpeg:dash:utc:http-iso:2014";
        m.utc_timing_url = settings_.utc_timing_url;
    } else {
        m.duration_ms = end_ms;
    }
    // One Period from each discontinuity to the next, with the segments of it still listed.
    for (size_t k = 0; k < periods_.size(); ++k) {
        const uint32_t until = k + 1 < periods_.size() ? periods_[k + 1].number : UINT32_MAX;
        uint32_t first = 0;
        const std::vector<DashTimelineEntry> timeline = timeline_.entries(periods_[k].number, until, &first);
        if (timeline.empty())
            continue;
        DashPeriod period;
        period.id = std::to_string(periods_[k].number);
        period.start_ms = periods_[k].start_ms;
        for (DashAdaptationSet set : sets) {
            // A live manifest lists a text track's segments, as the media's: players read a
            // whole file once.
            const bool text_segments = m.dynamic && !set.base_url.empty() && !set.media.empty();
            if (text_segments)
                set.base_url.clear();
            // A whole text file is timed from the start of the presentation's first Period.
            if (!set.base_url.empty() && k != 0)
                continue;
            if (set.base_url.empty()) {
                set.timescale = timeline_.timescale();
                set.start_number = first;
                set.presentation_time_offset = periods_[k].t;
                set.timeline = timeline;
            }
            // Their cues are timed as the whole file's, from the media's first picture: their
            // timeline starts there.
            if (text_segments) {
                set.presentation_time_offset -= timeline_.origin();
                for (DashTimelineEntry& e : set.timeline)
                    e.t -= timeline_.origin();
            }
            period.sets.push_back(std::move(set));
        }
        m.periods.push_back(std::move(period));
    }
    return dash_manifest_text(m);
}

int DashOutput::write(const std::vector<DashAdaptationSet>& sets, bool end, std::string* failure)
{
    if (timeline_.empty() || (!settings_.dynamic && !end))
        return 0;
    const StoreFailure f = store_.store_text(settings_.mpd_name, text(sets, end, wall_ms()), kTempName);
    if (f) {
        *failure = format_text("could not write '%s': %s", store_.path(settings_.mpd_name).c_str(),
                               std::strerror(f.error));
        return -1;
    }
    return 0;
}

void add_dash_track_sets(const JobTracks& tracks, std::vector<DashAdaptationSet>& sets)
{
    for (const JobTracks::DashAudio& a : tracks.dash_audio()) {
        const AVCodecParameters* par = a.stream->codecpar;
        DashAdaptationSet set;
        set.id = uint32_t(sets.size() + 1);
        set.content_type = "audio";
        set.mime_type = "audio/mp4";
        set.lang = stream_language(a.stream);
        set.main = a.is_default;
        set.channels = par->ch_layout.nb_channels;
        const std::string base = dash_template_literal(url_escape(a.base));
        set.initialization = base + "-init.mp4";
        set.media = base + "-$Number$.m4s";
        DashRepresentation r;
        r.id = "a" + std::to_string(set.id);
        // Before a segment is measured, the stream's stated rate.
        r.bandwidth = a.bandwidth ? a.bandwidth : par->bit_rate > 0 ? uint64_t(par->bit_rate) : 128000;
        r.codecs = rfc6381_codec(par);
        r.audio_sampling_rate = par->sample_rate;
        set.representations.push_back(std::move(r));
        sets.push_back(std::move(set));
    }
    for (const JobTracks::DashText& s : tracks.dash_text()) {
        DashAdaptationSet set;
        set.id = uint32_t(sets.size() + 1);
        set.content_type = "text";
        set.mime_type = "text/vtt";
        set.lang = s.language;
        set.main = s.is_default;
        set.base_url = url_escape(s.file);
        // Its segments, for a live manifest: "<index>.sub<k>-<n>.vtt".
        set.media = dash_template_literal(url_escape(s.file.substr(0, s.file.size() - 4))) + "-$Number$.vtt";
        DashRepresentation r;
        r.id = "t" + std::to_string(set.id);
        r.bandwidth = 256;
        set.representations.push_back(std::move(r));
        sets.push_back(std::move(set));
    }
}
