// The DASH manifest a standards-mode fMP4 job writes beside its multivariant
// playlist (--dash): the job tells it each segment it lists, from its own records
// (number, exact duration, wall-clock date), and hands it the representations it
// states in the multivariant playlist; no media file is read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dash_manifest.h"
#include "job_tracks.h"
#include "playlist.h"
#include "presentation.h"
#include "store.h"

class DashOutput {
public:
    struct Settings {
        std::string mpd_name;   // "<index>.mpd"
        std::string base_url;   // the URL prefix of the job's playlists ("" for relative)
        bool dynamic = false;   // a live job: the manifest is updated with every segment
        uint32_t target_seconds = 10;
        uint32_t window_segments = 0; // 0: every segment stays
        std::string utc_timing_url;   // dynamic: where players ask for the time

        // A job's: "<index>.mpd" under `base_url`, live when the input is paced (a live input is) or the
        // window slides.
        static Settings of_job(const std::string& index_name, const std::string& base_url, bool paced,
                               uint32_t segment_duration, uint32_t max_segments, const std::string& utc_url);
    };

    DashOutput(LocalStore& store, Settings settings);

    // The first segment starts at `seconds` on the media's clock (the fragments' own).
    void start_at(double seconds) { timeline_.start_at(seconds); }
    // `playlist` has listed segments: those not seen before are added. A segment that
    // follows a discontinuity starts a new Period.
    void listed(const MediaPlaylist& playlist) { listed(playlist, UINT32_MAX); }
    // The tracks of `presentation` have listed segments: those of its first variant are
    // added once every track has them whole (an audio rendition closes its segment a
    // little after the video's is listed), so that no player asks for a file not there
    // yet. True when one was added.
    bool listed(const Presentation& presentation);
    // The manifest text for the listed segments; `sets` give everything but the
    // timeline, which every set with a template shares (the job cuts them together).
    std::string text(const std::vector<DashAdaptationSet>& sets, bool end, int64_t now_ms) const;
    // Writes it when it is due (a static manifest once the job has ended); 0, or -1
    // with `failure` set.
    int write(const std::vector<DashAdaptationSet>& sets, bool end, std::string* failure);

private:
    // Adds the segments of `playlist` numbered up to `whole`; the later ones wait.
    void listed(const MediaPlaylist& playlist, uint32_t whole);

    LocalStore& store_;
    Settings settings_;
    DashTimeline timeline_;
    int64_t availability_start_ms_ = -1;
    uint32_t last_number_ = 0;
    std::vector<Segment> waiting_; // listed in the first variant, not yet in every track
    // Where each Period begins: its first segment's number, its start on the timeline
    // and in the presentation (ms).
    struct PeriodMark {
        uint32_t number;
        int64_t t;
        int64_t start_ms;
    };
    std::vector<PeriodMark> periods_;
};

// "<index>.mpd"
std::string dash_manifest_name(const std::string& index_name);

// The sets of a copy job's renditions, after the ones in `sets`: one audio set per
// audio rendition (language, channels, Role main for the default), one text set per
// subtitle track (its whole WebVTT file).
void add_dash_track_sets(const JobTracks& tracks, std::vector<DashAdaptationSet>& sets);
