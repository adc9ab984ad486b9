/*
 * Keeps one track's segment in hand, its held whole segments and its windows in the store, and
 * cuts fMP4 segments into Low-Latency parts. A segment is prepared under a partial name, made
 * whole by segment_done() and turned into an entry by whole(). It is then held until list_held()
 * lists it. drop_current() and drop_held() remove what was never listed. TrackParts times parts by
 * the clock stream's decode timestamps and writes the playlist after each part that does not end a
 * segment.
 */
#include "track_output.h"

#include <cstring>

#include "low_latency.h"
#include "playlist.h"
#include "text.h"

int TrackOutput::segment_done() const
{
    // Separate segments of other formats are renamed from their partial file; a single file and
    // WebVTT are written in place, so the store is only told.
    if (!track_.single_file && track_.format != SegmentFormat::WebVtt)
        return store_.segment_done(current_);
    store_.stored(current_);
    return 0;
}

int TrackOutput::whole(uint32_t number, std::string uri, Segment* entry) const
{
    if (const int error = segment_done())
        return error;
    entry->number = number;
    entry->uri = std::move(uri);
    entry->bytes = track_.format == SegmentFormat::WebVtt ? 0 : store_.size(current_);
    return 0;
}

bool TrackOutput::list_held(uint32_t last, const std::function<void(const Segment& left)>& each)
{
    bool any = false;
    // Stops at the first held entry past `last`; later ones stay held for a later listing.
    while (!held_.empty() && held_.front().entry.number <= last) {
        Held h = std::move(held_.front());
        held_.pop_front();
        each(list(std::move(h.entry), h.starts_on_key));
        any = true;
    }
    return any;
}

void TrackOutput::drop_held()
{
    for (const Held& h : held_)
        store_.discard(h.name);
    held_.clear();
}

void TrackOutput::list_key_frames(const FileSpan& segment, const FileSpan& init)
{
    // Created on first use with the format known at that moment, so the track's format must be set
    // before key frames are first listed.
    if (!key_frames_)
        key_frames_.emplace(fmp4());
    key_frames_->list(track_.iframes, track_.media.playlist(), segment, init);
}

void TrackOutput::list_found_key_frames(const std::vector<KeyFrameRange>& frames)
{
    if (!key_frames_)
        key_frames_.emplace(fmp4());
    key_frames_->list_found(track_.iframes, track_.media.playlist(), frames);
}

bool TrackOutput::iframe_text(std::string* text)
{
    if (!track_.iframes.any_listed())
        return false;
    track_.iframes.follow(track_.media.playlist());
    *text = iframe_playlist_text(track_);
    return true;
}

void TrackOutput::drop_current()
{
    if (!track_.single_file)
        store_.discard(current_);
    else if (!track_.media.any_listed())
        store_.remove(current_);
    if (!track_.media.any_listed())
        drop_init();
}

void TrackOutput::drop_init() const
{
    if (fmp4())
        init_.discard_unlisted(store_);
}

TrackParts::TrackParts(TrackOutput& out, double part_duration, std::string basename, std::string suffix,
                       LowLatencyParts::Uri uri, std::optional<MediaKind> clock, AVRational time_base,
                       RenditionReports* reports, const std::string& playlist_uri, std::function<bool()> write_playlist,
                       const std::string& up)
    : out_(out), parts_(out.store(), part_duration, std::move(basename), std::move(suffix), uri), uri_(uri),
      clock_(clock), time_base_(time_base), reports_(reports),
      index_(reports ? reports->join(playlist_uri, &parts_, up) : 0), write_playlist_(std::move(write_playlist))
{
}

bool TrackParts::before(const SourcePacket& in)
{
    const AVPacket* packet = in.packet;
    if ((clock_ && in.kind != *clock_) || !packet)
        return true;
    // Timed by decode order, as the parts follow it.
    const int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts == AV_NOPTS_VALUE)
        return true;
    SourcePacket p;
    p.kind = in.kind;
    p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    p.drives_clock = true;
    p.clock = double(ts) * av_q2d(time_base_);
    // An encoder may leave the length out: the last step between packets stands in.
    if (last_ts_ != AV_NOPTS_VALUE && ts > last_ts_)
        step_ = ts - last_ts_;
    last_ts_ = ts;
    p.clock_end = p.clock + double(packet->duration > 0 ? packet->duration : step_) * av_q2d(time_base_);
    last_end_ = p.clock_end;
    // The writer is flushed first so that file_bytes() counts every byte of the part being ended.
    if (parts_.wants_part(p) && out_.writer().flush() && !end_part(p.clock, false))
        return false;
    parts_.add(p);
    return true;
}

bool TrackParts::segment_ends(double seconds)
{
    return end_part(parts_.segment_start() + seconds, true);
}

bool TrackParts::end_part(double end, bool segment_ends)
{
    // The first part needs the init segment that the playlist's map names.
    const auto& mp4 = static_cast<Fmp4SegmentWriter&>(out_.writer());
    // The init segment is settled before any part, so the map is listed before the first part.
    if (const int error = out_.settle_init(mp4.init_written(), -1, uri_(out_.init().name()))) {
        failure_ = format_text("cannot finish '%s': %s", out_.store().path(out_.init().name()).c_str(),
                               std::strerror(error));
        return false;
    }
    const std::string partial = out_.store().path(partial_segment_name(out_.current()));
    if (const int error = parts_.end_part(partial, out_.writer().file_bytes(), end)) {
        failure_ = format_text("cannot write a part of '%s': %s", out_.store().path(out_.current()).c_str(),
                               std::strerror(error));
        return false;
    }
    // When the part ends a segment, the playlist is not written here.
    return segment_ends || write_playlist_();
}

std::string TrackParts::text()
{
    if (reports_)
        parts_.set_reports(reports_->others(index_));
    return low_latency_playlist_text(out_.playlist(), parts_.tags());
}
