// Segment files of the one muxer a job keeps: each file is opened as the muxer's
// output at a cut, after the previous one has been flushed and closed.
#pragma once

#include <string>

struct AVFormatContext;

// Opens `path` (always as a local file) as the muxer's output; <0 on failure.
int open_segment_file(AVFormatContext* ctx, const std::string& path);

// Writes out everything the muxer holds for the current file (interleaving queue
// and buffered PES) without ending the stream; <0 on failure.
int flush_segment(AVFormatContext* ctx);

// Flushes and closes the current file; <0 when any write to it failed.
int close_segment_file(AVFormatContext* ctx);
