#include "segmenter.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "segment_file.h"
#include "text.h"

SegmenterState segmenter_state;

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request is set from signal handlers");

// Read by a signal handler, so a plain buffer rather than a string that may reallocate.
char partial_file[4096];

// True when the path is empty or names the file system root: a job never writes there.
bool unusable_output_directory(const std::string& dir)
{
    return dir.find_first_not_of('/') == std::string::npos;
}

} // namespace

bool has_control_character(const std::string& text)
{
    for (const unsigned char c : text)
        if (is_control_character(c))
            return true;
    return false;
}

void configure_segmenter(const char* server_address, int server_port, uint32_t max_segments,
                         uint32_t segment_duration, const char* index_name)
{
    SegmenterState& s = segmenter_state;
    s.segment_basename = format_text("%s.ts", index_name ? index_name : "");
    s.index_filename = format_text("%s.m3u8", index_name ? index_name : "");
    s.index_name = index_name ? index_name : "";
    s.max_segments = max_segments;
    s.segment_duration = segment_duration;
    s.server_address = format_text("%s", server_address ? server_address : "");
    s.server_port = server_port;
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

void set_segmenter_single_file(bool on)
{
    segmenter_state.single_file = on;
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
    if (path.empty() || path.size() >= sizeof partial_file)
        return;
    std::memcpy(partial_file + 1, path.c_str() + 1, path.size());
    partial_file[0] = path[0];
}

void note_segment_failure(const char* verb, int error)
{
    SegmenterState& s = segmenter_state;
    s.failure_text = format_text("could not %s '%s': %s", verb, s.output_filename.c_str(), av_error_text(error).c_str());
}

std::string segment_file_path(const std::string& output_directory, uint32_t n)
{
    return format_text("%s/%s-%u%s", output_directory.c_str(), segmenter_state.segment_basename.c_str(), n,
                       segmenter_state.segment_suffix.c_str());
}

int run_segmenter(const char* input_path, const char* output_directory, const char* url_directory)
{
    SegmenterState& s = segmenter_state;
    const std::string src = input_path ? input_path : "";
    const std::string dst = output_directory ? output_directory : "";
    const std::string file = url_directory ? url_directory : "";

    if (s.has_base_url)
        s.url_prefix = s.base_url;
    else
        s.url_prefix = format_text("http://%s:%d/%s/", url_host(s.server_address).c_str(), s.server_port,
                                   url_escape(file).c_str());

    // Each job starts afresh, so one process can run jobs one after another.
    s.video_index = -1;
    s.audio_index = -1;
    s.output_index = 1;
    s.failure_text.clear();
    s.position = 0.0;
    s.input_duration = 0.0;
    s.output_ts_offset = 0;
    s.multivariant_filename.clear();
    // Fragmented MP4 names follow what HLS tools write: "<index>-<n>.m4s".
    const bool fmp4 = s.standard && s.fmp4;
    s.segment_basename = fmp4 ? s.index_name : s.index_name + ".ts";
    s.segment_suffix = fmp4 ? ".m4s" : ".ts";

    // A line break in the address would write playlist lines of its own.
    if (has_control_character(s.server_address) || has_control_character(s.url_prefix)) {
        s.failure_text = "the server address or base URL holds control characters";
        std::printf("Server address or base URL with control characters refused\n");
        return SEGMENTER_OUTPUT_FAILED;
    }
    if (unusable_output_directory(dst)) {
        s.failure_text = format_text("no usable output directory given ('%s')", dst.c_str());
        std::printf("No usable output directory given ('%s')\n", dst.c_str());
        return SEGMENTER_OUTPUT_FAILED;
    }
    DirectoryLock lock;
    if (const int error = lock.acquire(dst)) {
        s.failure_text = error == EWOULDBLOCK
                             ? format_text("another job is writing into '%s'", dst.c_str())
                             : format_text("cannot use the output directory '%s': %s", dst.c_str(), std::strerror(error));
        std::printf("%s\n", s.failure_text.c_str());
        return SEGMENTER_OUTPUT_FAILED;
    }

    // No library registration or network set-up: inputs are opened as local files only.
    int result = probe_input(src.c_str(), s.input_ctx);
    if (result == 0) {
        remove_stale_segments(dst, s.segment_basename, s.segment_suffix);
        remove_stale_tracks(dst, s.index_filename.substr(0, s.index_filename.size() - 5));
        result = segment_input(dst.c_str());
    }
    close_input();
    note_partial_file("");
    std::fflush(stdout);
    return result;
}
