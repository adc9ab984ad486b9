// The DASH manifest writer, golden text per case, and the timeline a job builds from
// its segments' exact durations.
#include <gtest/gtest.h>

#include <algorithm>

#include "dash_manifest.h"
#include "dash_output.h"

namespace {

DashAdaptationSet muxed_set()
{
    DashAdaptationSet a;
    a.id = 1;
    a.mime_type = "video/mp4";
    a.channels = 2;
    a.initialization = "clip-init.mp4";
    a.media = "clip-$Number$.m4s";
    a.timeline = {{0, 4000, 0}, {4000, 4000, 0}, {8000, 4000, 0}, {12000, 1500, 0}};
    DashRepresentation r;
    r.id = "1";
    r.bandwidth = 900762;
    r.codecs = "avc1.64001f,mp4a.40.2";
    r.width = 320;
    r.height = 240;
    r.frame_rate = "25";
    r.audio_sampling_rate = 48000;
    a.representations = {r};
    return a;
}

struct Case {
    const char* name;
    DashManifest manifest;
    const char* text;
};

std::vector<Case> cases()
{
    std::vector<Case> out;
    {
        DashManifest m;
        m.min_buffer_ms = 4000;
        m.duration_ms = 13500;
        m.periods = {{"1", 0, {muxed_set()}}};
        out.push_back({"static, one multiplexed representation, equal durations as @r", m,
                       R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-live:2011" type="static" mediaPresentationDuration="PT13.500S" minBufferTime="PT4.000S">
  <Period id="1" start="PT0.000S">
    <AdaptationSet id="1" mimeType="video/mp4" segmentAlignment="true">
      <AudioChannelConfiguration schemeIdUri="urn:mpeg:dash:23003:3:audio_channel_configuration:2011" value="2"/>
      <SegmentTemplate timescale="1000" initialization="clip-init.mp4" media="clip-$Number$.m4s" startNumber="1">
        <SegmentTimeline>
          <S t="0" d="4000" r="2"/>
          <S d="1500"/>
        </SegmentTimeline>
      </SegmentTemplate>
      <Representation id="1" bandwidth="900762" codecs="avc1.64001f,mp4a.40.2" width="320" height="240" frameRate="25" audioSamplingRate="48000"/>
    </AdaptationSet>
  </Period>
</MPD>
)"});
    }
    {
        // A ladder: rungs by $RepresentationID$, audio in its own set, a sidecar text
        // track; names that need escaping in XML and in a template.
        DashManifest m;
        m.base_url = "http://h/a&b/";
        m.duration_ms = 8000;
        DashAdaptationSet v;
        v.id = 1;
        v.content_type = "video";
        v.mime_type = "video/mp4";
        v.initialization = "$RepresentationID$/a$$b-init.mp4";
        v.media = "$RepresentationID$/a$$b-$Number$.m4s";
        v.presentation_time_offset = 1400;
        v.timeline = {{1400, 4000, 0}, {5400, 4000, 0}};
        v.representations = {{"720p", 3000000, "avc1.64001f", 1280, 720, "30000/1001", 0},
                             {"360p", 800000, "avc1.64001e", 640, 360, "30000/1001", 0}};
        DashAdaptationSet a = v;
        a.id = 2;
        a.content_type = "audio";
        a.mime_type = "audio/mp4";
        a.lang = "pt-BR";
        a.main = true;
        a.channels = 6;
        a.representations = {{"audio", 192000, "mp4a.40.2", 0, 0, "", 48000}};
        DashAdaptationSet t;
        t.id = 3;
        t.content_type = "text";
        t.mime_type = "text/vtt";
        t.lang = "fr";
        t.base_url = "sub\"1\".vtt";
        t.representations = {{"sub1", 256, "", 0, 0, "", 0}};
        m.periods = {{"1", 0, {v, a, t}}};
        out.push_back({"static ladder with audio and text sets", m,
                       R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-live:2011" type="static" mediaPresentationDuration="PT8.000S" minBufferTime="PT2.000S">
  <BaseURL>http://h/a&amp;b/</BaseURL>
  <Period id="1" start="PT0.000S">
    <AdaptationSet id="1" contentType="video" mimeType="video/mp4" segmentAlignment="true" maxWidth="1280" maxHeight="720">
      <SegmentTemplate timescale="1000" initialization="$RepresentationID$/a$$b-init.mp4" media="$RepresentationID$/a$$b-$Number$.m4s" startNumber="1" presentationTimeOffset="1400">
        <SegmentTimeline>
          <S t="1400" d="4000" r="1"/>
        </SegmentTimeline>
      </SegmentTemplate>
      <Representation id="720p" bandwidth="3000000" codecs="avc1.64001f" width="1280" height="720" frameRate="30000/1001"/>
      <Representation id="360p" bandwidth="800000" codecs="avc1.64001e" width="640" height="360" frameRate="30000/1001"/>
    </AdaptationSet>
    <AdaptationSet id="2" contentType="audio" mimeType="audio/mp4" lang="pt-BR" segmentAlignment="true">
      <Role schemeIdUri="urn:mpeg:dash:role:2011" value="main"/>
      <AudioChannelConfiguration schemeIdUri="urn:mpeg:dash:23003:3:audio_channel_configuration:2011" value="6"/>
      <SegmentTemplate timescale="1000" initialization="$RepresentationID$/a$$b-init.mp4" media="$RepresentationID$/a$$b-$Number$.m4s" startNumber="1" presentationTimeOffset="1400">
        <SegmentTimeline>
          <S t="1400" d="4000" r="1"/>
        </SegmentTimeline>
      </SegmentTemplate>
      <Representation id="audio" bandwidth="192000" codecs="mp4a.40.2" audioSamplingRate="48000"/>
    </AdaptationSet>
    <AdaptationSet id="3" contentType="text" mimeType="text/vtt" lang="fr">
      <BaseURL>sub&quot;1&quot;.vtt</BaseURL>
      <Representation id="sub1" bandwidth="256"/>
    </AdaptationSet>
  </Period>
</MPD>
)"});
    }
    {
        // Live: a window that has moved on (startNumber, the first S starts late), a gap
        // written as a fresh @t, the time server.
        DashManifest m;
        m.dynamic = true;
        m.availability_start_ms = 1797500000000;
        m.publish_ms = 1797500012345;
        m.minimum_update_ms = 2000;
        m.time_shift_buffer_ms = 6000;
        m.suggested_delay_ms = 6000;
        m.utc_timing_scheme = "urn:mpeg:dash:utc:http-iso:2014";
        m.utc_timing_url = "http://127.0.0.1:8080/velomar-time";
        DashAdaptationSet a = muxed_set();
        a.start_number = 4;
        a.timeline = {{6000, 2000, 0}, {8000, 2000, 0}, {10500, 1500, 0}};
        m.periods = {{"1", 0, {a}}};
        out.push_back({"dynamic window with a gap", m,
                       R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-live:2011" type="dynamic" availabilityStartTime="2026-12-17T09:33:20.000Z" publishTime="2026-12-17T09:33:32.345Z" minimumUpdatePeriod="PT2.000S" timeShiftBufferDepth="PT6.000S" suggestedPresentationDelay="PT6.000S" minBufferTime="PT2.000S">
  <Period id="1" start="PT0.000S">
    <AdaptationSet id="1" mimeType="video/mp4" segmentAlignment="true">
      <AudioChannelConfiguration schemeIdUri="urn:mpeg:dash:23003:3:audio_channel_configuration:2011" value="2"/>
      <SegmentTemplate timescale="1000" initialization="clip-init.mp4" media="clip-$Number$.m4s" startNumber="4">
        <SegmentTimeline>
          <S t="6000" d="2000" r="1"/>
          <S t="10500" d="1500"/>
        </SegmentTimeline>
      </SegmentTemplate>
      <Representation id="1" bandwidth="900762" codecs="avc1.64001f,mp4a.40.2" width="320" height="240" frameRate="25" audioSamplingRate="48000"/>
    </AdaptationSet>
  </Period>
  <UTCTiming schemeIdUri="urn:mpeg:dash:utc:http-iso:2014" value="http://127.0.0.1:8080/velomar-time"/>
</MPD>
)"});
    }
    return out;
}

TEST(DashManifest, GoldenText)
{
    for (const Case& c : cases())
        EXPECT_EQ(dash_manifest_text(c.manifest), c.text) << c.name;
}

TEST(DashManifest, TextFields)
{
    const std::pair<double, const char*> rates[] = {
        {25, "25"}, {29.97002997, "30000/1001"}, {59.94, "60000/1001"}, {23.976, "24000/1001"},
        {12.5, "25/2"}, {0, ""}, {-1, ""},
    };
    for (const auto& [fps, text] : rates)
        EXPECT_EQ(dash_frame_rate(fps), text) << fps;
    EXPECT_EQ(dash_duration(0), "PT0.000S");
    EXPECT_EQ(dash_duration(3723456), "PT3723.456S");
    EXPECT_EQ(dash_template_literal("a$b$$"), "a$$b$$$$");
}

// Durations that do not fall on the timescale are rounded from their running sum, so
// that the timeline ends where the media does and each S starts where the last ends.
TEST(DashManifest, TimelineKeepsToTheMediaClock)
{
    DashTimeline timeline;
    timeline.start_at(1.4);
    for (uint32_t n = 1; n <= 6; ++n)
        timeline.add(n, 1.0 / 3);
    EXPECT_EQ(timeline.origin(), 1400);
    EXPECT_EQ(timeline.end(), 3400);
    int64_t t = 1400;
    for (const DashTimelineEntry& e : timeline.entries()) {
        EXPECT_EQ(e.t, t);
        EXPECT_TRUE(e.d == 333 || e.d == 334) << e.d;
        t += e.d;
    }
    // A window that moves on: the first listed segment and its start follow; the
    // origin (presentationTimeOffset) stays.
    timeline.drop_before(5);
    EXPECT_EQ(timeline.first_number(), 5u);
    EXPECT_EQ(timeline.first_start(), 2733);
    EXPECT_EQ(timeline.origin(), 1400);
    ASSERT_EQ(timeline.entries().size(), 2u);
}

// A live manifest of 2 s segments whose media starts at 1.4 s, as a job with a window of
// `window` segments (0: none) makes it.
DashOutput live_dash(LocalStore& store, uint32_t window = 0)
{
    DashOutput::Settings settings;
    settings.dynamic = true;
    settings.target_seconds = 2;
    settings.window_segments = window;
    DashOutput dash(store, settings);
    dash.start_at(1.4);
    return dash;
}

// A discontinuity starts a Period: its start is where its first segment starts, its
// sets count from that segment and that time; a window that moves past the first
// Period leaves the second as it was. A whole text file goes in the first Period only.
TEST(DashOutput, DiscontinuityStartsAPeriod)
{
    LocalStore store("/nonexistent", nullptr);
    DashOutput dash = live_dash(store, 2);
    MediaPlaylist playlist;
    for (uint32_t n = 1; n <= 4; ++n) {
        Segment e;
        e.number = n;
        e.seconds = 2;
        e.discontinuity = n == 3;
        e.date_time_ms = 1000000;
        playlist.entries.push_back(e);
    }
    DashAdaptationSet video = muxed_set();
    DashAdaptationSet text;
    text.id = 2;
    text.content_type = "text";
    text.mime_type = "text/vtt";
    text.base_url = "clip.sub1.vtt";
    dash.listed(playlist);
    const std::string both = dash.text({video, text}, false, 1000000);
    EXPECT_NE(both.find("<Period id=\"1\" start=\"PT0.000S\">"), std::string::npos) << both;
    EXPECT_NE(both.find("<Period id=\"3\" start=\"PT4.000S\">"), std::string::npos) << both;
    EXPECT_NE(both.find("startNumber=\"3\" presentationTimeOffset=\"5400\""), std::string::npos) << both;
    EXPECT_NE(both.find("<S t=\"5400\" d=\"2000\" r=\"1\"/>"), std::string::npos) << both;
    EXPECT_EQ(both.find("<BaseURL>clip.sub1.vtt"), both.rfind("<BaseURL>clip.sub1.vtt")) << both;
    EXPECT_LT(both.find("<BaseURL>clip.sub1.vtt"), both.find("<Period id=\"3\"")) << both;

    playlist.entries.erase(playlist.entries.begin(), playlist.entries.begin() + 2);
    dash.listed(playlist);
    const std::string later = dash.text({video}, false, 1000000);
    EXPECT_EQ(later.find("<Period id=\"1\""), std::string::npos) << later;
    EXPECT_NE(later.find("<Period id=\"3\" start=\"PT4.000S\">"), std::string::npos) << later;
    EXPECT_EQ(later.find(" n=\""), std::string::npos) << later;
}

// A live channel's publisher gone for a while and back: the Period after the break
// starts at its first segment's date (the media before it ends earlier), the timeline
// goes on where it was, and the presentation lasts to the end of the last Period.
TEST(DashOutput, PeriodAfterABreakStartsAtItsDate)
{
    LocalStore store("/nonexistent", nullptr);
    DashOutput dash = live_dash(store);
    MediaPlaylist playlist;
    // Segments 1-2 from t0, then 7.5 s without a publisher.
    const int64_t t0 = 1797500000000;
    const std::pair<int64_t, bool> dates[] = {{t0, false}, {t0 + 2000, false}, {t0 + 11500, true}, {t0 + 13500, false}};
    uint32_t n = 0;
    for (const auto& [date, discontinuity] : dates) {
        Segment e;
        e.number = ++n;
        e.seconds = 2;
        e.discontinuity = discontinuity;
        e.date_time_ms = date;
        playlist.entries.push_back(e);
    }
    dash.listed(playlist);
    const std::string live = dash.text({muxed_set()}, false, t0 + 16000);
    EXPECT_NE(live.find("availabilityStartTime=\"2026-12-17T09:33:20.000Z\""), std::string::npos) << live;
    EXPECT_NE(live.find("<Period id=\"3\" start=\"PT11.500S\">"), std::string::npos) << live;
    EXPECT_NE(live.find("startNumber=\"3\" presentationTimeOffset=\"5400\""), std::string::npos) << live;
    const std::string ended = dash.text({muxed_set()}, true, t0 + 16000);
    EXPECT_NE(ended.find("<Period id=\"3\" start=\"PT11.500S\">"), std::string::npos) << ended;
    EXPECT_NE(ended.find("mediaPresentationDuration=\"PT15.500S\""), std::string::npos) << ended;
}

// A live manifest lists a text track's WebVTT segments on the timeline of its cues, which
// starts at the media's first picture; a finished one names the whole file.
TEST(DashOutput, TextSegmentsWhileLive)
{
    LocalStore store("/nonexistent", nullptr);
    DashOutput dash = live_dash(store);
    MediaPlaylist playlist;
    for (uint32_t n = 1; n <= 2; ++n) {
        Segment e;
        e.number = n;
        e.seconds = 2;
        e.date_time_ms = 1000000;
        playlist.entries.push_back(e);
    }
    dash.listed(playlist);
    DashAdaptationSet text;
    text.id = 2;
    text.content_type = "text";
    text.mime_type = "text/vtt";
    text.base_url = "clip.sub1.vtt";
    text.media = "clip.sub1-$Number$.vtt";
    const std::string live = dash.text({muxed_set(), text}, false, 1004000);
    EXPECT_EQ(live.find("<BaseURL>clip.sub1.vtt"), std::string::npos) << live;
    EXPECT_NE(live.find("<SegmentTemplate timescale=\"1000\" media=\"clip.sub1-$Number$.vtt\" startNumber=\"1\">\n"
                        "        <SegmentTimeline>\n"
                        "          <S t=\"0\" d=\"2000\" r=\"1\"/>"),
              std::string::npos)
        << live;
    const std::string ended = dash.text({muxed_set(), text}, true, 1004000);
    EXPECT_NE(ended.find("<BaseURL>clip.sub1.vtt</BaseURL>"), std::string::npos) << ended;
    EXPECT_EQ(ended.find("clip.sub1-$Number$.vtt"), std::string::npos) << ended;
}

// A live manifest names a segment only once every track has it whole: the video's is
// listed a little before an audio rendition closes its own, and a subtitle track may
// lag too. The manifest is due again when the last of them lists it.
TEST(DashOutput, NamesWhatEveryTrackHasWhole)
{
    LocalStore store("/nonexistent", nullptr);
    DashOutput dash = live_dash(store);
    Presentation p;
    p.variants.emplace_back().track.media = PlaylistWindow(0, 2, true);
    p.renditions.resize(2);
    for (RenditionTrack& r : p.renditions)
        r.track.media = PlaylistWindow(0, 2, true);
    const auto list = [](Track& track, uint32_t number) {
        Segment e;
        e.number = number;
        e.seconds = 2;
        e.date_time_ms = 1000000 + 2000 * int64_t(number - 1);
        track.media.add(e, true);
    };
    const auto named = [&] {
        const std::string text = dash.text({muxed_set()}, false, 1010000);
        const size_t at = text.find("<SegmentTimeline>");
        return at == std::string::npos ? std::string() : text.substr(at, text.find("</SegmentTimeline>") - at);
    };
    // The video's first segment alone: nothing to name, and nothing written (the store
    // could not take it).
    list(p.variants[0].track, 1);
    EXPECT_FALSE(dash.listed(p));
    std::string failure;
    EXPECT_EQ(dash.write({muxed_set()}, false, &failure), 0) << failure;

    struct Step {
        const char* what;
        Track* track;
        uint32_t number;
        bool due;
        const char* timeline; // the S elements named then
    };
    const Step steps[] = {
        {"audio 1", &p.renditions[0].track, 1, false, ""},
        {"text 1", &p.renditions[1].track, 1, true, "<S t=\"1400\" d=\"2000\"/>"},
        {"video 2", &p.variants[0].track, 2, false, "<S t=\"1400\" d=\"2000\"/>"},
        {"video 3", &p.variants[0].track, 3, false, "<S t=\"1400\" d=\"2000\"/>"},
        {"text 2", &p.renditions[1].track, 2, false, "<S t=\"1400\" d=\"2000\"/>"},
        {"text 3", &p.renditions[1].track, 3, false, "<S t=\"1400\" d=\"2000\"/>"},
        {"audio 2", &p.renditions[0].track, 2, true, "<S t=\"1400\" d=\"2000\" r=\"1\"/>"},
        {"audio 3", &p.renditions[0].track, 3, true, "<S t=\"1400\" d=\"2000\" r=\"2\"/>"},
    };
    for (const Step& step : steps) {
        list(*step.track, step.number);
        EXPECT_EQ(dash.listed(p), step.due) << step.what;
        const std::string timeline = named();
        EXPECT_NE(timeline.find(step.timeline), std::string::npos) << step.what << "\n" << timeline;
        EXPECT_EQ(std::count(timeline.begin(), timeline.end(), '<'), *step.timeline ? 2 : 0) << step.what << "\n" << timeline;
    }
}

} // namespace

// A live player stays suggestedPresentationDelay behind the live edge: the segment it
// plays must be whole and named by a manifest it has read (one every minimumUpdatePeriod,
// half a target), else it runs dry at every segment. A segment past the target (to its
// key frame) counts.
TEST(DashOutput, DelayCoversTheLongestSegmentAndAnUpdate)
{
    LocalStore store("/nonexistent", nullptr);
    DashOutput dash = live_dash(store);
    MediaPlaylist playlist;
    for (const double seconds : {2.0, 3.2, 2.0}) {
        Segment e;
        e.number = uint32_t(playlist.entries.size() + 1);
        e.seconds = seconds;
        e.date_time_ms = 1000000;
        playlist.entries.push_back(e);
    }
    dash.listed(playlist);
    const std::string text = dash.text({muxed_set()}, false, 1000000);
    EXPECT_NE(text.find("minimumUpdatePeriod=\"PT1.000S\""), std::string::npos) << text;
    EXPECT_NE(text.find("suggestedPresentationDelay=\"PT4.200S\""), std::string::npos) << text;
}
