// I-frame playlists: trick play and thumbnails read one key frame at a time, each a
// byte range of a segment that decodes alone. The ranges are found in the finished
// segment files, as a player will read them, not guessed from what the muxer was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "playlist.h"
#include "window.h"

// MPEG-TS: each range runs from the PAT and PMT the muxer writes just before a key
// frame (when it did) through the last packet of that frame's PES on the video PID;
// packets of other streams in between come with it. `data` starts at file offset
// `base`, on a packet boundary, and carries its own PAT and PMT.
std::vector<KeyFrameRange> ts_key_frames(const uint8_t* data, size_t size, int64_t base);

// The same, one 188-byte packet at a time (at `offset` in the file), for bytes met as
// they are written; finish() gives the ranges and starts afresh.
class TsKeyFrameScanner {
public:
    void packet(const uint8_t* pkt, int64_t offset)
    {
        // Most packets carry on a video PES: only the open frame's end moves. Inline, as
        // it runs for every 188 bytes written.
        const int pid = (pkt[1] & 0x1f) << 8 | pkt[2];
        if (pkt[0] == 0x47 && !(pkt[1] & 0x40) && pid == video_pid_ && pid != audio_pid_ && !stopped_) {
            if (frame_open_)
                frame_end_ = offset + 188;
            tables_start_ = -1;
            tables_whole_ = false;
            return;
        }
        scan(pkt, offset);
    }
    // A byte that does not start a packet was met: the rest cannot be read.
    bool stopped() const { return stopped_; }
    std::vector<KeyFrameRange> finish();

private:
    void scan(const uint8_t* pkt, int64_t offset);
    std::vector<KeyFrameRange> frames_;
    int pmt_pid_ = -1;
    int video_pid_ = -1;
    int audio_pid_ = -1;
    // The first audio PES after each key frame's goes into its range: players that split
    // a range into a video and an audio append need a frame of audio in it.
    std::vector<int64_t> audio_ends_; // per frame, 0: none
    int64_t audio_for_ = -1;          // the frame that waits for its audio PES
    int64_t audio_end_ = 0;           // end of that PES so far
    void close_audio();
    int64_t tables_start_ = -1; // a PAT, then its PMT, just before the packet in hand
    bool tables_whole_ = false;
    bool frame_open_ = false;
    int64_t frame_end_ = 0; // end of the open frame's last packet on the video PID
    int64_t first_pts_ = -1;
    bool stopped_ = false;
};

// Fragmented MP4: the video track as the init segment declares it.
struct Fmp4VideoTrack {
    uint32_t track_id = 0; // 0: none found
    uint32_t timescale = 0;
    uint32_t default_sample_size = 0;
    uint32_t default_sample_flags = 0;
};
Fmp4VideoTrack fmp4_video_track(const uint8_t* init, size_t size);
// Each range runs from a moof whose first video sample is a sync sample through the
// end of that sample's data (the fragment's other samples are left out).
std::vector<KeyFrameRange> fmp4_key_frames(const uint8_t* data, size_t size, int64_t base,
                                           const Fmp4VideoTrack& track);

// `length` bytes of the file at `path` from `offset` (-1: to its end), mapped rather
// than copied: the parsers above look at a few bytes of each packet or box, and a
// segment is megabytes. Empty when they cannot all be mapped.
class FileRange {
public:
    FileRange(const std::string& path, int64_t offset, int64_t length);
    ~FileRange();
    FileRange(const FileRange&) = delete;
    FileRange& operator=(const FileRange&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void* map_ = nullptr;
    size_t map_size_ = 0;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Where a segment's bytes are: `length` bytes of the file at `path` from `offset` (-1:
// to its end).
struct FileSpan {
    std::string path;
    int64_t offset = 0;
    int64_t length = -1;
};

// The key frames of each segment a variant lists, read back from its finished file, as
// a player will read them: the one read-back for every job.
class KeyFrameReadBack {
public:
    explicit KeyFrameReadBack(bool fmp4) : fmp4_(fmp4) {}

    // Lists in `iframes` the key frames of the newest entry of `media`, whose bytes are
    // `segment`; fragmented MP4 reads its video track from the init segment `init` the
    // first time. A file that cannot be read gives no entries; the media stay whole.
    void list(IFrameWindow& iframes, const MediaPlaylist& media, const FileSpan& segment, const FileSpan& init);
    // The same with the key frames already found (as the segment was written).
    void list_found(IFrameWindow& iframes, const MediaPlaylist& media, const std::vector<KeyFrameRange>& frames);

private:
    bool fmp4_;
    Fmp4VideoTrack track_;
};
