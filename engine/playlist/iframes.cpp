/*
 * Finds key frames inside finished segments and gives their byte ranges and times for an I-frame
 * playlist. For MPEG-TS, TsKeyFrameScanner is fed packets in file order. It learns the PMT PID
 * from the PAT and the first video and audio PIDs from the PMT. Each random-access video PES
 * becomes a range, widened back to a PAT and PMT directly before it and forward over the audio PES
 * that follows. For fragmented MP4, fmp4_video_track reads the video track and its trex defaults
 * from the init segment, and fmp4_key_frames keeps each moof whose first sample of that track is a
 * sync sample. FileRange maps part of a file read-only, and KeyFrameReadBack maps the newest
 * segment, parses it and hands the frames to IFrameWindow.
 */
#include "iframes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Every TS packet is 188 bytes, so packet offsets are multiples of this from the segment start.
constexpr size_t ts_packet = 188;

// Big-endian readers; callers must make sure the bytes are there.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

bool is_audio_stream_type(uint8_t type)
{
    switch (type) {
    case 0x03: // MPEG-1 audio
    case 0x04: // MPEG-2 audio
    case 0x0f: // AAC (ADTS)
    case 0x11: // AAC (LATM)
    case 0x81: // AC-3
    case 0x87: // E-AC-3
        return true;
    default:
        return false;
    }
}

bool is_video_stream_type(uint8_t type)
{
    switch (type) {
    case 0x01: // MPEG-1 video
    case 0x02: // MPEG-2 video
    case 0x10: // MPEG-4 Part 2
    case 0x1b: // H.264
    case 0x24: // HEVC
    case 0x42: // AVS
    case 0xd1: // Dirac
    case 0xea: // VC-1
        return true;
    default:
        return false;
    }
}

// The section a packet's payload starts (after the pointer field), or null.
const uint8_t* section_start(const uint8_t* pkt, size_t payload, size_t* length)
{
    // A payload offset at or past the end means the adaptation field filled the packet.
    if (payload >= ts_packet)
        return nullptr;
    // The pointer field gives how many bytes come before the section.
    const size_t at = payload + 1 + pkt[payload];
    if (at + 3 > ts_packet)
        return nullptr;
    // section_length counts the bytes after the 3-byte header, so the header is added back. The
    // result is clamped to the packet, so a section running into the next packet is cut short.
    const size_t section_length = be16(pkt + at + 1) & 0x0fff;
    *length = std::min(section_length + 3, ts_packet - at);
    return pkt + at;
}

// One box: its type and where its contents are.
struct Box {
    uint32_t type = 0;
    const uint8_t* body = nullptr;
    size_t body_size = 0;
    size_t size = 0; // header included
};

// The box at `p` (at most `left` bytes), or one of type 0 when it does not fit.
Box box_at(const uint8_t* p, size_t left)
{
    Box b;
    if (left < 8)
        return b;
    // A size of 1 means a 64-bit size follows the type, and a size of 0 means the box runs to the
    // end of the range.
    uint64_t size = be32(p);
    size_t header = 8;
    if (size == 1) {
        if (left < 16)
            return b;
        size = be64(p + 8);
        header = 16;
    } else if (size == 0) {
        size = left;
    }
    // A box claiming more than is left, or less than its header, yields type 0, which ends
    // iteration.
    if (size < header || size > left)
        return b;
    b.type = be32(p + 4);
    b.body = p + header;
    b.body_size = size_t(size) - header;
    b.size = size_t(size);
    return b;
}

constexpr uint32_t fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

// Calls f(box) for each box inside [p, p + size).
template <typename F>
void for_each_box(const uint8_t* p, size_t size, F f)
{
    size_t at = 0;
    while (at < size) {
        const Box b = box_at(p + at, size - at);
        // The first unreadable box ends the walk; nothing after it is visited.
        if (b.type == 0)
            return;
        // The callback also gets the box offset within the range, which fmp4_key_frames uses to
        // locate each moof.
        f(b, at);
        at += b.size;
    }
}

// The sample_is_non_sync_sample bit of ISO BMFF sample flags.
constexpr uint32_t non_sync_sample = 0x00010000;

} // namespace

void TsKeyFrameScanner::scan(const uint8_t* pkt, int64_t offset)
{
    if (stopped_)
        return;
    // Once the sync byte is missing, stopped_ stays set and every later call returns at once.
    if (pkt[0] != 0x47) {
        stopped_ = true; // not a packet boundary: the rest cannot be read
        return;
    }
    const int pid = int(be16(pkt + 1) & 0x1fff);
    const bool unit_start = pkt[1] & 0x40;
    // Bit 2 of control marks an adaptation field and bit 1 marks a payload.
    const int control = (pkt[3] >> 4) & 3;
    size_t payload = 4;
    bool random_access = false;
    if (control & 2) {
        const size_t field = pkt[4];
        // The field > 0 test makes sure the flags byte exists before its random_access_indicator
        // bit (0x40) is read.
        random_access = field > 0 && (pkt[5] & 0x40);
        payload = 5 + field;
    }
    const bool has_payload = (control & 1) && payload < ts_packet;

    if (pid == 0 && unit_start && has_payload) {
        size_t length = 0;
        // A PAT has table_id 0. Its program entries are 4 bytes each, from offset 8 up to the CRC.
        // Program number 0 names the network PID and is skipped.
        if (const uint8_t* s = section_start(pkt, payload, &length); s && length >= 16 && s[0] == 0x00) {
            // The first program's PMT: the muxer writes one program.
            for (size_t i = 8; i + 4 <= length - 4; i += 4)
                if (be16(s + i) != 0) {
                    pmt_pid_ = int(be16(s + i + 2) & 0x1fff);
                    break;
                }
        }
        // The PAT's offset is kept; whether a PMT directly follows is settled by the next packet.
        tables_start_ = offset;
        tables_whole_ = false;
        return;
    }
    if (pid == pmt_pid_ && unit_start && has_payload) {
        size_t length = 0;
        // A PMT has table_id 2. Its stream entries start after the 12-byte header and the program
        // info.
        if (const uint8_t* s = section_start(pkt, payload, &length); s && length >= 16 && s[0] == 0x02) {
            size_t i = 12 + (be16(s + 10) & 0x0fff);
            while (i + 5 <= length - 4) {
                if (is_video_stream_type(s[i]) && video_pid_ < 0)
                    video_pid_ = int(be16(s + i + 1) & 0x1fff);
                else if (is_audio_stream_type(s[i]) && audio_pid_ < 0)
                    audio_pid_ = int(be16(s + i + 1) & 0x1fff);
                // Each entry is 5 bytes plus its ES info. Only the first video and first audio
                // stream are taken.
                i += 5 + (be16(s + i + 3) & 0x0fff);
            }
        }
        // The tables count as whole only when the PMT packet directly follows the PAT packet.
        tables_whole_ = tables_start_ >= 0 && offset == tables_start_ + int64_t(ts_packet);
        return;
    }
    // After a key frame, the first audio PES start begins a range and later audio packets extend
    // it. The next audio PES start closes it, so each key frame covers at most one audio PES.
    // These packets return early and so leave the table state untouched.
    if (pid == audio_pid_ && audio_for_ >= 0) {
        if (unit_start && audio_end_ > 0) {
            close_audio();
        } else if (unit_start || audio_end_ > 0) {
            audio_end_ = offset + int64_t(ts_packet); // a PES is written whole, nothing between
            return;
        }
    }
    // A new video PES also closes any pending audio, so audio never runs past the next video
    // frame.
    if (pid == video_pid_ && unit_start)
        close_audio();
    if (pid == video_pid_) {
        // The previous frame ends after the last video packet seen before this PES start.
        if (unit_start && frame_open_) {
            frames_.back().length = frame_end_ - frames_.back().offset;
            frame_open_ = false;
        }
        // The 14 bytes cover the PES header through the last PTS byte.
        if (unit_start && random_access && has_payload && payload + 14 <= ts_packet) {
            const uint8_t* pes = pkt + payload;
            int64_t pts = -1;
            // These test the start code prefix and the PTS flag in byte 7; a PES without a PTS is
            // not listed.
            if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80))
                pts = int64_t(pes[9] >> 1 & 7) << 30 | int64_t(pes[10]) << 22 | int64_t(pes[11] >> 1) << 15 |
                      int64_t(pes[12]) << 7 | int64_t(pes[13] >> 1);
            if (pts >= 0) {
                if (first_pts_ < 0)
                    first_pts_ = pts;
                KeyFrameRange f;
                // When PAT, PMT and this packet are consecutive, the range starts at the PAT, so
                // the fetched bytes carry the tables needed to decode it.
                const bool tables_before = tables_whole_ && offset == tables_start_ + 2 * int64_t(ts_packet);
                f.offset = tables_before ? tables_start_ : offset;
                // 33-bit timestamps wrap.
                f.time = double((pts - first_pts_) & ((int64_t(1) << 33) - 1)) / 90000.0;
                frames_.push_back(f);
                frame_open_ = true;
                // audio_for_ points at this frame so the next audio PES widens its range.
                audio_for_ = static_cast<int64_t>(frames_.size()) - 1;
            }
        }
        if (frame_open_)
            frame_end_ = offset + int64_t(ts_packet);
    }
    // Any other packet breaks the PAT, PMT, key-frame adjacency.
    tables_start_ = -1;
    tables_whole_ = false;
}

void TsKeyFrameScanner::close_audio()
{
    // An end is recorded only when a frame awaits audio and audio was seen. audio_ends_ is padded
    // with zeros to match the frames.
    if (audio_for_ >= 0 && audio_end_ > 0) {
        audio_ends_.resize(frames_.size(), 0);
        audio_ends_[size_t(audio_for_)] = audio_end_;
        audio_for_ = -1;
    }
    audio_end_ = 0;
}

std::vector<KeyFrameRange> TsKeyFrameScanner::finish()
{
    // The last frame is closed, pending audio is recorded, and each frame whose audio ends past
    // its video is lengthened.
    if (frame_open_)
        frames_.back().length = frame_end_ - frames_.back().offset;
    close_audio();
    audio_ends_.resize(frames_.size(), 0);
    for (size_t i = 0; i < frames_.size(); ++i)
        if (audio_ends_[i] > frames_[i].offset + frames_[i].length)
            frames_[i].length = audio_ends_[i] - frames_[i].offset;
    std::vector<KeyFrameRange> frames = std::move(frames_);
    *this = TsKeyFrameScanner();
    return frames;
}

std::vector<KeyFrameRange> ts_key_frames(const uint8_t* data, size_t size, int64_t base)
{
    TsKeyFrameScanner scanner;
    // Scanning stops at a trailing partial packet or at lost sync. Adding base makes offsets
    // positions in the file.
    for (size_t at = 0; at + ts_packet <= size && !scanner.stopped(); at += ts_packet)
        scanner.packet(data + at, base + int64_t(at));
    return scanner.finish();
}

Fmp4VideoTrack fmp4_video_track(const uint8_t* init, size_t size)
{
    Fmp4VideoTrack found;
    // trex defaults are gathered separately and matched afterwards, because mvex and trak may come
    // in either order.
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> trex; // track: size, flags
    for_each_box(init, size, [&](const Box& moov, size_t) {
        if (moov.type != fourcc("moov"))
            return;
        for_each_box(moov.body, moov.body_size, [&](const Box& b, size_t) {
            if (b.type == fourcc("mvex")) {
                for_each_box(b.body, b.body_size, [&](const Box& t, size_t) {
                    if (t.type == fourcc("trex") && t.body_size >= 24)
                        trex.push_back({be32(t.body + 4), {be32(t.body + 16), be32(t.body + 20)}});
                });
                return;
            }
            // Only the first video track with an id and a timescale is taken.
            if (b.type != fourcc("trak") || found.track_id != 0)
                return;
            uint32_t id = 0, timescale = 0;
            bool video = false;
            for_each_box(b.body, b.body_size, [&](const Box& t, size_t) {
                if (t.type == fourcc("tkhd") && t.body_size >= 32)
                    id = be32(t.body + (t.body[0] == 1 ? 20 : 12));
                if (t.type != fourcc("mdia"))
                    return;
                for_each_box(t.body, t.body_size, [&](const Box& m, size_t) {
                    if (m.type == fourcc("mdhd") && m.body_size >= 24)
                        timescale = be32(m.body + (m.body[0] == 1 ? 20 : 12));
                    if (m.type == fourcc("hdlr") && m.body_size >= 12)
                        video = be32(m.body + 8) == fourcc("vide");
                });
            });
            if (video && id != 0 && timescale != 0) {
                found.track_id = id;
                found.timescale = timescale;
            }
        });
    });
    // If several trex boxes name the track, the last one wins.
    for (const auto& t : trex)
        if (t.first == found.track_id) {
            found.default_sample_size = t.second.first;
            found.default_sample_flags = t.second.second;
        }
    return found;
}

std::vector<KeyFrameRange> fmp4_key_frames(const uint8_t* data, size_t size, int64_t base,
                                           const Fmp4VideoTrack& track)
{
    std::vector<KeyFrameRange> frames;
    // Without a known video track nothing can be matched, so the result is empty.
    if (track.track_id == 0 || track.timescale == 0)
        return frames;
    int64_t first_time = -1;
    for_each_box(data, size, [&](const Box& moof, size_t moof_at) {
        if (moof.type != fourcc("moof"))
            return;
        for_each_box(moof.body, moof.body_size, [&](const Box& traf, size_t) {
            if (traf.type != fourcc("traf"))
                return;
            bool ours = false;
            uint32_t sample_size = track.default_sample_size, sample_flags = track.default_sample_flags;
            int64_t decode_time = -1, data_offset = -1;
            uint32_t first_size = 0, first_flags = 0;
            bool have_size = false, have_flags = false, have_sample = false;
            for_each_box(traf.body, traf.body_size, [&](const Box& b, size_t) {
                const uint8_t* p = b.body;
                if (b.type == fourcc("tfhd") && b.body_size >= 8) {
                    // Optional tfhd fields come in flag order: base data offset (8 bytes), sample
                    // description index and default duration are skipped, then the default size
                    // and default flags replace the trex values.
                    const uint32_t flags = be32(p) & 0xffffff;
                    ours = be32(p + 4) == track.track_id;
                    size_t at = 8;
                    at += (flags & 0x1) ? 8 : 0;
                    at += (flags & 0x2) ? 4 : 0;
                    at += (flags & 0x8) ? 4 : 0;
                    if ((flags & 0x10) && at + 4 <= b.body_size) {
                        sample_size = be32(p + at);
                        at += 4;
                    }
                    if ((flags & 0x20) && at + 4 <= b.body_size)
                        sample_flags = be32(p + at);
                } else if (b.type == fourcc("tfdt") && b.body_size >= 8) {
                    decode_time = p[0] == 1 && b.body_size >= 12 ? int64_t(be64(p + 4)) : int64_t(be32(p + 4));
                } else if (b.type == fourcc("trun") && b.body_size >= 8 && !have_sample) {
                    const uint32_t flags = be32(p) & 0xffffff;
                    // A trun with sample_count 0 is skipped.
                    if (be32(p + 4) == 0)
                        return;
                    size_t at = 8;
                    if (flags & 0x1) {
                        if (at + 4 > b.body_size)
                            return;
                        // data_offset is signed, and it is taken as counted from the first byte of
                        // the moof.
                        data_offset = int32_t(be32(p + at));
                        at += 4;
                    }
                    // first_sample_flags apply to the first sample only and take precedence over
                    // per-sample flags.
                    if (flags & 0x4) {
                        if (at + 4 > b.body_size)
                            return;
                        first_flags = be32(p + at);
                        have_flags = true;
                        at += 4;
                    }
                    // A per-sample duration is skipped. Per-sample flags are used only when no
                    // first-sample flags were given.
                    at += (flags & 0x100) ? 4 : 0;
                    if (flags & 0x200) {
                        if (at + 4 > b.body_size)
                            return;
                        first_size = be32(p + at);
                        have_size = true;
                        at += 4;
                    }
                    if ((flags & 0x400) && !have_flags && at + 4 <= b.body_size) {
                        first_flags = be32(p + at);
                        have_flags = true;
                    }
                    have_sample = true;
                }
            });
            // A key frame needs this track, a sample, a data offset and a decode time.
            if (!ours || !have_sample || data_offset < 0 || decode_time < 0)
                return;
            const uint32_t length = have_size ? first_size : sample_size;
            const uint32_t flags = have_flags ? first_flags : sample_flags;
            const int64_t end = data_offset + int64_t(length);
            // Non-sync samples, empty samples and samples running past the data are skipped.
            if ((flags & non_sync_sample) || length == 0 || moof_at + size_t(end) > size)
                return;
            if (first_time < 0)
                first_time = decode_time;
            KeyFrameRange f;
            // The range runs from the moof start through the first sample. A moof at 0 in a
            // segment at 5000, with data_offset 800 and size 20000, gives offset 5000 and length
            // 20800.
            f.offset = base + int64_t(moof_at);
            f.length = end;
            // Time is the decode time past the first key frame over the timescale, so 180000 at
            // 90000 gives 2 s.
            f.time = double(decode_time - first_time) / track.timescale;
            frames.push_back(f);
        });
    });
    return frames;
}

FileRange::FileRange(const std::string& path, int64_t offset, int64_t length)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // If the open fails, the object holds no mapping.
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        // A negative length means through the end of the file.
        if (length < 0)
            length = st.st_size - offset;
        const int64_t page = ::sysconf(_SC_PAGESIZE);
        // mmap needs a page-aligned offset, so the map starts at the page boundary and data_ skips
        // the gap. With a page of 4096 and offset 10000, the map starts at 8192 and data_ is 1808
        // bytes in.
        const int64_t start = offset - offset % page;
        // Ranges that reach outside the file are not mapped.
        if (offset >= 0 && length > 0 && offset + length <= st.st_size) {
            map_size_ = size_t(offset + length - start);
            map_ = ::mmap(nullptr, map_size_, PROT_READ, MAP_PRIVATE, fd, start);
            if (map_ == MAP_FAILED) {
                map_ = nullptr;
            } else {
                ::madvise(map_, map_size_, MADV_SEQUENTIAL);
                data_ = static_cast<const uint8_t*>(map_) + (offset - start);
                size_ = size_t(length);
            }
        }
    }
    ::close(fd);
}

FileRange::~FileRange()
{
    if (map_)
        ::munmap(map_, map_size_);
}

void KeyFrameReadBack::list_found(IFrameWindow& iframes, const MediaPlaylist& media,
                                  const std::vector<KeyFrameRange>& frames)
{
    // media must hold at least one entry. The newest entry gets the frames, then the I-frame list
    // is trimmed to the media window's first segment.
    iframes.add(media.entries.back(), frames);
    iframes.keep_from(media.entries.front().number);
}

void KeyFrameReadBack::list(IFrameWindow& iframes, const MediaPlaylist& media, const FileSpan& segment,
                            const FileSpan& init)
{
    // The init segment is read once the first time. If it yields no video track, it is read again
    // on every call.
    if (fmp4_ && track_.track_id == 0) {
        const FileRange header(init.path, init.offset, init.length);
        track_ = fmp4_video_track(header.data(), header.size());
        iframes.set_map(media.map_uri, media.map_length);
    }
    // The segment's own offset is passed as base, so ranges are positions in the file.
    const FileRange bytes(segment.path, segment.offset, segment.length);
    iframes.add(media.entries.back(), fmp4_ ? fmp4_key_frames(bytes.data(), bytes.size(), segment.offset, track_)
                                            : ts_key_frames(bytes.data(), bytes.size(), segment.offset));
    iframes.keep_from(media.entries.front().number);
}
