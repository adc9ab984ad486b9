// A job: its settings and its state, one value handed to the stages that run it (and
// what they need of it). The entry points fill one from their record and run it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "av_handles.h"
#include "live_input.h"
#include "packet_source.h"
#include "segment_cipher.h"
#include "store_listener.h"

class LeftoverRemovals;

// Results of a job (and of run_segmenter).
enum SegmenterResult : int {
    SEGMENTER_DONE = 0,
    SEGMENTER_UNSUPPORTED_INPUT = -1, // input missing, unreadable, or without audio and video
    SEGMENTER_OUTPUT_FAILED = -2,     // a segment file, a header or the final index could not be written
    SEGMENTER_INPUT_FAILED = -3,      // reading the input failed before its end; finished segments stay listed
};

// Standards mode only: encryption and the tracks beside the main variant.
struct TrackSettings {
    bool encrypt = false;                // whole-segment AES-128
    std::optional<Aes128Block> key;      // the first key (--key-file); else random
    std::string key_url;                 // see KeySettings::key_url
    uint32_t key_rotation = 0;           // a new key every N segments; 0: one key
    bool all_audio = false;              // every audio stream its own rendition
};

struct JobSettings {
    std::string server_address;
    int32_t server_port = 0;
    uint32_t segment_duration = 0; // seconds
    uint32_t max_segments = 0;     // 0 keeps every segment
    std::string index_filename;    // "<index name>.m3u8"
    std::string segment_basename;  // "<index name>.ts"; "<index name>" for fragmented MP4
    std::string segment_suffix = ".ts"; // ".m4s" for fragmented MP4
    std::string index_name;

    // Opt-in modes; the defaults write the classic output.
    bool standard = false;     // cut on key frames, exact EXTINF, versioned tags
    bool realtime = false;     // read the input at its own pace, like a live source
    bool deferred_removal = false; // a segment that left the window stays its grace (served output)
    bool fmp4 = false;         // fragmented MP4 segments and an init segment (standards mode)
    bool single_file = false;  // one media file, segments as byte ranges (standards mode)
    bool dash = false;         // a DASH manifest "<index>.mpd" of the fMP4 segments too
    std::string dash_utc_url;  // a live manifest's UTCTiming URL
    // Low-Latency HLS (standards mode, fMP4, live): partial segments of this many
    // seconds, written and listed as they are cut; 0: off.
    double part_duration = 0;
    bool has_base_url = false; // base_url replaces "http://ADDR:PORT/DIR/"
    std::string base_url;
    TrackSettings tracks;
    // --live: the input is a publisher's stream at live.url (empty: a local file).
    LiveSettings live;

    // Called on the job's thread with the share (0..1) of the input's duration copied so far.
    segmenter_progress_fn progress = nullptr;
    void* progress_user = nullptr;
    StoreListener* store_listener = nullptr; // not owned
    // Given, segments still in their grace when the job ends are handed over to it rather
    // than removed (the folder goes on being served); not owned.
    LeftoverRemovals* leftover_removals = nullptr;
};

struct Job : JobSettings {
    std::string url_prefix;      // "http://ADDR:PORT/DIR/"
    std::string output_filename; // segment file being written
    uint32_t output_index = 1;   // number of the next segment file
    InputContextPtr input_ctx;
    OutputContextPtr output_ctx;
    int video_index = -1;
    int audio_index = -1;
    AVStream* video_stream = nullptr; // owned by output_ctx
    AVStream* audio_stream = nullptr; // owned by output_ctx
    BsfContextPtr h264_filter;
    LiveInput* live_input = nullptr; // while a live job runs

    // Diagnostics.
    int last_error = 0;
    std::string error_text;
    std::string failure_text; // why the job failed, with the system's or library's reason
    double position = 0.0;    // input time reached by the job, seconds from the input's start
    double input_duration = 0.0; // 0 when unknown
    bool header_refused = false; // the muxer refused the input's streams, not the file
    // Added to every output timestamp (microseconds), with the library's own shift of
    // negative timestamps off, so that several muxers share one timeline; 0: classic.
    int64_t output_ts_offset = 0;
    // The multivariant playlist the job wrote ("" when none): the one to open.
    std::string multivariant_filename;
    // At the end of a job that went well: segments its playlist lists, and those that
    // left the window before the end.
    uint32_t segments_listed = 0;
    uint32_t segments_dropped = 0;
};

// Name of the multivariant playlist a standards-mode job writes beside its media
// playlist: the URL to give players.
extern const char* const multivariant_name;

// Opens the job's input into `input_ctx` and chooses its streams, starting from the
// job's stream choice and diagnostics (a new H.264 filter replaces the job's, none
// keeps it): 0, or -1 with the reason recorded and the classic message printed.
int probe_job_input(Job& job, const char* filename, InputContextPtr& input_ctx);

// The whole copy job: URL prefix, output folder checks and lock, the input probed,
// then cut; the input is released at the end. A SegmenterResult.
int run_copy_job(Job& job, const std::string& input_path, const std::string& output_directory,
                 const std::string& url_directory);
// Cuts the job's probed input into `output_directory`: SEGMENTER_DONE or a failure.
int cut_job(Job& job, const char* output_directory);
