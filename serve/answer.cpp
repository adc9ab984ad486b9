#include "answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "blocking_reload.h"
#include "http_rules.h"
#include "named_files.h"
#include "static_files.h"
#include "web_page.h"

namespace velomar::serve {

namespace {

// Playlists are read whole (to hold one back, to compress it); a larger file is sent as is.
constexpr off_t kMaxPlaylistInMemory = 8 << 20;
// How long a playlist without a segment is held back, in target durations, and the
// target duration assumed when the playlist names none.
constexpr double kPlaylistWaitTargets = 1.5;
constexpr double kDefaultTargetSeconds = 10;
// How often a held playlist is looked at again.
constexpr int64_t kRecheckMs = 50;
// A blocking playlist reload is held at most this many target durations (then 503),
// and a request for a hinted part this long before it is not found.
constexpr double kBlockingWaitTargets = 3;
constexpr int64_t kHintWaitMs = 10000;
// Segments and init segments keep their bytes once whole, but a later job into the same
// folder reuses their names: a day, not forever.
constexpr char kSegmentCacheControl[] = "max-age=86400";

constexpr char kAllowed[] = "GET, HEAD, OPTIONS";

void read_whole(int fd, off_t size, std::string* text)
{
    text->resize(size_t(size));
    size_t got = 0;
    while (got < text->size()) {
        const ssize_t n = pread(fd, text->data() + got, text->size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    text->resize(got);
}

// Every answer carries the CORS header last, as a player page of another origin needs it.
Answer finish(Answer answer)
{
    answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return answer;
}

Answer text(unsigned status, const char* body)
{
    Answer a;
    a.status = status;
    a.body = body;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return finish(std::move(a));
}

// Held until `hold.until_ms` (set `wait_ms` from the first ask), looked at again every
// kRecheckMs or when the server learns that a file changed; nothing once the time is over.
std::optional<Answer> held(Hold& hold, int64_t wait_ms)
{
    const int64_t now = now_ms();
    if (hold.until_ms == 0)
        hold.until_ms = now + wait_ms;
    if (now >= hold.until_ms || hold.stopping)
        return std::nullopt;
    Answer a;
    a.held = true;
    a.recheck_ms = std::min(now + kRecheckMs, hold.until_ms);
    return a;
}

// The server's clock for live DASH players (UTCTiming, urn:mpeg:dash:utc:http-iso:2014):
// "2026-12-17T07:42:47.120Z", never cached.
Answer time_answer()
{
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const time_t seconds = time_t(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
    Answer a;
    a.body = stamp;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    a.headers.emplace_back("Cache-Control", "no-store");
    return finish(std::move(a));
}

Answer preflight(const Request& request)
{
    Answer a;
    a.status = 204;
    a.headers.emplace_back("Allow", kAllowed);
    a.headers.emplace_back("Access-Control-Allow-Methods", kAllowed);
    const std::optional<std::string> wanted = header_name_list(request.header("Access-Control-Request-Headers"));
    if (wanted && !wanted->empty())
        a.headers.emplace_back("Access-Control-Allow-Headers", *wanted);
    a.headers.emplace_back("Access-Control-Max-Age", "86400");
    return finish(std::move(a));
}

}  // namespace

struct FileAnswer {
    int fd = -1;  // owned until handed to an answer
    struct stat st {};
    std::string type;
    bool playlist = false;
    bool key = false;  // never kept by a cache
    std::optional<std::string> text;  // a playlist read whole
    bool delta = false;               // the text is a delta update
    const std::vector<std::string>* below = nullptr;  // a file of the folder: its components
    std::string path;
    ~FileAnswer()
    {
        if (fd >= 0)
            close(fd);
    }
};

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Answer& Answer::operator=(Answer&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        status = other.status;
        headers = std::move(other.headers);
        body = std::move(other.body);
        fd = other.fd;
        other.fd = -1;
        offset = other.offset;
        length = other.length;
        held = other.held;
        recheck_ms = other.recheck_ms;
    }
    return *this;
}

Answer::~Answer()
{
    if (fd >= 0)
        close(fd);
}

const char* Answer::header(const char* name) const
{
    for (const auto& [n, v] : headers)
        if (n == name)
            return v.c_str();
    return nullptr;
}

Responder::Responder(const Options& options) : options_(options)
{
    std::filesystem::path folder(options_.root);
    if (!folder.has_filename())
        folder = folder.parent_path();
    url_name_ = folder.filename().string();
    named_ = std::make_unique<NamedFiles>(options_.root, url_name_, options_.serve_keys, options_.base_url);
}

Responder::~Responder() = default;

Answer Responder::answer(const Request& request, Hold& hold)
{
    const char* method = request.method.c_str();
    const bool head = std::strcmp(method, "HEAD") == 0;
    if (std::strcmp(method, "OPTIONS") == 0)
        return preflight(request);
    if (!head && std::strcmp(method, "GET") != 0) {
        Answer a = text(405, "405 Method Not Allowed\n");
        a.headers.erase(a.headers.begin());  // as it always was: no type for this one
        a.headers.insert(a.headers.begin(), {"Allow", kAllowed});
        return a;
    }

    // The path alone: a query names nothing here.
    const std::string path_text = request.target.substr(0, request.target.find('?'));
    const auto components = split_request_path(path_text.c_str());
    if (!components)
        return text(400, "400 Bad Request\n");

    const auto& parts = *components;
    if (parts.empty() || (parts.size() == 1 && parts[0] == url_name_)) {
        Answer a;
        a.body = index_page(url_name_, playlists_in(options_.root));
        a.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        a.headers.emplace_back("Cache-Control", "no-cache");
        return finish(std::move(a));
    }
    if (parts.size() == 1 && parts[0] == kTimeName && parts[0] != url_name_)
        return time_answer();
    if (parts[0] != url_name_) {
        if (parts.size() == 1)
            for (int i = 0; i < kWebFileCount; ++i)
                if (parts[0] == kWebFiles[i])
                    return web_file(request, head, parts[0], hold);
        return text(404, "404 Not Found\n");
    }

    // Inside the folder: no dot-name anywhere, only the kinds of file a job writes, and
    // a trailing '/' names a directory, which is not listed.
    const std::vector<std::string> below(parts.begin() + 1, parts.end());
    const char* type = served_type(below.back());
    bool dot_name = false;
    for (const std::string& part : below)
        dot_name = dot_name || part[0] == '.';
    if (dot_name || !type || path_text.back() == '/')
        return text(404, "404 Not Found\n");
    // Every playlist of the folder is served; any other file only when a playlist names
    // it, and a key not at all when the job's keys are served from elsewhere.
    const bool playlist = std::strcmp(type, "application/vnd.apple.mpegurl") == 0;
    const bool manifest = std::strcmp(type, "application/dash+xml") == 0; // a DASH one, --dash
    const bool key_name = std::strcmp(type, content_type_for("k.key")) == 0 && below.back().size() > 4 &&
                          strcasecmp(below.back().c_str() + below.back().size() - 4, ".key") == 0;
    NamedFiles::Naming naming = NamedFiles::Media;
    if (!playlist && !manifest)
        naming = key_name && !options_.serve_keys ? NamedFiles::None : named_->naming(below);
    if (naming == NamedFiles::None)
        return text(404, "404 Not Found\n");

    FileAnswer file;
    file.fd = open_below(options_.root, below, &file.st);
    if (file.fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            return text(503, "503 Service Unavailable\n");
        // A preload hint's part is answered once the job has written it whole: never a
        // byte that may still change.
        if (errno == ENOENT && naming == NamedFiles::Hint)
            if (std::optional<Answer> wait = held(hold, kHintWaitMs))
                return std::move(*wait);
        return text(404, "404 Not Found\n");
    }
    file.type = type;
    file.playlist = playlist;
    file.key = key_name || naming == NamedFiles::Key;
    file.below = &below;
    file.path = options_.root;
    for (const std::string& part : below)
        file.path += "/" + part;
    return answer_file(request, head, file, hold);
}

Answer Responder::web_file(const Request& request, bool head, const std::string& name, Hold& hold)
{
    const std::string dir = options_.web_dir.empty() ? default_web_dir() : options_.web_dir;
    FileAnswer file;
    file.fd = open_below(dir, {name}, &file.st);
    if (file.fd < 0)
        return text(404, "404 Not Found\n");
    file.type = content_type_for(name);
    return answer_file(request, head, file, hold);
}

Answer Responder::answer_file(const Request& request, bool head, FileAnswer& file, Hold& hold)
{
    const struct stat& st = file.st;
    const uint64_t size = uint64_t(st.st_size);

    // A playlist that lists no segment yet is held back until one is listed.
    if (file.playlist && st.st_size <= kMaxPlaylistInMemory) {
        file.text.emplace();
        read_whole(file.fd, st.st_size, &*file.text);
        if (file.below)
            named_->note_playlist(*file.below, st, *file.text);
        // Low-Latency HLS: blocking reloads and delta updates, for playlists that offer them;
        // any other playlist is served as it always was, whatever the query.
        const PlaylistProgress progress = read_progress(*file.text);
        const std::optional<ReloadAsk> ask = read_reload_ask(request.target);
        if (!ask && progress.can_block)
            return text(400, "400 Bad Request: _HLS_ query\n");
        const bool blocking = ask && ask->msn && progress.can_block;
        if (ask) {
            switch (judge_reload(*ask, progress)) {
            case ReloadVerdict::TooFar:
                return text(400, "400 Bad Request: beyond the playlist's advance limits\n");
            case ReloadVerdict::Wait: {
                const double target = progress.target > 0 ? progress.target : kDefaultTargetSeconds;
                if (std::optional<Answer> wait = held(hold, int64_t(kBlockingWaitTargets * target * 1000)))
                    return std::move(*wait);
                Answer a = text(503, "503 Service Unavailable: the part asked for did not come\n");
                a.headers.insert(a.headers.end() - 1, {"Cache-Control", "no-store"});
                return a;
            }
            case ReloadVerdict::Now:
                break;
            }
            if (ask->skip != ReloadAsk::NoSkip) {
                std::string delta = delta_update(*file.text, progress, ask->skip == ReloadAsk::SkipV2);
                file.delta = delta.size() != file.text->size();
                *file.text = std::move(delta);
            }
        }
        // A blocking reload that the playlist answers goes out even before a whole segment.
        if (!blocking && !lists_segment(*file.text) && !has_end_tag(*file.text)) {
            const int64_t now = now_ms();
            if (hold.until_ms == 0) {
                const double target = target_duration(*file.text);
                hold.until_ms = now + int64_t(kPlaylistWaitTargets * (target > 0 ? target : kDefaultTargetSeconds) * 1000);
            }
            if (now < hold.until_ms && !hold.stopping) {
                Answer a;
                a.held = true;
                a.recheck_ms = std::min(now + kRecheckMs, hold.until_ms);
                return a;
            }
            Answer a = text(503, "503 Service Unavailable: no segment yet\n");
            a.headers.insert(a.headers.end() - 1, {{"Retry-After", "1"}, {"Cache-Control", "no-store"}});
            return a;
        }
    }

    const char* range_header = head ? nullptr : request.header("Range");
    // gzip for a playlist read whole, when taken and no part of it is asked for.
    std::optional<std::string> compressed;
    if (file.text && !range_header && accepts_gzip(request.header("Accept-Encoding")))
        compressed = gzip(*file.text);

    const std::string tags[] = {entity_tag(st, file.delta ? "skip" : nullptr),
                                entity_tag(st, file.delta ? "skip-gz" : "gz")};
    const std::string& tag = compressed ? tags[1] : tags[0];
    const std::string modified = http_date(st.st_mtim.tv_sec);
    // A DASH manifest changes like a playlist (a live one with every segment).
    const bool manifest = file.playlist || file.type == "application/dash+xml";
    const char* cache_control = file.key                                           ? "no-store"
                                : manifest || file.type.rfind("text/html", 0) == 0 ? "no-cache"
                                                                                   : kSegmentCacheControl;
    Answer a;
    a.headers.emplace_back("ETag", tag);
    a.headers.emplace_back("Last-Modified", modified);
    a.headers.emplace_back("Cache-Control", cache_control);
    if (file.text)
        a.headers.emplace_back("Vary", "Accept-Encoding");

    if (not_modified(request.header("If-None-Match"), request.header("If-Modified-Since"), tags, 2,
                     st.st_mtim.tv_sec)) {
        a.status = 304;
        return finish(std::move(a));
    }

    // Range is defined for GET only; If-Range is honoured when it names this version.
    ByteRange range;
    if (range_header) {
        const char* if_range = request.header("If-Range");
        if (!if_range || tag == if_range || modified == if_range)
            range = parse_byte_range(range_header, size);
    }

    const std::string* body = compressed ? &*compressed : file.text ? &*file.text : nullptr;
    std::string content_range;
    if (range.kind == ByteRange::Unsatisfiable) {
        a.status = 416;
        content_range = "bytes */" + std::to_string(size);
    } else if (range.kind == ByteRange::Part) {
        a.status = 206;
        content_range = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                        std::to_string(size);
        if (body) {
            a.body = body->substr(range.first, range.last - range.first + 1);
        } else {
            a.fd = file.fd;
            file.fd = -1;
            a.offset = range.first;
            a.length = range.last - range.first + 1;
        }
    } else if (body) {
        a.body = *body;
    } else if (size != 0) {
        a.fd = file.fd;
        file.fd = -1;
        a.length = size;
    }

    if (!content_range.empty())
        a.headers.emplace_back("Content-Range", content_range);
    a.headers.emplace_back("Accept-Ranges", "bytes");
    if (a.status != 416)
        a.headers.emplace_back("Content-Type", file.type);
    if (compressed)
        a.headers.emplace_back("Content-Encoding", "gzip");
    return finish(std::move(a));
}

}  // namespace velomar::serve
