// The segmenting engine: cuts one local media file into numbered MPEG-TS segment
// files plus an .m3u8 media playlist, copying packets without re-encoding.
//
// The entry points keep one record, `segmenter_state`: call configure_segmenter (and
// the set_segmenter_ functions), then run_segmenter, which runs a Job filled from it;
// a later job may follow in the same process. The stages below take the job, or what
// they need of it, as parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cut_policy.h"
#include "index_writer.h"
#include "job.h"
#include "url.h"

// Kinds for add_output_stream.
enum : int { OUTPUT_STREAM_VIDEO = 0, OUTPUT_STREAM_AUDIO = 1 };

// The record the entry points keep between calls: a job's settings, and what the last
// job left (its chosen streams, handles, diagnostics). Only the entry points read it;
// run_segmenter fills a Job from it, runs that, and copies the results back.
// `segmenter_state.position` follows the running job's position, for the progress callback.
struct SegmenterState : Job {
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
// Standards mode with fMP4 only. Low-Latency HLS: partial segments of `part_seconds`
// ("<index>-<n>.<k>.m4s"), listed with EXT-X-PART as each is cut; 0 turns it off.
void set_segmenter_low_latency(double part_seconds);
// The input is a live URL (LiveSettings::url; empty: a local file, as by default).
void set_segmenter_live(const LiveSettings& live);
// Told about each file the job stores or removes (nullptr: nobody); not owned.
void set_segmenter_store_listener(StoreListener* listener);
void set_segmenter_leftover_removals(LeftoverRemovals* leftovers);

// Ends the running job the way the end of the input does. Safe to call from a
// signal handler; configure_segmenter clears it.
void request_segmenter_stop();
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

int write_standard_index_file(const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                              int end_list, const std::vector<double>& seconds, const StandardIndex& tags);

// "<dir>/<segment_basename>-<n>.ts" of the record's job.
std::string segment_file_path(const std::string& output_directory, uint32_t n);
