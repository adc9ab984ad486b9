/*
 * Stateless helpers for HTTP rules: entity tags from a file's stat, writing and reading HTTP
 * dates, conditional requests, Accept-Encoding and gzip, checks on playlist text, and lists of
 * header names. Header values are split by for_each_element, which walks a comma list and trims
 * blanks. Playlist checks go through any_line, which stops at the first line its function accepts.
 */
#include "http_rules.h"

#include <strings.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace velomar::serve {

namespace {

const char* skip_space(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

bool is_token_char(char c)
{
    // Accepts the tchar set of RFC 9110 tokens.
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Each element of a comma-separated header list, blanks trimmed; stops when fn says so.
template <typename Fn>
void for_each_element(const char* value, Fn fn)
{
    const char* p = value;
    while (*p) {
        p = skip_space(p);
        const char* end = std::strchr(p, ',');
        if (!end)
            end = p + std::strlen(p);
        const char* last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t'))
            --last;
        // Empty elements, as in "a, ,b", are skipped, and fn returning false ends the walk.
        if (last > p && !fn(std::string(p, last)))
            return;
        p = *end ? end + 1 : end;
    }
}

std::string opaque_tag(std::string tag)
{
    // If-None-Match compares weakly, so W/ is dropped from both sides before comparing.
    if (tag.compare(0, 2, "W/") == 0)
        tag.erase(0, 2);
    return tag;
}

// Each line of the text without its CR LF or LF.
template <typename Fn>
bool any_line(const std::string& text, Fn fn)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t last = end;
        if (last > start && text[last - 1] == '\r')
            --last;
        if (fn(text.data() + start, last - start))
            return true;
        start = end + 1;
    }
    return false;
}

bool starts_with(const char* line, size_t size, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return size >= n && std::memcmp(line, prefix, n) == 0;
}

}  // namespace

std::string entity_tag(const struct stat& st, const char* variant)
{
    char text[96];
    // The modification time is taken in nanoseconds, so two writes within one second give
    // different tags.
    const unsigned long long nanoseconds =
        static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
    // The tag is inode, size and nanoseconds in hex, then the variant after a dash. Inode 0x1a,
    // size 1024 and mtime 1 s with variant "x" give "1a-400-3b9aca00-x" in quotes.
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx%s%s\"", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size), nanoseconds, variant ? "-" : "", variant ? variant : "");
    return text;
}

std::string http_date(time_t t)
{
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

std::optional<time_t> parse_http_date(const char* text)
{
    if (!text)
        return std::nullopt;
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[4] = {}, month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    // Only the IMF-fixdate form is read. %n is stored only once the literal GMT has matched, so
    // used == 0 means it did not; text[used] must then be the end of the text.
    if (std::sscanf(text, "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour, &minute, &second,
                    &used) != 7 ||
        used == 0 || text[used] != '\0' || std::strlen(weekday) != 3)
        return std::nullopt;
    struct tm tm {};
    tm.tm_mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month, kMonths[i]) == 0)
            tm.tm_mon = i;
    // Second 60 allows for a leap second. The weekday is not checked against the date.
    if (tm.tm_mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970)
        return std::nullopt;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC.
    return timegm(&tm);
}

bool not_modified(const char* if_none_match, const char* if_modified_since, const std::string tags[], int tag_count,
                  time_t modified)
{
    // When If-None-Match is present it decides alone and If-Modified-Since is ignored; "*" or a
    // weak match with any of the tags means not modified.
    if (if_none_match) {
        bool match = false;
        for_each_element(if_none_match, [&](const std::string& element) {
            for (int i = 0; i < tag_count && !match; ++i)
                match = element == "*" || opaque_tag(element) == opaque_tag(tags[i]);
            return !match;
        });
        return match;
    }
    // An absent or unreadable date gives nullopt and therefore a full answer.
    const std::optional<time_t> since = parse_http_date(if_modified_since);
    // A date later than the server's clock is not a valid one: the field is ignored.
    return since && *since <= std::time(nullptr) && modified <= *since;
}

bool accepts_gzip(const char* accept_encoding)
{
    if (!accept_encoding)
        return false;
    bool accepted = false;
    for_each_element(accept_encoding, [&](const std::string& element) {
        const size_t semicolon = element.find(';');
        std::string coding = element.substr(0, semicolon);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.pop_back();
        // Codings other than gzip and "*" are passed over; returning true keeps the walk going.
        if (strcasecmp(coding.c_str(), "gzip") != 0 && coding != "*")
            return true;
        double q = 1;
        if (semicolon != std::string::npos) {
            const char* p = skip_space(element.c_str() + semicolon + 1);
            // A q with no number reads as 0 and refuses. Other parameters leave q at 1.
            if ((p[0] == 'q' || p[0] == 'Q') && skip_space(p + 1)[0] == '=')
                q = std::strtod(skip_space(skip_space(p + 1) + 1), nullptr);
        }
        accepted = q > 0;
        // E.g. "*;q=0, gzip" gives true, while "gzip;q=0, *" gives false because the walk stops at
        // gzip.
        return strcasecmp(coding.c_str(), "gzip") != 0;  // an explicit gzip decides over "*"
    });
    return accepted;
}

std::optional<std::string> gzip(const std::string& data)
{
    z_stream stream{};
    // 15 window bits plus 16: a gzip wrapper rather than zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound sizes the output for the whole input, so a single deflate with Z_FINISH must
    // end the stream; any other result counts as failure.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const size_t written = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    out.resize(written);
    return out;
}

bool lists_segment(const std::string& playlist)
{
    return any_line(playlist, [](const char* line, size_t size) {
        size_t i = 0;
        while (i < size && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // True for the first line that, after leading blanks, is neither empty nor a tag or
        // comment, that is, a URI line.
        return i < size && line[i] != '#';
    });
}

bool has_end_tag(const std::string& playlist)
{
    return any_line(playlist, [](const char* line, size_t size) { return starts_with(line, size, "#EXT-X-ENDLIST"); });
}

double target_duration(const std::string& playlist)
{
    double seconds = 0;
    any_line(playlist, [&](const char* line, size_t size) {
        static const char kTag[] = "#EXT-X-TARGETDURATION:";
        if (!starts_with(line, size, kTag))
            return false;
        seconds = std::strtod(std::string(line + sizeof kTag - 1, size - (sizeof kTag - 1)).c_str(), nullptr);
        return true;
    });
    // Only the first EXT-X-TARGETDURATION line is read, and a missing or non-positive value gives
    // 0.
    return seconds > 0 ? seconds : 0;
}

std::optional<std::string> header_name_list(const char* value)
{
    std::string list;
    bool ok = true;
    // A null value is an empty list and gives "". Names are rejoined with ", ", so "a ,  B"
    // becomes "a, B". A single name with a non-token character makes the whole result nullopt.
    for_each_element(value ? value : "", [&](const std::string& name) {
        for (char c : name)
            ok = ok && is_token_char(c);
        if (ok)
            list += (list.empty() ? "" : ", ") + name;
        return ok;
    });
    if (!ok)
        return std::nullopt;
    return list;
}

}  // namespace velomar::serve
