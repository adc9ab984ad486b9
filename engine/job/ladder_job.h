// A whole ladder job: the transcoding stage's renditions cut by the engine's stages
// into one folder per variant under the output folder (media playlist, segments and,
// for video, I-frame playlist each), with the multivariant playlist at the top. Every variant is cut at the same
// timestamps, and a segment is listed only once every variant has it whole, so that all
// playlists always end at the same segment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ladder.h"
#include "store_listener.h"

class LeftoverRemovals;
class RenditionReports;

struct LadderJobOptions {
    transcode::LadderOptions ladder; // rungs and preset; segment_seconds is set from segment_duration
    uint32_t segment_duration = 10;
    uint32_t max_segments = 0; // 0 keeps every segment
    std::string index_name = "video_list";
    // Written before "<variant>/<file>" in playlists; "" gives relative names.
    std::string url_prefix;
    // A live channel: the input is read at its own pace, and every segment is dated
    // (EXT-X-PROGRAM-DATE-TIME) by the wall clock when its first frame was paced out.
    bool realtime = false;
    // Fragmented MP4: "<index>-init.mp4" named by EXT-X-MAP, segments "<index>-<n>.m4s".
    bool fmp4 = false;
    // A segment that left the window stays for its duration plus the playlist's (players
    // may still ask for it), then goes; what still waits goes at the end of the job.
    bool deferred_removal = false;
    // With fmp4: "<index>.mpd" at the top too, a DASH manifest of the same segments.
    bool dash = false;
    std::string dash_utc_url; // a live manifest's UTCTiming URL
    // Every audio stream an audio rendition beside the rungs, copied as the copy job's
    // --all-audio does, and every text subtitle stream a WebVTT rendition, all cut where
    // the first rung is cut; the rungs then carry video only.
    bool all_audio = false;
    // Told of every file the job stores or removes (a publisher), named from the output
    // folder; not owned.
    StoreListener* listener = nullptr;
    // Given, segments still in their grace at the end are handed over to it (the folder
    // goes on being served); not owned.
    LeftoverRemovals* leftovers = nullptr;
    // Low-Latency HLS (with fmp4): every variant's segments also in parts of this target,
    // each playlist reporting the others (set by the job).
    double part_duration = 0;
    RenditionReports* reports = nullptr;
};

struct LadderJobResult {
    int status = 0;          // a SegmenterResult
    std::string failure;     // why, when it did not end well
    int64_t damaged_frames = 0;
    // Of the first variant, at the end of a job that went well: segments listed, and
    // those that left the window before the end.
    uint32_t segments_listed = 0;
    uint32_t segments_dropped = 0;
};

// Called now and then while the job runs, from one of its threads, and once more with
// `done` when the whole input has gone through.
using LadderProgressFn = std::function<void(const transcode::Ladder&, bool done)>;

// Runs the job; `stop_requested` is asked often, and a yes ends every rendition after
// the same frame, as the end of the input would. Lines about rungs left out go to
// standard error.
LadderJobResult run_ladder_job(const std::string& input, const std::string& output_dir, LadderJobOptions options,
                               const std::function<bool()>& stop_requested, const LadderProgressFn& progress);
