/*
 * Reads the Low-Latency HLS query fields of a playlist request and the state of a media playlist
 * from its text. From these it decides whether a blocking reload is answered now, held or refused,
 * and it rewrites the playlist as a delta update. read_progress and delta_update both walk the
 * text through lines(), which passes each line with its byte offsets so the text can be cut at
 * whole lines. judge_reload needs only a ReloadAsk and a PlaylistProgress, so a held request can
 * re-read the playlist and be judged again on each recheck.
 */
#include "blocking_reload.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace velomar::serve {

namespace {

// The advance limits of blocking requests.
constexpr uint64_t kAdvanceSegments = 2;
constexpr uint64_t kAdvanceParts = 3;

std::optional<uint64_t> whole_number(const char* text)
{
    // Allows at most 15 characters, all of them decimal digits, so strtoull cannot overflow.
    // Signs, blanks and empty values, which strtoull would accept or read as 0, are refused.
    if (!text || !*text || std::strlen(text) > 15 || std::strspn(text, "0123456789") != std::strlen(text))
        return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

bool starts_with(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// The value of ATTRIBUTE= in an attribute list, up to the next comma ("" when absent).
std::string_view attribute(std::string_view list, std::string_view name)
{
    for (size_t at = list.find(name); at != std::string_view::npos; at = list.find(name, at + 1)) {
        const size_t value = at + name.size();
        // The name must start the list or follow ':' or ',', and '=' must come right after it, so
        // the tail of a longer name does not match. E.g. in
        // "CAN-BLOCK-RELOAD=YES,CAN-SKIP-UNTIL=12.0", CAN-SKIP-UNTIL is found at 21 after a comma,
        // its '=' is at 35, and the value is "12.0".
        if ((at == 0 || list[at - 1] == ':' || list[at - 1] == ',') && value < list.size() && list[value] == '=') {
            const size_t end = list.find(',', value + 1);
            return list.substr(value + 1, end == std::string_view::npos ? std::string_view::npos : end - value - 1);
        }
    }
    return {};
}

double seconds_of(std::string_view text)
{
    return std::strtod(std::string(text).c_str(), nullptr);
}

// Calls `each` with every line of `text` (without its line end) and where it starts.
template <typename Each>
void lines(const std::string& text, Each each)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // next is where the following line starts, past its LF, so a caller can cut the original
        // text at whole lines.
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        if (end > start && text[end - 1] == '\r')
            --end;
        each(std::string_view(text.data() + start, end - start), start, next);
        start = next;
    }
}

}  // namespace

std::optional<ReloadAsk> read_reload_ask(const char* msn, const char* part, const char* skip)
{
    ReloadAsk ask;
    if (msn && !(ask.msn = whole_number(msn)))
        return std::nullopt;
    if (part && (!msn || !(ask.part = whole_number(part))))
        return std::nullopt;
    if (skip) {
        if (std::strcmp(skip, "YES") == 0)
            ask.skip = ReloadAsk::SkipSegments;
        else if (std::strcmp(skip, "v2") == 0)
            ask.skip = ReloadAsk::SkipV2;
        else
            return std::nullopt;
    }
    return ask;
}

std::optional<ReloadAsk> read_reload_ask(const std::string& target)
{
    const size_t query = target.find('?');
    std::optional<std::string> values[3];
    static const char* const kNames[] = {"_HLS_msn", "_HLS_part", "_HLS_skip"};
    if (query != std::string::npos) {
        size_t start = query + 1;
        // The loop runs while start <= size, so a query that ends in '?' or '&' still yields one
        // empty field and the loop then ends.
        while (start <= target.size()) {
            size_t end = target.find('&', start);
            if (end == std::string::npos)
                end = target.size();
            const std::string field = target.substr(start, end - start);
            const size_t eq = field.find('=');
            const std::string name = field.substr(0, eq);
            for (int i = 0; i < 3; ++i)
                if (name == kNames[i])
                    values[i] = eq == std::string::npos ? std::string() : field.substr(eq + 1);
            start = end + 1;
        }
    }
    auto given = [&](int i) { return values[i] ? values[i]->c_str() : nullptr; };
    return read_reload_ask(given(0), given(1), given(2));
}

PlaylistProgress read_progress(const std::string& text)
{
    PlaylistProgress p;
    uint32_t parts = 0;
    // Each URI line closes a whole segment with the EXT-X-PART lines counted since the previous
    // URI. E.g. three parts, a URI, then two parts give parts {3} and parts_in_hand 2.
    lines(text, [&](std::string_view line, size_t, size_t) {
        if (line.empty())
            return;
        if (line[0] != '#') {
            p.parts.push_back(parts);
            parts = 0;
        } else if (starts_with(line, "#EXT-X-PART:")) {
            ++parts;
        } else if (starts_with(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            p.first_msn = std::strtoull(std::string(line.substr(22)).c_str(), nullptr, 10);
        } else if (starts_with(line, "#EXT-X-TARGETDURATION:")) {
            p.target = seconds_of(line.substr(22));
        } else if (starts_with(line, "#EXT-X-ENDLIST")) {
            p.ended = true;
        } else if (starts_with(line, "#EXT-X-SERVER-CONTROL:")) {
            const std::string_view list = line.substr(22);
            p.can_block = attribute(list, "CAN-BLOCK-RELOAD") == "YES";
            p.can_skip_until = seconds_of(attribute(list, "CAN-SKIP-UNTIL"));
        }
    });
    p.parts_in_hand = parts;
    return p;
}

ReloadVerdict judge_reload(const ReloadAsk& ask, const PlaylistProgress& progress)
{
    // Without _HLS_msn, without CAN-BLOCK-RELOAD=YES, or after EXT-X-ENDLIST, there is nothing to
    // wait for.
    if (!ask.msn || !progress.can_block || progress.ended)
        return ReloadVerdict::Now;
    const uint64_t m = *ask.msn;
    // E.g. first_msn 10 with five whole segments gives in_hand 15: msn 15 and 16 may wait, and 17
    // is TooFar.
    const uint64_t in_hand = progress.in_hand_msn();
    // The last whole segment is in_hand - 1.
    if (m + 1 > in_hand + kAdvanceSegments)
        return ReloadVerdict::TooFar;
    if (ask.part) {
        const uint64_t p = *ask.part;
        // Listed parts count only for the segment in hand; for in_hand + 1 none are listed. With
        // parts_in_hand 2, msn 15 part 4 waits and part 5 is TooFar.
        const uint64_t listed = m == in_hand ? progress.parts_in_hand : 0;
        if (m >= in_hand && p >= listed + kAdvanceParts)
            return ReloadVerdict::TooFar;
    }
    if (m < progress.first_msn)
        return ReloadVerdict::Now; // it left: the whole playlist
    if (m < in_hand) {
        if (!ask.part || *ask.part < progress.parts[m - progress.first_msn])
            return ReloadVerdict::Now;
        // Past the last part of a whole segment: the first part of the next.
        return m + 1 < in_hand || progress.parts_in_hand > 0 ? ReloadVerdict::Now : ReloadVerdict::Wait;
    }
    if (m == in_hand && ask.part && *ask.part < progress.parts_in_hand)
        return ReloadVerdict::Now;
    // This covers msn in_hand without a part, which waits until that segment is whole, and msn
    // in_hand + 1.
    return ReloadVerdict::Wait;
}

std::string delta_update(const std::string& text, const PlaylistProgress& progress, bool v2)
{
    if (progress.can_skip_until <= 0 || progress.ended)
        return text;
    // Each whole segment: where its lines start and end, and its duration.
    struct Segment {
        size_t begin, end;
        double seconds;
    };
    std::vector<Segment> segments;
    size_t group_start = std::string::npos;
    double seconds = 0, total = 0;
    bool in_header = true;
    // The header is everything before the first segment tag or URI line. group_start marks where
    // the current segment's lines begin, and a URI line closes the segment at next, so its line
    // end goes with it. Tags after the last URI never form a segment and stay in the output.
    lines(text, [&](std::string_view line, size_t start, size_t next) {
        if (line.empty())
            return;
        // A segment's lines begin with its first tag that is not the header's.
        const bool segment_tag = starts_with(line, "#EXTINF:") || starts_with(line, "#EXT-X-PART:") ||
                                 starts_with(line, "#EXT-X-PROGRAM-DATE-TIME:") ||
                                 starts_with(line, "#EXT-X-DISCONTINUITY") || starts_with(line, "#EXT-X-BYTERANGE:") ||
                                 starts_with(line, "#EXT-X-KEY:") || starts_with(line, "#EXT-X-GAP") ||
                                 starts_with(line, "#EXT-X-BITRATE:") || starts_with(line, "#EXT-X-DATERANGE:") ||
                                 line[0] != '#';
        if (in_header && segment_tag)
            in_header = false;
        if (in_header)
            return;
        if (group_start == std::string::npos)
            group_start = start;
        if (starts_with(line, "#EXTINF:"))
            seconds = seconds_of(line.substr(8));
        if (line[0] != '#') {
            segments.push_back({group_start, next, seconds});
            total += seconds;
            seconds = 0;
            group_start = std::string::npos;
        }
    });
    size_t skipped = 0;
    double before_end = total;
    for (const Segment& s : segments) {
        // Segments are skipped from the front while at least can_skip_until seconds follow them.
        // E.g. with four 4 s segments and CAN-SKIP-UNTIL=8, 12 s and then 8 s follow the first
        // two, so both are skipped; only 4 s follows the third, so skipped is 2.
        before_end -= s.seconds; // what follows the segment
        if (before_end < progress.can_skip_until)
            break;
        ++skipped;
    }
    if (skipped == 0)
        return text;
    // The output keeps the header, replaces the skipped segments' lines with the EXT-X-SKIP line,
    // and continues from the end of the last skipped segment. Because skipped > 0, segments is not
    // empty.
    std::string out = text.substr(0, segments.front().begin);
    out += "#EXT-X-SKIP:SKIPPED-SEGMENTS=" + std::to_string(skipped);
    if (v2)
        out += ",RECENTLY-REMOVED-DATERANGES=\"\"";
    out += "\r\n";
    out += text.substr(segments[skipped - 1].end);
    return out;
}

}  // namespace velomar::serve
