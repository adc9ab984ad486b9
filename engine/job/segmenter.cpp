/*
 * Keeps the process-wide segmenter_state record that the C-style entry points set and read, and
 * runs each job on a Job taken out of it. on_record_job builds the Job from the record, moving the
 * input, output and filter handles into it. It runs one stage, then moves the whole Job back, so
 * the next entry point sees its handles and diagnostics. While a job runs, progress goes through
 * forward_progress, which copies position and duration into the record before calling the front
 * end. The stop flag and the partial-file path are kept outside the record, in forms a signal
 * handler may read.
 */
#include "segmenter.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "index_writer.h"
#include "input.h"
#include "segment_file.h"
#include "text.h"

// The one record every entry point here reads and writes.
SegmenterState segmenter_state;

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request is set from signal handlers");

// Read by a signal handler, so a plain buffer rather than a string that may reallocate.
char partial_file[4096];

} // namespace

void configure_segmenter(const char* server_address, int server_port, uint32_t max_segments,
                         uint32_t segment_duration, const char* index_name)
{
    SegmenterState& s = segmenter_state;
    // Both names come from index_name; a null one gives ".ts" and ".m3u8".
    s.segment_basename = format_text("%s.ts", index_name ? index_name : "");
    s.index_filename = format_text("%s.m3u8", index_name ? index_name : "");
    s.index_name = index_name ? index_name : "";
    s.max_segments = max_segments;
    s.segment_duration = segment_duration;
    // A null address becomes "".
    s.server_address = format_text("%s", server_address ? server_address : "");
    s.server_port = server_port;
    // A stop left by an earlier job is cleared, so the next run does not end at once.
    stop_requested = false;
}

void set_segmenter_progress(segmenter_progress_fn fn, void* user)
{
    segmenter_state.progress = fn;
    segmenter_state.progress_user = user;
}

void set_segmenter_standard(bool on)
{
    segmenter_state.standard = on;
}

void set_segmenter_realtime(bool on)
{
    segmenter_state.realtime = on;
}

void set_segmenter_deferred_removal(bool on)
{
    segmenter_state.deferred_removal = on;
}

void set_segmenter_base_url(const char* base_url)
{
    // has_base_url tells an empty URL that was given apart from none at all.
    segmenter_state.has_base_url = base_url != nullptr;
    segmenter_state.base_url = base_url ? base_url : "";
}

void set_segmenter_tracks(const TrackSettings& tracks)
{
    segmenter_state.tracks = tracks;
}

void set_segmenter_fmp4(bool on)
{
    segmenter_state.fmp4 = on;
}

void set_segmenter_low_latency(double part_seconds)
{
    // 0 leaves low latency off.
    segmenter_state.part_duration = part_seconds;
}

void set_segmenter_single_file(bool on)
{
    segmenter_state.single_file = on;
}

void set_segmenter_live(const LiveSettings& live)
{
    segmenter_state.live = live;
}

void set_segmenter_leftover_removals(LeftoverRemovals* leftovers)
{
    segmenter_state.leftover_removals = leftovers;
}

void set_segmenter_dash(bool on, const char* utc_url)
{
    segmenter_state.dash = on;
    segmenter_state.dash_utc_url = utc_url ? utc_url : "";
}

void set_segmenter_store_listener(StoreListener* listener)
{
    segmenter_state.store_listener = listener;
}

void request_segmenter_stop()
{
    // Relaxed order is enough because the flag carries no other data with it.
    stop_requested.store(true, std::memory_order_relaxed);
}

bool segmenter_stop_requested()
{
    return stop_requested.load(std::memory_order_relaxed);
}

const char* segmenter_partial_file()
{
    return partial_file;
}

void note_partial_file(const std::string& path)
{
    // The first character goes in last, so a handler never reads a half-written path.
    partial_file[0] = '\0';
    // An empty path, or one that would not fit with its terminator, leaves the buffer "".
    if (path.empty() || path.size() >= sizeof partial_file)
        return;
    // Copies from the second character on, terminator included: for "/a" (size 2), 'a' and '\0'
    // land at 1 and 2, then '/' goes to 0.
    std::memcpy(partial_file + 1, path.c_str() + 1, path.size());
    partial_file[0] = path[0];
}

std::string segment_file_path(const std::string& output_directory, uint32_t n)
{
    // The path is the directory, the basename, "-", the number, then segment_suffix.
    return format_text("%s/%s-%u%s", output_directory.c_str(), segmenter_state.segment_basename.c_str(), n,
                       segmenter_state.segment_suffix.c_str());
}


namespace {

// The record's settings, and what it keeps of the job before, as a job value; the
// handles move into the job and come back with results().
Job job_from_record()
{
    SegmenterState& s = segmenter_state;
    Job job;
    // Copies the JobSettings part of the record; the fields below are the rest of what it keeps.
    static_cast<JobSettings&>(job) = s;
    job.url_prefix = s.url_prefix;
    job.output_filename = s.output_filename;
    job.output_index = s.output_index;
    // The handles are moved, so the record holds none until results puts the job back.
    job.input_ctx = std::move(s.input_ctx);
    job.output_ctx = std::move(s.output_ctx);
    job.video_index = s.video_index;
    job.audio_index = s.audio_index;
    job.video_stream = s.video_stream;
    job.audio_stream = s.audio_stream;
    job.h264_filter = std::move(s.h264_filter);
    job.last_error = s.last_error;
    job.error_text = s.error_text;
    job.failure_text = s.failure_text;
    job.position = s.position;
    job.input_duration = s.input_duration;
    job.header_refused = s.header_refused;
    job.output_ts_offset = s.output_ts_offset;
    job.multivariant_filename = s.multivariant_filename;
    return job;
}

// What the job leaves goes back into the record, for the entry points that follow.
void results(Job& job)
{
    // The record's whole Job part, settings included, is replaced by the moved job.
    static_cast<Job&>(segmenter_state) = std::move(job);
}

// The running job's position and the input's length, kept in the record too, before
// the front end's callback.
void forward_progress(double fraction, void* user)
{
    const Job& job = *static_cast<const Job*>(user);
    segmenter_state.position = job.position;
    segmenter_state.input_duration = job.input_duration;
    if (segmenter_state.progress)
        segmenter_state.progress(fraction, segmenter_state.progress_user);
}

// Runs `step` on a job filled from the record, and puts the job back.
template <typename Step>
int on_record_job(Step step)
{
    Job job = job_from_record();
    // Only when the front end set a callback: forward_progress then gets this local job as user
    // data, so the record follows its position.
    if (job.progress) {
        job.progress = forward_progress;
        job.progress_user = &job;
    }
    const int result = step(job);
    // The front end's callback goes back before the job enters the record; otherwise the record
    // would keep a pointer to this local job after it ends.
    job.progress = segmenter_state.progress;
    job.progress_user = segmenter_state.progress_user;
    results(job);
    return result;
}

CopiedInput copied_input(SegmenterState& s)
{
    // Pointers into the record, so the output stages write the file name and failure text there.
    return {s.input_ctx.get(), s.video_index, s.audio_index, s.output_ts_offset, &s.output_filename, &s.failure_text};
}

} // namespace

int run_segmenter(const char* input_path, const char* output_directory, const char* url_directory)
{
    const int result = on_record_job([&](Job& job) {
        return run_copy_job(job, input_path ? input_path : "", output_directory ? output_directory : "",
                            url_directory ? url_directory : "");
    });
    // Flushes stdout once the job ends, before run_segmenter returns.
    std::fflush(stdout);
    return result;
}

int segment_input(const char* output_directory)
{
    return on_record_job([&](Job& job) { return cut_job(job, output_directory); });
}

int probe_input(const char* filename, InputContextPtr& input_ctx)
{
    return probe_job_input(segmenter_state, filename, input_ctx);
}

int close_input()
{
    // Drops the input and the filter; the result is always 1.
    segmenter_state.input_ctx.reset();
    segmenter_state.h264_filter.reset();
    return 1;
}

AVStream* add_output_stream(AVFormatContext* output_ctx, int kind)
{
    const SegmenterState& s = segmenter_state;
    // Any kind other than OUTPUT_STREAM_VIDEO takes the audio stream's index.
    return add_copied_stream(output_ctx, s.input_ctx->streams[kind == OUTPUT_STREAM_VIDEO ? s.video_index : s.audio_index]);
}

int open_output()
{
    SegmenterState& s = segmenter_state;
    TsOutput out;
    const int result = open_ts_output(out, copied_input(s), s.output_filename);
    // The output handles go into the record whatever the result.
    s.output_ctx = std::move(out.ctx);
    s.video_stream = out.video_stream;
    s.audio_stream = out.audio_stream;
    s.header_refused = out.header_refused;
    return result;
}

int close_output()
{
    SegmenterState& s = segmenter_state;
    TsOutput out;
    // The context moves out of the record, so it holds none after the call; the stream pointers,
    // which belonged to it, are cleared too.
    out.ctx = std::move(s.output_ctx);
    out.video_stream = s.video_stream;
    out.audio_stream = s.audio_stream;
    out.last_error = s.last_error;
    out.error_text = s.error_text;
    const int result = close_ts_output(out, copied_input(s));
    s.last_error = out.last_error;
    s.error_text = out.error_text;
    s.video_stream = s.audio_stream = nullptr;
    return result;
}

int write_index_file(const char* output_directory, uint32_t first_segment, uint32_t last_segment, int end_list,
                     const std::vector<uint32_t>& durations)
{
    return on_record_job([&](Job& job) {
        return write_classic_index(job, output_directory, first_segment, last_segment, end_list, durations);
    });
}

int write_standard_index_file(const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                              int end_list, const std::vector<double>& seconds, const StandardIndex& tags)
{
    return on_record_job([&](Job& job) {
        return write_standard_index(job, output_directory, first_segment, last_segment, end_list, seconds, tags);
    });
}
