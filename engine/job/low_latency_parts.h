// A low-latency job's partial segments: where each part of the segment in hand ends,
// its file ("<index>-<n>.<k>.m4s", the part's bytes of the segment file, which is the
// parts one after another), which parts the playlist lists, and when a part's file goes.
// The loop flushes the writer at each part's end and hands the bytes on here.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "job.h"
#include "low_latency.h"
#include "packet_source.h"
#include "store.h"

class LowLatencyParts {
public:
    // A track's parts, "<basename>-<n>.<k><suffix>" in `store`, listed at `uri(name)`.
    using Uri = std::function<std::string(const std::string& name)>;
    LowLatencyParts(LocalStore& store, double part_duration, std::string basename, std::string suffix, Uri uri);
    // The copy job's variant.
    LowLatencyParts(const Job& job, LocalStore& store);

    // Segment `number` begins; its first part with the next clock packet.
    void begin_segment(uint32_t number);
    // True when the part in hand ends before `p`: `p` would take it past the target.
    bool wants_part(const SourcePacket& p) const;
    // `p` goes into the segment in hand.
    void add(const SourcePacket& p);
    // The part in hand ends at input time `end`; the segment file being written
    // (`partial_path`) holds `file_bytes` bytes, flushed. Its part file is stored and told.
    // 0, or an errno. A part without a clock packet is no part: nothing happens.
    int end_part(const std::string& partial_path, int64_t file_bytes, double end);
    // Whole segments were listed in `playlist`: parts more than three target durations
    // from its end leave the list, and their files go after three more. Parts of segments
    // not listed yet (a ladder's variant waits for the others) stay.
    void segment_listed(const MediaPlaylist& playlist);
    // The job ends: the part in hand is no part, and nothing is hinted.
    void end() { ended_ = true; }

    bool any_part() const { return parts_written_ > 0; }
    // Input time of the segment in hand's first clock packet.
    double segment_start() const { return segment_start_; }
    // The tags for the next playlist written. Parts follow the last segment listed: those
    // of the segment after it, and the hint for the next; parts of a later segment wait
    // until that one is listed.
    const LowLatencyTags& tags();
    // The other renditions' reports for the next playlist written.
    void set_reports(std::vector<RenditionReport> reports) { tags_.rendition_reports = std::move(reports); }
    // Where this track's playlist stands, for the other renditions' reports: the last
    // segment it lists parts or the whole of, and its last part.
    RenditionReport report(std::string uri) const;

    // Where `p` stands for parts: its decode time in seconds (its clock reading when it
    // has none). Parts follow decode order, which B-frames make differ from the clock's.
    static double time_of(const SourcePacket& p);
    // Name of part `k` of segment `n`.
    std::string part_name(uint32_t n, uint32_t k) const;

private:
    // The segment that the playlist lists next.
    uint32_t next_listed() const { return listed_ ? listed_ + 1 : first_; }

    LocalStore& store_;
    const double part_duration_;
    const std::string basename_;
    const std::string suffix_;
    const Uri uri_;
    LowLatencyTags tags_;
    uint32_t first_ = 0;   // number of the first segment begun
    uint32_t listed_ = 0;  // of the last listed whole
    uint32_t segment_ = 0;
    uint32_t part_ = 0;         // index of the part in hand
    double segment_start_ = 0;
    double part_start_ = NAN;   // its first clock packet's time; NaN before one
    bool part_key_ = false;     // that packet was a key frame
    int64_t part_offset_ = 0;   // where it begins in the segment file
    uint64_t parts_written_ = 0;
    bool ended_ = false;
};

// The low-latency tracks of one job, each reporting where the others stand
// (EXT-X-RENDITION-REPORT). Not owned.
class RenditionReports {
public:
    // A track whose playlist is at `uri`, as the multivariant playlist names it; its index.
    // `up` leads from its playlist's folder to the multivariant playlist's, before the
    // others' relative URIs ("../" for a ladder's variant; "" where URIs are absolute).
    size_t join(std::string uri, const LowLatencyParts* parts, std::string up = {})
    {
        members_.push_back({std::move(uri), parts, nullptr, std::move(up)});
        return members_.size() - 1;
    }
    // A track of whole segments alone (WebVTT subtitles), reported by its last.
    void join(std::string uri, const MediaPlaylist* whole) { members_.push_back({std::move(uri), nullptr, whole, {}}); }
    // Where every track but `index` stands now, by the URIs that reach them from its playlist.
    std::vector<RenditionReport> others(size_t index) const;

private:
    struct Member {
        std::string uri;
        const LowLatencyParts* parts;
        const MediaPlaylist* whole;
        std::string up;
    };
    std::vector<Member> members_;
};

// Removes part files of this index name ("<index>-<n>.<k>.m4s") an earlier job left.
void remove_stale_parts(const std::string& directory, const std::string& index_name);
