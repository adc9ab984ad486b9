// One track's segments on their way out, for the copy job's variant, every variant of a
// ladder and every rendition alike: the writer of its segments, the segment in hand
// under its name in the store, the init segment of an fMP4 track, the whole segments
// waiting to be listed, the media and I-frame windows that list them, and the removal
// of what left the window. Where a cut falls stays with what feeds the track, when a
// whole segment is listed with the job that runs the tracks; messages with the caller.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iframes.h"
#include "init_segment.h"
#include "low_latency_parts.h"
#include "presentation.h"
#include "segment_writer.h"
#include "store.h"

class TrackOutput {
public:
    // `track` is the model the windows live in; its format and single_file are read as
    // the job goes, so they may be set after this is made.
    TrackOutput(LocalStore& store, Track& track, InitSegmentFile init)
        : store_(store), track_(track), init_(std::move(init))
    {
    }

    LocalStore& store() const { return store_; }
    PlaylistWindow& window() const { return track_.media; }
    const MediaPlaylist& playlist() const { return track_.media.playlist(); }
    const InitSegmentFile& init() const { return init_; }
    // Name of the segment in hand ("" before the first).
    const std::string& current() const { return current_; }

    // The writer of the track's segments, owned from now on.
    void set_writer(std::unique_ptr<SegmentWriter> writer) { writer_ = std::move(writer); }
    bool has_writer() const { return bool(writer_); }
    SegmentWriter& writer() const { return *writer_; }
    // The writer goes on into the file at `path`: its first, or the next segment's.
    bool open_file(const std::string& path)
    {
        const bool ok = opened_ ? writer_->begin_segment(path) : writer_->start(path);
        opened_ = opened_ || ok;
        return ok;
    }
    bool opened() const { return opened_; }

    // The segment in hand is `name` from now on.
    void name_segment(std::string name) { current_ = std::move(name); }
    // Its bytes go to a dot-file, `*partial_path`, until it is whole; 0 or an errno.
    int prepare_segment(std::string* partial_path) const { return store_.prepare_segment(current_, partial_path); }
    // The segment in hand is whole and under its name (a single file is written in
    // place and only told of); 0 or the errno of the rename.
    int segment_done() const;
    // segment_done(), and the segment's entry as far as the track knows it: `number`,
    // `uri` and its size on disk (none for subtitles, which are replaced whole).
    int whole(uint32_t number, std::string uri, Segment* entry) const;
    // Once written (of `length` bytes, -1 when not known), the init segment is stored and
    // named at `uri` by the media playlist; 0 also before it is written.
    int settle_init(bool written, int64_t length, const std::string& uri)
    {
        return init_.settle(store_, written, length, track_.media, uri);
    }

    // Lists a whole segment; the one that left the window for it (number 0 when none did).
    Segment list(Segment entry, bool starts_on_key) { return track_.media.add(std::move(entry), starts_on_key); }
    // The segment in hand, whole, waits to be listed until every track of the job has
    // its own (a ladder's variants list in step).
    void hold(Segment entry, bool starts_on_key) { held_.push_back({current_, std::move(entry), starts_on_key}); }
    // Lists the held segments up to number `last`, oldest first; `each` is told, after
    // each, of the one that left the window for it. True when any was listed.
    bool list_held(uint32_t last, const std::function<void(const Segment& left)>& each);
    // The held segments go unlisted.
    void drop_held();
    // The key frames of the segment just listed: read back from its bytes, or as found
    // while it was written.
    void list_key_frames(const FileSpan& segment, const FileSpan& init);
    void list_found_key_frames(const std::vector<KeyFrameRange>& frames);
    // The I-frame playlist's text, its window following the media window; false while it
    // lists no key frame (it is then not written).
    bool iframe_text(std::string* text);
    // A segment that left the window goes from the store, after its grace when
    // `deferred`; the grace in seconds.
    double retire(const std::string& name, const Segment& left, bool deferred)
    {
        return store_.retire(name, track_.media.playlist(), left, deferred);
    }

    // The segment in hand is not listed: it does not stay on disk (a single file keeps
    // the ranges listed before it), nor does an init segment nothing lists.
    void drop_current();
    // A track that lists nothing leaves no init segment behind.
    void drop_init() const;

private:
    bool fmp4() const { return track_.format == SegmentFormat::Fmp4; }

    LocalStore& store_;
    Track& track_;
    InitSegmentFile init_;
    std::unique_ptr<SegmentWriter> writer_;
    bool opened_ = false;
    std::string current_;
    std::optional<KeyFrameReadBack> key_frames_;
    struct Held {
        std::string name;
        Segment entry;
        bool starts_on_key;
    };
    std::deque<Held> held_;
};

// Low-Latency HLS on a track whose packets are pushed to it (a ladder's variant): the
// segment in hand is also cut into parts where a packet of the track's clock stream
// would take the part in hand past the target, and the playlist lists them with the
// other tracks' reports. Its segments' cuts stay with what feeds the track.
class TrackParts {
public:
    // `out` writes fragmented MP4; packets of kind `clock` (every packet when none), with
    // `time_base`, time the parts; `write_playlist` writes the track's playlist, with
    // text(), which `reports` hears of at `playlist_uri` (with `up`, as RenditionReports::join()).
    TrackParts(TrackOutput& out, double part_duration, std::string basename, std::string suffix,
               LowLatencyParts::Uri uri, std::optional<MediaKind> clock, AVRational time_base,
               RenditionReports* reports, const std::string& playlist_uri, std::function<bool()> write_playlist,
               const std::string& up = {});

    // Before `p` is written: the part in hand ends when `p` would take it past the target,
    // and the playlist lists it. False when that failed (failure() says why).
    bool before(const SourcePacket& p);
    // The segment in hand, flushed, ends `seconds` after its first packet; without them,
    // where its last packet ends.
    bool segment_ends(double seconds);
    bool segment_ends() { return end_part(last_end_, true); }
    // Segment `number` begins.
    void segment_begins(uint32_t number) { parts_.begin_segment(number); }
    // Whole segments were listed.
    void listed() { parts_.segment_listed(out_.playlist()); }
    // The input has ended.
    void end() { parts_.end(); }
    // The media playlist's text.
    std::string text();
    const std::string& failure() const { return failure_; }

private:
    bool end_part(double end, bool segment_ends);

    TrackOutput& out_;
    LowLatencyParts parts_;
    const LowLatencyParts::Uri uri_;
    const std::optional<MediaKind> clock_;
    const AVRational time_base_;
    RenditionReports* const reports_;
    const size_t index_;
    const std::function<bool()> write_playlist_;
    int64_t last_ts_ = AV_NOPTS_VALUE; // of the last clock packet
    int64_t step_ = 0;                 // from the one before
    double last_end_ = 0;              // where it ends, in seconds
    std::string failure_;
};
