// Files of a job's output directory: each segment file is opened as the one muxer's
// output at a cut, after the previous one has been flushed and closed. Every file
// is created fresh: a name already there (a symbolic link, an old file) is replaced,
// never written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "segment_cipher.h"

#include "av_handles.h"

// Told of every byte a segment file takes, as the muxer writes it (before any
// encryption), with its offset in the file.
class SegmentTap {
public:
    virtual ~SegmentTap() = default;
    virtual void written(const uint8_t* data, size_t size, int64_t offset) = 0;
};

// The job a writer of the input's own streams works for: the input and the streams
// chosen from it, the timeline offset of a job with renditions (microseconds; 0: the
// classic timeline), the name its messages give the segment in hand (which also picks
// the MPEG-TS muxer's container), and where it says why the job failed.
struct CopiedInput {
    const AVFormatContext* input = nullptr;
    int video_index = -1;
    int audio_index = -1;
    int64_t output_ts_offset = 0;
    const std::string* shown = nullptr;
    std::string* failure = nullptr;
    SegmentTap* tap = nullptr; // told of the MPEG-TS segment files' bytes; not owned
};

// The classic MPEG-TS muxer over the job's segment files, with the streams it carries.
struct TsOutput {
    OutputContextPtr ctx;
    AVStream* video_stream = nullptr; // owned by ctx
    AVStream* audio_stream = nullptr; // owned by ctx
    bool header_refused = false;      // the muxer refused the input's streams, not the file
    int last_error = 0;               // the trailer's result
    std::string error_text;
};

// Adds to `output_ctx` a stream copied from the input stream `src`; null on failure.
AVStream* add_copied_stream(AVFormatContext* output_ctx, const AVStream* src);
// Sets up `out` with its first segment file at `file` and writes the header: 1, or 0
// with the classic message and nothing left behind.
int open_ts_output(TsOutput& out, const CopiedInput& job, const std::string& file);
// Writes the trailer and closes the file in hand: 1, or 0 when that failed.
int close_ts_output(TsOutput& out, const CopiedInput& job);

// Opens `path` as the muxer's output; <0 (a library error code) on failure. `clear`:
// written as it is even while encryption is set (an fMP4 init segment, which
// players read before any key applies).
// `tap`, when given, is told of the file's bytes.
int open_segment_file(AVFormatContext* ctx, const std::string& path, bool clear = false, SegmentTap* tap = nullptr);

// Segment files opened from now on are encrypted whole with AES-128-CBC under this
// key and IV (copied); nullptr: written as they are.
void set_segment_encryption(const Aes128Block* key, const Aes128Block* iv);

// Writes out everything the muxer holds for the current file (interleaving queue
// and buffered PES) without ending the stream; <0 when a packet was refused or a
// write failed.
int flush_segment(AVFormatContext* ctx);

// Bytes the current file holds once the writer's buffer is emptied into it; 0
// without an open file.
int64_t segment_file_bytes(AVFormatContext* ctx);

// Flushes and closes the current file; <0 (the first write or close error) when
// any write to it failed. Does nothing without an open file.
int close_segment_file(AVFormatContext* ctx);

// Creates `path` for writing, removing whatever has that name first; the file
// descriptor, or -1 with errno set.
int create_fresh_file(const std::string& path);

// Holds the output directory for one job: a second job on the same directory is
// refused while this one runs. The lock goes with the process, so it is never stale.
class DirectoryLock {
public:
    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // 0, or an errno value (EWOULDBLOCK when another job holds it).
    int acquire(const std::string& directory);

private:
    int fd_ = -1;
};

// Removes segment files of this index name ("<segment_basename>-<n><suffix>", and the
// same name being written, ".<segment_basename>-<n><suffix>.part") that an earlier job
// left in the directory; nothing else is touched.
void remove_stale_segments(const std::string& directory, const std::string& segment_basename,
                           const std::string& suffix = ".ts");

// Name of the segment being written when its own name is too long to take a prefix.
extern const char* const long_partial_segment_name;

// Removes what an earlier job of this index name wrote beside its main variant: key
// files "<index>-<n>.key", rendition segments "<index>.audio<k>-<n>.ts" and
// "<index>.sub<k>-<n>.vtt", their playlists, and "<index>.master.m3u8" (where
// earlier versions put the multivariant playlist of a job with renditions). Nothing else.
void remove_stale_tracks(const std::string& directory, const std::string& index_name);

// Why the segment file `path` failed: "could not VERB '<path>': <reason>".
std::string segment_failure_text(const char* verb, const std::string& path, int error);

// Keeps the path of the segment file being written ("" once it is complete), for
// segmenter_partial_file().
void note_partial_file(const std::string& path);
