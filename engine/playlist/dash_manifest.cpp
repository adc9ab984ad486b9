/*
 * Builds MPD XML from plain structs and keeps the per-stream segment timing that feeds them.
 * dash_manifest_text writes the MPD attributes and each period. adaptation_set_text writes either
 * a BaseURL for a whole file or a SegmentTemplate, whose timeline timeline_text writes after
 * compacting runs. The representations follow. DashTimeline accumulates segment boundaries in
 * seconds and converts each boundary to ticks, so a duration is the difference of two rounded
 * boundaries.
 */
#include "dash_manifest.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <numeric>

#include "text.h"

namespace {

std::string xml_escaped(const std::string& text)
{
    std::string out;
    // Bytes are taken as unsigned, so UTF-8 bytes above 0x7f pass through unchanged. Control
    // bytes, including tab, CR and LF, are dropped rather than escaped.
    for (const unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Control characters have no place in an attribute.
            if (c >= 0x20 && c != 0x7f)
                out += char(c);
        }
    }
    return out;
}

std::string attribute(const char* name, const std::string& value)
{
    return std::string(" ") + name + "=\"" + xml_escaped(value) + "\"";
}

std::string number_attribute(const char* name, long long value)
{
    return format_text(" %s=\"%lld\"", name, value);
}

// Runs of equal durations, each run starting where the one before ends, become one S
// with @r; a start that is not the previous end is written as @t.
std::vector<DashTimelineEntry> compacted(const std::vector<DashTimelineEntry>& in)
{
    std::vector<DashTimelineEntry> out;
    for (const DashTimelineEntry& e : in) {
        if (!out.empty()) {
            DashTimelineEntry& last = out.back();
            // A run ends at t + d * (repeat + 1). With t=0, d=2000, r=2 it ends at 6000, so a
            // following entry t=6000, d=2000 turns it into r=3.
            const int64_t end = last.t + last.d * (int64_t(last.repeat) + 1);
            // Only single entries are merged; an entry that already carries a repeat starts a run
            // of its own.
            if (e.t == end && e.d == last.d && e.repeat == 0) {
                ++last.repeat;
                continue;
            }
        }
        out.push_back(e);
    }
    return out;
}

std::string timeline_text(const std::vector<DashTimelineEntry>& timeline, const std::string& indent)
{
    std::string text = indent + "<SegmentTimeline>\n";
    // Starting from -1 makes the first S carry @t unless its start is -1.
    int64_t end = -1;
    for (const DashTimelineEntry& e : compacted(timeline)) {
        text += indent + "  <S";
        // @t is left out when an S starts where the previous run ended, since the player derives
        // it.
        if (e.t != end)
            text += number_attribute("t", e.t);
        text += number_attribute("d", e.d);
        if (e.repeat)
            text += number_attribute("r", e.repeat);
        text += "/>\n";
        end = e.t + e.d * (int64_t(e.repeat) + 1);
    }
    return text + indent + "</SegmentTimeline>\n";
}

std::string representation_text(const DashRepresentation& r, const std::string& indent)
{
    std::string text = indent + "<Representation" + attribute("id", r.id) +
                       number_attribute("bandwidth", (long long)r.bandwidth);
    if (!r.codecs.empty())
        text += attribute("codecs", r.codecs);
    if (r.width > 0 && r.height > 0)
        text += number_attribute("width", r.width) + number_attribute("height", r.height);
    if (!r.frame_rate.empty())
        text += attribute("frameRate", r.frame_rate);
    if (r.audio_sampling_rate > 0)
        text += number_attribute("audioSamplingRate", r.audio_sampling_rate);
    return text + "/>\n";
}

std::string adaptation_set_text(const DashAdaptationSet& a)
{
    std::string text = "    <AdaptationSet" + number_attribute("id", a.id);
    if (!a.content_type.empty())
        text += attribute("contentType", a.content_type);
    text += attribute("mimeType", a.mime_type);
    if (!a.lang.empty())
        text += attribute("lang", a.lang);
    // Alignment is claimed only for templated sets, whose segments share a timeline.
    if (a.base_url.empty())
        text += " segmentAlignment=\"true\"";
    // Maximum sizes are written only for video sets with more than one representation. Zero sizes
    // are skipped by the test below.
    if (a.content_type == "video" && a.representations.size() > 1) {
        int max_width = 0, max_height = 0;
        for (const DashRepresentation& r : a.representations)
            max_width = std::max(max_width, r.width), max_height = std::max(max_height, r.height);
        if (max_width > 0 && max_height > 0)
            text += number_attribute("maxWidth", max_width) + number_attribute("maxHeight", max_height);
    }
    text += ">\n";
    if (a.main)
        text += "      <Role schemeIdUri=\"urn:mpeg:dash:role:2011\" value=\"main\"/>\n";
    if (a.channels > 0)
        text += "      <AudioChannelConfiguration "
                "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\"" +
                number_attribute("value", a.channels) + "/>\n";
    if (!a.base_url.empty()) {
        text += "      <BaseURL>" + xml_escaped(a.base_url) + "</BaseURL>\n";
    } else {
        text += "      <SegmentTemplate" + number_attribute("timescale", a.timescale);
        if (!a.initialization.empty())
            text += attribute("initialization", a.initialization);
        text += attribute("media", a.media) + number_attribute("startNumber", a.start_number);
        // A zero offset is the default and is left out.
        if (a.presentation_time_offset)
            text += number_attribute("presentationTimeOffset", a.presentation_time_offset);
        text += ">\n" + timeline_text(a.timeline, "        ") + "      </SegmentTemplate>\n";
    }
    for (const DashRepresentation& r : a.representations)
        text += representation_text(r, "      ");
    return text + "    </AdaptationSet>\n";
}

} // namespace

std::string dash_duration(int64_t ms)
{
    // Negative durations clamp to zero; 12345 ms gives "PT12.345S".
    if (ms < 0)
        ms = 0;
    return format_text("PT%lld.%03lldS", (long long)(ms / 1000), (long long)(ms % 1000));
}

std::string dash_date_time(int64_t ms)
{
    // Times before the epoch are written as the epoch itself.
    const time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : 0);
    tm utc{};
    gmtime_r(&seconds, &utc);
    return format_text("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms >= 0 ? ms % 1000 : 0));
}

std::string dash_frame_rate(double fps)
{
    // The negated test also rejects NaN. Rates above a million give "".
    if (!(fps > 0) || fps > 1e6)
        return "";
    const double whole = std::round(fps);
    // A rate within 0.001 of an integer is written as that integer, so 25.0004 gives "25".
    if (std::fabs(fps - whole) < 0.001)
        return format_text("%lld", (long long)whole);
    // NTSC rates: N*1000/1001.
    const double ntsc = std::round(fps * 1.001);
    // For 29.97, 29.97 * 1.001 rounds to 30, and 30 / 1.001 is within 0.001 of 29.97, giving
    // "30000/1001".
    if (std::fabs(fps - ntsc / 1.001) < 0.001)
        return format_text("%lld/1001", (long long)ntsc * 1000);
    // Other rates become a reduced ratio of milliframes: 12.5 gives 12500/1000, and dividing by
    // the gcd of 500 gives "25/2".
    long long num = std::llround(fps * 1000), den = 1000;
    const long long g = std::gcd(num, den);
    return format_text("%lld/%lld", num / g, den / g);
}

std::string dash_template_literal(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Each '$' is doubled, so "a$b" becomes "a$$b" and is not read as an identifier.
        out += c;
        if (c == '$')
            out += '$';
    }
    return out;
}

std::string dash_manifest_text(const DashManifest& m)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                       "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\"";
    text += attribute("type", m.dynamic ? "dynamic" : "static");
    if (m.dynamic) {
        text += attribute("availabilityStartTime", dash_date_time(m.availability_start_ms));
        text += attribute("publishTime", dash_date_time(m.publish_ms));
        if (m.minimum_update_ms > 0)
            text += attribute("minimumUpdatePeriod", dash_duration(m.minimum_update_ms));
        // A value of -1 leaves the attribute out, while 0 is written as a zero-depth window.
        if (m.time_shift_buffer_ms >= 0)
            text += attribute("timeShiftBufferDepth", dash_duration(m.time_shift_buffer_ms));
        if (m.suggested_delay_ms >= 0)
            text += attribute("suggestedPresentationDelay", dash_duration(m.suggested_delay_ms));
    }
    if (m.duration_ms >= 0)
        text += attribute("mediaPresentationDuration", dash_duration(m.duration_ms));
    text += attribute("minBufferTime", dash_duration(m.min_buffer_ms)) + ">\n";
    if (!m.base_url.empty())
        text += "  <BaseURL>" + xml_escaped(m.base_url) + "</BaseURL>\n";
    for (const DashPeriod& p : m.periods) {
        text += "  <Period" + attribute("id", p.id) + attribute("start", dash_duration(p.start_ms)) + ">\n";
        for (const DashAdaptationSet& a : p.sets)
            text += adaptation_set_text(a);
        text += "  </Period>\n";
    }
    // UTCTiming is written only for dynamic manifests that have a URL.
    if (m.dynamic && !m.utc_timing_url.empty())
        text += "  <UTCTiming" + attribute("schemeIdUri", m.utc_timing_scheme) +
                attribute("value", m.utc_timing_url) + "/>\n";
    return text + "</MPD>\n";
}

int64_t DashTimeline::ticks(double seconds) const
{
    // llround rounds halves away from zero.
    return std::llround(seconds * timescale_);
}

void DashTimeline::start_at(double seconds)
{
    // Only the first call sets the origin; later calls change nothing.
    if (started_)
        return;
    started_ = true;
    origin_ = next_ = seconds;
}

void DashTimeline::add(uint32_t number, double seconds)
{
    // Both ends come from accumulated seconds, so neighbours meet exactly. At timescale 1000,
    // three 0.0333 s segments give t 0 d 33, t 33 d 34 and t 67 d 33, summing to 100 ticks rather
    // than the 99 that rounding each duration would give.
    const int64_t t = ticks(next_);
    next_ += seconds;
    segments_.push_back({number, t, ticks(next_) - t});
}

void DashTimeline::drop_before(uint32_t number)
{
    // Removal stops at the first segment numbered at or above `number`, so this relies on segments
    // being added in increasing order.
    while (!segments_.empty() && segments_.front().number < number)
        segments_.pop_front();
}

std::vector<DashTimelineEntry> DashTimeline::entries() const
{
    std::vector<DashTimelineEntry> out;
    // Each segment gets repeat 0; merging runs is left to the writer.
    for (const Segment& s : segments_)
        out.push_back({s.t, s.d, 0});
    return out;
}

std::vector<DashTimelineEntry> DashTimeline::entries(uint32_t from, uint32_t until, uint32_t* first) const
{
    std::vector<DashTimelineEntry> out;
    for (const Segment& s : segments_) {
        // `from` is included and `until` excluded. `*first` is written only when some segment
        // matches and is otherwise left as it was.
        if (s.number < from || s.number >= until)
            continue;
        if (out.empty())
            *first = s.number;
        out.push_back({s.t, s.d, 0});
    }
    return out;
}
