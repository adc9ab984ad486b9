// The segmenting engine: cuts one local media file into numbered MPEG-TS segment
// files plus an .m3u8 media playlist, copying packets without re-encoding.
//
// One job at a time per process: every operation works on the single record
// `segmenter_state`. Call configure_segmenter, then run_segmenter; a later job
// may follow in the same process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "av_handles.h"
#include "segment_cipher.h"
#include "store_listener.h"

// Results of run_segmenter.
enum SegmenterResult : int {
    SEGMENTER_DONE = 0,
    SEGMENTER_UNSUPPORTED_INPUT = -1, // input missing, unreadable, or without audio and video
    SEGMENTER_OUTPUT_FAILED = -2,     // a segment file, a header or the final index could not be written
    SEGMENTER_INPUT_FAILED = -3,      // reading the input failed before its end; finished segments stay listed
};

// Kinds for add_output_stream.
enum : int { OUTPUT_STREAM_VIDEO = 0, OUTPUT_STREAM_AUDIO = 1 };

// Called on the job's thread with the share (0..1) of the input's duration copied so far.
// `segmenter_state.position` holds the input time reached, in seconds from its start.
using segmenter_progress_fn = void (*)(double fraction, void* user);

// Standards mode only: encryption and the tracks beside the main variant.
struct TrackSettings {
    bool encrypt = false;                // whole-segment AES-128
    std::optional<Aes128Block> key;      // the first key (--key-file); else random
    std::string key_url;                 // see KeySettings::key_url
    uint32_t key_rotation = 0;           // a new key every N segments; 0: one key
    bool all_audio = false;              // every audio stream its own rendition
};

struct SegmenterState {
    // Settings, written by configure_segmenter.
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
    bool has_base_url = false; // base_url replaces "http://ADDR:PORT/DIR/"
    std::string base_url;
    TrackSettings tracks;

    // Per job.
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

    // Diagnostics.
    int last_error = 0;
    std::string error_text;
    std::string failure_text; // why the last job failed, with the system's or library's reason
    double position = 0.0;    // input time reached by the job, seconds from the input's start
    double input_duration = 0.0; // 0 when unknown
    bool header_refused = false; // open_output failed on the input's streams, not on the file
    // Added to every output timestamp (microseconds), with the library's own shift of
    // negative timestamps off, so that several muxers share one timeline; 0: classic.
    int64_t output_ts_offset = 0;
    // The multivariant playlist the job wrote ("" when none): the one to open.
    std::string multivariant_filename;

    segmenter_progress_fn progress = nullptr;
    void* progress_user = nullptr;
    StoreListener* store_listener = nullptr; // not owned
};

extern SegmenterState segmenter_state;

// Entry points.
void configure_segmenter(const char* server_address, int server_port, uint32_t max_segments,
                         uint32_t segment_duration, const char* index_name);
int run_segmenter(const char* input_path, const char* output_directory, const char* url_directory);
void set_segmenter_progress(segmenter_progress_fn fn, void* user);
void set_segmenter_standard(bool on);
void set_segmenter_realtime(bool on);
// A segment that leaves the window is removed after its duration plus the playlist's,
// as players of a served live playlist need, not at once; the end of the job removes
// what is still waiting.
void set_segmenter_deferred_removal(bool on);
void set_segmenter_base_url(const char* base_url); // nullptr: back to http://ADDR:PORT/DIR/
void set_segmenter_tracks(const TrackSettings& tracks);
// Standards mode only. Fragmented MP4: "<index>-init.mp4" and "<index>-<n>.m4s".
void set_segmenter_fmp4(bool on);
// Standards mode only. One file, "<index>.ts" or "<index>.mp4" (the init segment at its
// start), listed in byte ranges; the window then only trims the playlist.
void set_segmenter_single_file(bool on);
// Standards mode with fMP4 only: "<index>.mpd" beside the multivariant playlist;
// `utc_url` is where a live manifest's players ask the time (UTCTiming).
void set_segmenter_dash(bool on, const char* utc_url);
// Told about each file the job stores or removes (nullptr: nobody); not owned.
void set_segmenter_store_listener(StoreListener* listener);

// Ends the running job the way the end of the input does. Safe to call from a
// signal handler; configure_segmenter clears it.
void request_segmenter_stop();
bool segmenter_stop_requested();
// Path of the segment file being written ("" when none): the dot-file it lives in
// until whole, for a signal handler that must remove it before the process ends at once.
const char* segmenter_partial_file();

// Steps of a job; exposed for tests.
int probe_input(const char* filename, InputContextPtr& input_ctx); // 0 or -1
int close_input();                                                  // 1
int open_output();                                                  // 1 ready, 0 failed
AVStream* add_output_stream(AVFormatContext* output_ctx, int kind);
int close_output(); // 1, or 0 when the trailer or the last file could not be written
int segment_input(const char* output_directory); // SEGMENTER_DONE or SEGMENTER_OUTPUT_FAILED
int write_index_file(const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                     int end_list, const std::vector<uint32_t>& durations); // 0 or -1

// The standards-mode playlist: exact durations in seconds (entry k-1 for segment k).
struct StandardIndex {
    uint32_t target_duration = 0;
    bool independent_segments = false;
    const char* playlist_type = nullptr; // "VOD", "EVENT" or none
};
int write_standard_index_file(const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                              int end_list, const std::vector<double>& seconds, const StandardIndex& tags);

// Name of the multivariant playlist a standards-mode job writes beside its media
// playlist: the URL to give players.
extern const char* const multivariant_name;

// Name of the index's temporary file in the output directory.
extern const char* const index_temp_name;

// Text put in a URL as given, but with the characters that would change its meaning
// ('#', '?', '%' and control characters) percent-encoded.
std::string url_escape(const std::string& text);
// A control character (a line break, an escape, ...).
inline bool is_control_character(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}
// True when the text holds a control character.
bool has_control_character(const std::string& text);
// Host part of a URL: IPv6 addresses in brackets.
std::string url_host(const std::string& server_address);

// Listed duration of a segment whose clock has advanced by `difference` seconds.
uint32_t running_duration(double difference);

// "<dir>/<segment_basename>-<n>.ts"
std::string segment_file_path(const std::string& output_directory, uint32_t n);
