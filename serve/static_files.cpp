/*
 * Turns a request target into checked path components, opens a file under the root without
 * following links below it, maps extensions to content types, and parses a Range header into one
 * byte range. split_request_path and open_below work in sequence: the first refuses any path that
 * could escape the folder, and the second refuses links, directories and non-regular files.
 * served_type narrows content_type_for to the kinds of file a job writes.
 */
#include "static_files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hex.h"

namespace velomar::serve {

namespace {

bool is_dot_segment(const std::string& s)
{
    return s == "." || s == "..";
}

// Owns a descriptor and closes it on scope exit, so every early return in open_below releases what
// it opened; release hands ownership to the caller.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Digits only, saturating: a number too large for 64 bits stays a number, just huge.
const char* parse_position(const char* p, uint64_t* value, bool* any)
{
    *value = 0;
    *any = false;
    // Once the next step would pass UINT64_MAX, the value stays there: a 20-digit
    // "99999999999999999999" parses as UINT64_MAX, still beyond any file size.
    for (; *p >= '0' && *p <= '9'; ++p) {
        *any = true;
        const uint64_t digit = uint64_t(*p - '0');
        *value = *value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : *value * 10 + digit;
    }
    return p;
}

const char* skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

}  // namespace

std::optional<std::vector<std::string>> split_request_path(const char* raw)
{
    if (!raw)
        return std::nullopt;
    // The absolute form, as sent to proxies: the path follows the authority.
    if (strncasecmp(raw, "http://", 7) == 0) {
        const char* slash = std::strchr(raw + 7, '/');
        // An absolute URL with no path after the host means "/".
        raw = slash ? slash : "/";
    }
    // A target such as "*" or a bare host is refused.
    if (raw[0] != '/')
        return std::nullopt;
    std::vector<std::string> components;
    std::string current;
    // Empty components from "//" or a trailing slash are dropped, while "." and ".." refuse the
    // whole path rather than being resolved.
    auto finish_component = [&]() {
        if (is_dot_segment(current))
            return false;
        if (!current.empty())
            components.push_back(std::move(current));
        current.clear();
        return true;
    };
    for (const char* p = raw + 1;; ++p) {
        const char c = *p;
        if (c == '\0' || c == '/') {
            if (!finish_component())
                return std::nullopt;
            if (c == '\0')
                break;
            continue;
        }
        if (c == '\\')
            return std::nullopt;
        if (c != '%') {
            current += c;
            continue;
        }
        // A '%' must be followed by two hex digits; the second is read only when the first is
        // valid.
        const int high = hex_digit_value(p[1]);
        const int low = high < 0 ? -1 : hex_digit_value(p[2]);
        if (low < 0)
            return std::nullopt;
        const char decoded = char(high * 16 + low);
        // A decoded NUL, '/' or '\\' would change how the path splits, so it refuses the path;
        // "%2e%2e" decodes to "..", which finish_component then refuses.
        if (decoded == '\0' || decoded == '/' || decoded == '\\')
            return std::nullopt;
        current += decoded;
        p += 2;
    }
    return components;
}

int open_below(const std::string& root, const std::vector<std::string>& components, struct stat* st)
{
    // The root itself is the operator's choice and may be reached through links.
    Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return -1;
    // An empty component list names the root folder itself, so it fails with EISDIR.
    if (components.empty()) {
        errno = EISDIR;
        return -1;
    }
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        // Each intermediate component must be a real folder; O_NOFOLLOW refuses a symbolic link at
        // every step.
        const int next = openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        dir.reset(next);
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; no effect on regular files.
    Fd file(openat(dir.get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return -1;
    if (fstat(file.get(), st) != 0)
        return -1;
    // A directory gives EISDIR, and a FIFO, device or socket gives EACCES; only a regular file's
    // descriptor reaches the caller, who must close it.
    if (!S_ISREG(st->st_mode)) {
        errno = S_ISDIR(st->st_mode) ? EISDIR : EACCES;
        return -1;
    }
    return file.release();
}

namespace {

std::string lower_extension(const std::string& name)
{
    // The extension runs from the last dot and is lowercased: "Seg.TS" gives ".ts", and a name
    // without a dot gives an empty string that matches nothing.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string extension = name.substr(dot);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return extension;
}

}  // namespace

const char* served_type(const std::string& name)
{
    // Only these seven extensions are served from the folder; any other gets nullptr, including
    // ones content_type_for knows, such as ".html".
    static const char* const kServed[] = {".m3u8", ".ts", ".m4s", ".mp4", ".key", ".vtt", ".mpd"};
    const std::string extension = lower_extension(name);
    for (const char* served : kServed)
        if (extension == served)
            return content_type_for(name);
    return nullptr;
}

const char* content_type_for(const std::string& name)
{
    static const struct {
        const char* extension;
        const char* type;
    } kTypes[] = {
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".mpd", "application/dash+xml"},
        {".ts", "video/mp2t"},
        {".m3u", "audio/x-mpegurl"},
        {".mp4", "video/mp4"},
        {".m4s", "video/iso.segment"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".mp3", "audio/mpeg"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".key", "application/octet-stream"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
    };
    const std::string extension = lower_extension(name);
    for (const auto& t : kTypes)
        if (extension == t.extension)
            return t.type;
    // An unknown extension falls back to a generic binary type.
    return "application/octet-stream";
}

ByteRange parse_byte_range(const char* value, uint64_t size)
{
    // A default ByteRange comes back for anything not parsed, including several ranges: in
    // "0-1,5-6", text follows the first range.
    ByteRange whole;
    if (!value)
        return whole;
    const char* p = skip_blanks(value);
    if (strncasecmp(p, "bytes", 5) != 0)
        return whole;
    p = skip_blanks(p + 5);
    if (*p++ != '=')
        return whole;
    p = skip_blanks(p);

    uint64_t first = 0;
    uint64_t last = 0;
    bool has_first = false;
    bool has_last = false;
    p = parse_position(p, &first, &has_first);
    if (*p++ != '-')
        return whole;
    p = parse_position(p, &last, &has_last);
    p = skip_blanks(p);
    // A range with neither end, or with last < first such as "5-3", is ignored in the same way.
    if (*p != '\0' || (!has_first && !has_last) || (has_first && has_last && last < first))
        return whole;

    ByteRange range;
    // A suffix range takes the last `last` bytes: "-500" on 200 bytes gives 0..199, on 1000 bytes
    // 500..999; "-0" or an empty file is unsatisfiable.
    if (!has_first) {  // the last `last` bytes
        if (last == 0 || size == 0) {
            range.kind = ByteRange::Unsatisfiable;
            return range;
        }
        range.kind = ByteRange::Part;
        range.first = last >= size ? 0 : size - last;
        range.last = size - 1;
        return range;
    }
    // A start at or past the end, such as "900-" on 500 bytes, is unsatisfiable.
    if (first >= size) {
        range.kind = ByteRange::Unsatisfiable;
        return range;
    }
    range.kind = ByteRange::Part;
    range.first = first;
    // An open or overlong end is clamped: "0-99999" on 1000 bytes gives 0..999.
    range.last = has_last && last < size ? last : size - 1;
    return range;
}

}  // namespace velomar::serve
