// Low-Latency HLS on the server side, over the text of a media playlist as the job
// wrote it: blocking playlist reload (_HLS_msn, _HLS_part) and delta updates
// (_HLS_skip). Pure functions of the playlist's text and the request's query, so that
// any front end (HTTP/1.1 here, another protocol later) holds and answers the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velomar::serve {

// What a playlist request asks beyond the playlist itself.
struct ReloadAsk {
    std::optional<uint64_t> msn;  // _HLS_msn: hold until this segment is whole ...
    std::optional<uint64_t> part; // _HLS_part: ... or holds this part
    enum Skip { NoSkip, SkipSegments, SkipV2 } skip = NoSkip; // _HLS_skip=YES or v2
};

// The query's values as the request gives them (null when absent); nullopt when they
// make a bad request: a number that is not one, _HLS_part without _HLS_msn, a skip
// other than YES or v2.
std::optional<ReloadAsk> read_reload_ask(const char* msn, const char* part, const char* skip);

// Where a low-latency playlist stands.
struct PlaylistProgress {
    bool can_block = false;      // EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES
    double can_skip_until = 0;   // 0: no delta updates
    bool ended = false;          // EXT-X-ENDLIST
    double target = 0;           // EXT-X-TARGETDURATION
    uint64_t first_msn = 0;      // of the first segment listed
    std::vector<uint32_t> parts; // parts listed of each whole segment, first_msn onwards
    uint32_t parts_in_hand = 0;  // parts listed after the last whole segment
    // The segment after the last whole one, whose parts may already be listed.
    uint64_t in_hand_msn() const { return first_msn + parts.size(); }
};

// The same from a raw request target ("/a/b.m3u8?_HLS_msn=3&_HLS_part=1"); other
// query fields are left alone.
std::optional<ReloadAsk> read_reload_ask(const std::string& target);

PlaylistProgress read_progress(const std::string& text);

enum class ReloadVerdict {
    Now,     // the playlist answers it (or it asks nothing the server holds for)
    Wait,    // hold until the playlist moves on
    TooFar,  // beyond the advance limits: 400
};

// RFC 8216bis 6.2.5.2: a part past the last one of a whole segment is part 0 of the
// next; a segment that already left the playlist is answered with the whole playlist;
// more than two segments, or three parts, ahead of what is listed is too far.
ReloadVerdict judge_reload(const ReloadAsk& ask, const PlaylistProgress& progress);

// The playlist as a delta update: whole segments that end CAN-SKIP-UNTIL or more
// before the playlist's end replaced by one EXT-X-SKIP. The text unchanged when it
// promises no delta updates or nothing can be skipped.
std::string delta_update(const std::string& text, const PlaylistProgress& progress, bool v2);

}  // namespace velomar::serve
