#include "track_output.h"

#include "playlist.h"

int TrackOutput::segment_done() const
{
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
