// The DASH manifest (MPD) of a job's fragmented MP4 segments, beside its HLS
// playlists: the same files, described as a SegmentTemplate with a SegmentTimeline.
// Like the playlist writers, the writer is a pure function of its data.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One S element: start and duration in the set's timescale, repeated `repeat` more times.
struct DashTimelineEntry {
    int64_t t = 0;
    int64_t d = 0;
    uint32_t repeat = 0;
};

struct DashRepresentation {
    std::string id; // also what $RepresentationID$ stands for in the templates
    uint64_t bandwidth = 0;
    std::string codecs;
    int width = 0, height = 0;
    std::string frame_rate; // "25", "30000/1001"; "" to leave out
    int audio_sampling_rate = 0;
};

struct DashAdaptationSet {
    uint32_t id = 0;
    std::string content_type; // "video", "audio", "text"; "" for video and audio in one file
    std::string mime_type;    // "video/mp4", "audio/mp4", "text/vtt"
    std::string lang;         // RFC 5646, "" when not known
    bool main = false;        // Role main
    int channels = 0;         // AudioChannelConfiguration, 0 to leave out
    // A whole file (a sidecar text track): a BaseURL and no template.
    std::string base_url;
    // SegmentTemplate
    uint32_t timescale = 1000;
    std::string initialization; // "" to leave out
    std::string media;
    uint32_t start_number = 1;
    int64_t presentation_time_offset = 0;
    std::vector<DashTimelineEntry> timeline; // compacted by the writer
    std::vector<DashRepresentation> representations;
};

struct DashPeriod {
    std::string id;
    int64_t start_ms = 0;
    std::vector<DashAdaptationSet> sets;
};

struct DashManifest {
    bool dynamic = false;
    std::string base_url; // "" for URLs relative to the MPD
    int64_t min_buffer_ms = 2000;
    int64_t duration_ms = -1; // mediaPresentationDuration, -1 to leave out
    // Dynamic only.
    int64_t availability_start_ms = 0; // ms since 1970 UTC
    int64_t publish_ms = 0;
    int64_t minimum_update_ms = 0;
    int64_t time_shift_buffer_ms = -1; // -1: no window
    int64_t suggested_delay_ms = -1;
    std::string utc_timing_scheme; // e.g. "urn:mpeg:dash:utc:http-iso:2014"
    std::string utc_timing_url;
    std::vector<DashPeriod> periods;
};

// The MPD text, LF line ends.
std::string dash_manifest_text(const DashManifest& manifest);

// xs:duration: "PT12.345S"
std::string dash_duration(int64_t ms);
// xs:dateTime in UTC: "2026-12-17T07:42:47.120Z"
std::string dash_date_time(int64_t ms);
// FrameRateType, an integer or a ratio: 25 -> "25", 29.97 -> "30000/1001"; "" for 0.
std::string dash_frame_rate(double fps);
// Text for a template, in which '$' stands for itself only when doubled.
std::string dash_template_literal(const std::string& text);

// The segments of one stream as a job lists them: exact durations in seconds,
// accumulated from the first segment's start, so that rounding to the timescale
// never lets the timeline drift from the media's own clock.
class DashTimeline {
public:
    explicit DashTimeline(uint32_t timescale = 1000) : timescale_(timescale) {}
    // The first segment starts at `seconds` on the media's clock.
    void start_at(double seconds);
    void add(uint32_t number, double seconds);
    // Segments before `number` left the window.
    void drop_before(uint32_t number);

    bool empty() const { return segments_.empty(); }
    uint32_t first_number() const { return segments_.empty() ? 1 : segments_.front().number; }
    // Start of the first listed segment and end of the last, in the timescale.
    int64_t first_start() const { return segments_.empty() ? 0 : segments_.front().t; }
    int64_t end() const { return segments_.empty() ? 0 : segments_.back().t + segments_.back().d; }
    int64_t origin() const { return ticks(origin_); }
    // Where the next segment added starts, in the timescale.
    int64_t next_start() const { return ticks(next_); }
    uint32_t timescale() const { return timescale_; }
    // One entry per listed segment (the writer compacts them).
    std::vector<DashTimelineEntry> entries() const;
    // Those of segments `from` to `until` (excluded); `first` gets the first one's number.
    std::vector<DashTimelineEntry> entries(uint32_t from, uint32_t until, uint32_t* first) const;

private:
    int64_t ticks(double seconds) const;
    struct Segment {
        uint32_t number;
        int64_t t, d;
    };
    uint32_t timescale_;
    double origin_ = 0;
    bool started_ = false;
    double next_ = 0; // where the next segment starts, seconds
    std::deque<Segment> segments_;
};
