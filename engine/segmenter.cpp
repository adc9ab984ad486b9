#include "segmenter.h"

#include <cstdio>

#include "text.h"

SegmenterState segmenter_state;

void configure_segmenter(const char* server_address, int server_port, uint32_t max_segments,
                         uint32_t segment_duration, const char* index_name)
{
    SegmenterState& s = segmenter_state;
    s.segment_basename = format_text("%s.ts", index_name ? index_name : "");
    s.index_filename = format_text("%s.m3u8", index_name ? index_name : "");
    s.max_segments = max_segments;
    s.segment_duration = segment_duration;
    s.server_address = format_text("%s", server_address ? server_address : "");
    s.server_port = server_port;
}

void set_segmenter_progress(segmenter_progress_fn fn, void* user)
{
    segmenter_state.progress = fn;
    segmenter_state.progress_user = user;
}

std::string segment_file_path(const std::string& output_directory, uint32_t n)
{
    return format_text("%s/%s-%u.ts", output_directory.c_str(),
                       segmenter_state.segment_basename.c_str(), n);
}

// True when the path is empty or names the file system root: a job never writes there.
static bool unusable_output_directory(const std::string& dir)
{
    return dir.find_first_not_of('/') == std::string::npos;
}

int run_segmenter(const char* input_path, const char* output_directory, const char* url_directory)
{
    SegmenterState& s = segmenter_state;
    const std::string src = input_path ? input_path : "";
    const std::string dst = output_directory ? output_directory : "";
    const std::string file = url_directory ? url_directory : "";

    s.url_prefix = format_text("http://%s:%d/%s/", s.server_address.c_str(), s.server_port, file.c_str());

    // Each job starts afresh, so one process can run jobs one after another.
    s.video_index = -1;
    s.audio_index = -1;
    s.output_index = 1;

    if (unusable_output_directory(dst)) {
        std::printf("No usable output directory given ('%s')\n", dst.c_str());
        return SEGMENTER_OUTPUT_FAILED;
    }

    // No library registration or network set-up: inputs are opened as local files only.
    int result = probe_input(src.c_str(), s.input_ctx);
    if (result == 0)
        result = segment_input(dst.c_str());
    close_input();
    std::fflush(stdout);
    return result;
}
