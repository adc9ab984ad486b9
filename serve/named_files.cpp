/*
 * Keeps an index of which files under the served root the folder's playlists name, so that
 * requests for anything else can be refused. names_in parses a playlist text line by line, or as a
 * DASH manifest, and resolves each URI against the playlist's own folder. take stores those names
 * with the file's identity, and rebuild merges every playlist's names into current_, moving
 * dropped names into leaving_ with an expiry. naming answers from these two maps and calls refresh
 * only on a miss; refresh re-stats the known playlists, or walks the tree when folders_changed
 * reports that a folder changed. All shared state is touched under mutex_, which naming and
 * note_playlist take.
 */
#include "named_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "http_rules.h"
#include "static_files.h"

namespace velomar::serve {

namespace {

// Bounds on a walk, so that serving a large tree by mistake stays cheap.
constexpr int kWalkDepth = 4;
// The budget counts every directory entry read across the whole walk, dot-names included; once it
// is spent, each listing stops where it is.
constexpr int kWalkEntries = 20000;
// A playlist is read up to 8 MiB (8 << 20 bytes); names past that point of a longer file are not
// indexed.
constexpr off_t kPlaylistBytes = 8 << 20;
// Above this many walked folders, folders_changed stops reopening each one and uses a time limit
// instead.
constexpr size_t kWatchedFolders = 64;

// Steady clock, so linger deadlines and the walk throttle do not move with wall-clock changes.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Joins the components from `from` on with '/', without a leading slash: {"NAME","v1","a.ts"} with
// from 1 gives "v1/a.ts".
std::string joined(const std::vector<std::string>& parts, size_t from = 0)
{
    std::string path;
    for (size_t i = from; i < parts.size(); ++i)
        path += (path.empty() ? "" : "/") + parts[i];
    return path;
}

// The playlists are the HLS and DASH manifest types that served_type reports; walk indexes only
// these.
bool is_playlist_name(const std::string& name)
{
    const char* type = served_type(name);
    return type && (std::strcmp(type, "application/vnd.apple.mpegurl") == 0 ||
                    std::strcmp(type, "application/dash+xml") == 0);
}

// Returns -1 for a non-hex character, so that a malformed escape rejects the segment.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One path segment's %-decoding; nothing when it cannot name a file of the folder.
std::optional<std::string> decoded_segment(const std::string& raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // An escape needs two more characters: "%4" at the end or "%zz" makes the whole URI name
        // nothing.
        const int high = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
        const int low = high < 0 ? -1 : hex_value(raw[i + 2]);
        if (low < 0)
            return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
    }
    // After decoding, a segment holding '/', '\\' or NUL, or equal to "." or "..", cannot be one
    // component, so "%2e%2e" cannot climb out of the folder.
    if (out.find_first_of(std::string("/\\\0", 3)) != std::string::npos || out == "." || out == "..")
        return std::nullopt;
    return out;
}

// A URI reference against the playlist's folder (`base`, URL path components, the
// folder's name first), as RFC 3986 resolves it; the file it names under the root, or
// nothing. The host is not compared: the playlist may name this server by any of its
// names; only the path says which file.
std::optional<std::string> resolve(std::string ref, const std::vector<std::string>& base, const std::string& url_name)
{
    // A query or fragment never selects a file, so both are cut off first.
    ref = ref.substr(0, ref.find_first_of("?#"));
    std::string path;
    bool absolute = true;
    size_t colon = 0;
    // Scans a possible scheme name; it counts only when a ':' follows and the first character is a
    // letter, so "1:x" is taken as a relative path.
    while (colon < ref.size() && (std::isalnum(static_cast<unsigned char>(ref[colon])) || std::strchr("+-.", ref[colon])))
        ++colon;
    const bool has_scheme = colon > 0 && colon < ref.size() && ref[colon] == ':' &&
                            std::isalpha(static_cast<unsigned char>(ref[0]));
    std::string rest = has_scheme ? ref.substr(colon + 1) : ref;
    // With an authority ("//host/..."), the host is skipped and its path is taken as absolute;
    // "//host" alone means "/".
    if (rest.compare(0, 2, "//") == 0) {
        const size_t slash = rest.find('/', 2);
        path = slash == std::string::npos ? "/" : rest.substr(slash);
    } else if (has_scheme) {
        return std::nullopt;  // data:, urn: and the like name no file
    } else if (!rest.empty() && rest[0] == '/') {
        path = rest;
    } else {
        path = rest;
        absolute = false;
    }
    // A relative reference starts from the playlist's folder, an absolute one from the server
    // root.
    std::vector<std::string> parts = absolute ? std::vector<std::string>{} : base;
    size_t start = 0;
    // `<=` lets the text after the last '/' be processed too; empty segments (from "//" or a
    // trailing slash) and "." are dropped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".")
            continue;
        // ".." removes the last component and is ignored at the top, as RFC 3986 does; climbing
        // above NAME leaves another first component, which the check below rejects.
        if (segment == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        const std::optional<std::string> name = decoded_segment(segment);
        if (!name)
            return std::nullopt;
        parts.push_back(*name);
    }
    // The first component must be the folder's URL name, and a file must follow it: against base
    // {NAME,"v1"}, "../k.key" gives "k.key" and "/other/a.ts" gives nothing.
    if (parts.size() < 2 || parts[0] != url_name)
        return std::nullopt;
    return joined(parts, 1);
}

// How long a name stays after its playlist dropped it: well past the job's grace (the
// segment's own length plus the playlist's).
double linger_seconds(const std::string& text)
{
    // Sums every #EXTINF duration, counting a negative one as zero. Three 4 s segments, with 4
    // from target_duration, give 2 × (12 + 4) + 10 = 42 seconds.
    double listed = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, 8, "#EXTINF:") == 0)
            listed += std::max(0.0, std::strtod(text.c_str() + start + 8, nullptr));
        start = end + 1;
    }
    return 2 * (listed + target_duration(text)) + 10;
}

// The playlists below `dir` (not following links, no dot-names), as paths under the
// root with their components.
void walk(int dir, const std::vector<std::string>& at, int depth, int* budget,
          std::vector<std::vector<std::string>>* found, std::vector<std::pair<std::vector<std::string>, int64_t>>* dirs)
{
    // Records this folder's modification time before listing it, so that folders_changed can later
    // tell whether an entry was added or removed here.
    struct stat st {};
    if (fstat(dir, &st) == 0)
        dirs->emplace_back(at, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    // fdopendir takes over `dir`, and closedir later closes it; when fdopendir fails, the
    // descriptor is closed here instead.
    DIR* listing = fdopendir(dir);
    if (!listing) {
        close(dir);
        return;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = readdir(listing)) {
        if (--*budget < 0)
            break;
        const std::string name = entry->d_name;
        // Dot-names are skipped, which also skips "." and "..".
        if (name[0] == '.')
            continue;
        // DT_UNKNOWN entries are accepted as possible playlists, since some file systems report no
        // type; open_below later refuses one that is not a regular file.
        if (entry->d_type == DT_DIR)
            folders.push_back(name);
        else if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && is_playlist_name(name)) {
            std::vector<std::string> path = at;
            path.push_back(name);
            found->push_back(std::move(path));
        }
    }
    // The root has depth 1, so subfolders are entered down to depth 4, three levels below the
    // root.
    if (depth < kWalkDepth)
        for (const std::string& name : folders) {
            // O_NOFOLLOW keeps a symbolic link to a folder from being walked.
            const int sub = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                continue;
            std::vector<std::string> path = at;
            path.push_back(name);
            walk(sub, path, depth + 1, budget, found, dirs);
        }
    closedir(listing);
}

}  // namespace

NamedFiles::NamedFiles(std::string root, std::string url_name, bool keys, std::string base_url)
    : root_(std::move(root)), url_name_(std::move(url_name)), keys_(keys), base_url_(std::move(base_url))
{
}

std::vector<std::pair<std::string, NamedFiles::Naming>> NamedFiles::names_in(const std::string& url_name,
                                                                              const std::vector<std::string>& below,
                                                                              const std::string& text, bool keys,
                                                                              const std::string& base_url)
{
    // The base is the playlist's folder: NAME plus `below` without its last component, the
    // playlist's file name; below {"v1","index.m3u8"} gives {NAME,"v1"}.
    std::vector<std::string> base{url_name};
    base.insert(base.end(), below.begin(), below.empty() ? below.end() : below.end() - 1);
    std::vector<std::pair<std::string, Naming>> names;
    // A DASH manifest: its segments are the HLS playlists' files; a whole file (a
    // subtitle track) is named by a BaseURL.
    if (text.find("<MPD") != std::string::npos) {
        // Each <BaseURL> body is resolved as a Media name; a missing closing tag ends the scan.
        for (size_t at = text.find("<BaseURL>"); at != std::string::npos; at = text.find("<BaseURL>", at)) {
            at += 9;
            const size_t close = text.find("</BaseURL>", at);
            if (close == std::string::npos)
                break;
            std::string uri = text.substr(at, close - at);
            // Only the &amp; entity is undone: erasing the four characters after '&' turns
            // "a&amp;b" into "a&b".
            for (size_t amp = uri.find("&amp;"); amp != std::string::npos; amp = uri.find("&amp;", amp + 1))
                uri.erase(amp + 1, 4);
            if (std::optional<std::string> name = resolve(uri, base, url_name))
                names.emplace_back(std::move(*name), Media);
        }
        return names;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // CR LF line ends and leading blanks are accepted.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        line.erase(0, first);
        std::string uri;
        Naming naming = Media;
        // A line not starting with '#' is a URI line; among tags, only #EXT lines with a quoted
        // URI attribute name a file.
        if (line[0] != '#') {
            uri = line;
        } else {
            const size_t attribute = line.find("URI=\"");
            if (line.compare(0, 4, "#EXT") != 0 || attribute == std::string::npos)
                continue;
            const size_t close = line.find('"', attribute + 5);
            if (close == std::string::npos)
                continue;
            uri = line.substr(attribute + 5, close - attribute - 5);
            // A preload hint gets Hint, the lowest rank above None, so a file that another
            // playlist lists as a segment still counts as Media.
            if (line.compare(0, 20, "#EXT-X-PRELOAD-HINT:") == 0)
                naming = Hint;
            if (line.compare(0, 11, "#EXT-X-KEY:") == 0 || line.compare(0, 19, "#EXT-X-SESSION-KEY:") == 0) {
                // With keys off, key URIs are dropped entirely, so a key file is never named.
                if (!keys)
                    continue;
                naming = Key;
            }
        }
        std::optional<std::string> name;
        // A URI starting with base_url is resolved against the folder itself rather than the
        // playlist's subfolder; if that yields nothing, the whole URI is still tried as an
        // ordinary reference.
        if (!base_url.empty() && uri.compare(0, base_url.size(), base_url) == 0)
            name = resolve(uri.substr(base_url.size()), {url_name}, url_name);
        if (!name)
            name = resolve(uri, base, url_name);
        if (name)
            names.emplace_back(std::move(*name), naming);
    }
    return names;
}

std::optional<NamedFiles::Naming> NamedFiles::known(const std::string& name, int64_t now) const
{
    // A name still listed always wins; a dropped one counts only until its linger deadline.
    if (const auto it = current_.find(name); it != current_.end())
        return it->second;
    if (const auto it = leaving_.find(name); it != leaving_.end() && it->second.until_ms > now)
        return it->second.naming;
    return std::nullopt;
}

NamedFiles::Naming NamedFiles::naming(const std::vector<std::string>& below)
{
    const std::string name = joined(below);
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = now_ms();
    if (const std::optional<Naming> n = known(name, now))
        return *n;
    // Only a miss pays for a refresh; when nothing changed, the answer is None without a second
    // lookup.
    if (!refresh(folders_changed(now), now))
        return None;
    return known(name, now).value_or(None);
}

void NamedFiles::note_playlist(const std::vector<std::string>& below, const struct stat& st, const std::string& text)
{
    // The identity is inode, size and nanosecond modification time; when all three match what was
    // indexed, the text is not parsed again.
    const Identity id{st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    const std::string path = joined(below);
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = playlists_.find(path); it != playlists_.end() && it->second.id == id)
        return;
    take(path, below, id, text);
    // The names are merged at once, so names from a playlist just served are known before a player
    // asks for them.
    rebuild(now_ms());
}

void NamedFiles::take(const std::string& path, const std::vector<std::string>& below, const Identity& id,
                      const std::string& text)
{
    // Creates the entry when the path is new, and otherwise replaces its identity, names and
    // linger outright.
    Playlist& p = playlists_[path];
    p.id = id;
    p.names = names_in(url_name_, below, text, keys_, base_url_);
    p.linger_seconds = linger_seconds(text);
}

bool NamedFiles::folders_changed(int64_t now) const
{
    // Before the first walk, any miss triggers one.
    if (!walked_)
        return true;
    // A tree of many folders (not an output folder) is walked at most once a second.
    if (folders_.size() > kWatchedFolders)
        return now - last_walk_ms_ >= 1000;
    for (const auto& [below, mtime_ns] : folders_) {
        // Each recorded folder is reopened from the root one component at a time with O_NOFOLLOW;
        // a folder now missing, replaced by a link, or with another mtime counts as a change.
        int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t i = 0; dir >= 0 && i < below.size(); ++i) {
            const int next = openat(dir, below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(dir);
            dir = next;
        }
        struct stat st {};
        const bool same = dir >= 0 && fstat(dir, &st) == 0 &&
                          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == mtime_ns;
        if (dir >= 0)
            close(dir);
        if (!same)
            return true;
    }
    return false;
}

bool NamedFiles::refresh(bool walk_folder, int64_t now)
{
    std::vector<std::vector<std::string>> paths;
    if (walk_folder) {
        // A walk replaces folders_ with the folders it reached and restarts the throttle clock.
        walked_ = true;
        last_walk_ms_ = now;
        folders_.clear();
        const int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int budget = kWalkEntries;
        if (dir >= 0)
            walk(dir, {}, 1, &budget, &paths, &folders_);
    } else {
        // Without a walk, only the playlists already indexed are re-checked, their paths split
        // back into components.
        for (const auto& [path, playlist] : playlists_) {
            std::vector<std::string> below;
            size_t start = 0;
            for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
                below.push_back(path.substr(start, slash - start));
            below.push_back(path.substr(start));
            paths.push_back(std::move(below));
        }
    }
    bool changed = false;
    std::map<std::string, bool> seen;
    for (const std::vector<std::string>& below : paths) {
        const std::string path = joined(below);
        struct stat st {};
        // open_below applies the serving rules (no links, regular files only); a playlist that
        // fails to open stays out of `seen` and is dropped below.
        const int fd = open_below(root_, below, &st);
        if (fd < 0)
            continue;
        seen[path] = true;
        const Identity id{st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        const auto it = playlists_.find(path);
        if (it == playlists_.end() || !(it->second.id == id)) {
            // Reads up to the size seen by fstat, capped at kPlaylistBytes; on a short read, what
            // arrived is kept.
            std::string text(size_t(std::min(st.st_size, kPlaylistBytes)), '\0');
            size_t got = 0;
            while (got < text.size()) {
                const ssize_t n = pread(fd, text.data() + got, text.size() - got, off_t(got));
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            text.resize(got);
            take(path, below, id, text);
            changed = true;
        }
        close(fd);
    }
    // Playlists gone (or not found by a walk) name nothing more.
    for (auto it = playlists_.begin(); it != playlists_.end();) {
        // After a walk, a playlist the walk did not reach (budget spent, too deep) is dropped as
        // well.
        if (!seen.count(it->first)) {
            it = playlists_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    // Expired leaving_ entries are pruned only in rebuild; until then, known ignores them by
    // comparing until_ms.
    if (changed)
        rebuild(now);
    return changed;
}

void NamedFiles::rebuild(int64_t now)
{
    // Merges every playlist's names; because None < Hint < Media < Key, the strongest naming wins
    // for a file that several playlists list.
    std::unordered_map<std::string, Naming> names;
    // One linger, the longest of any playlist and at least 10 s, applies to every dropped name.
    double linger = 10;
    for (const auto& [path, playlist] : playlists_) {
        linger = std::max(linger, playlist.linger_seconds);
        for (const auto& [name, naming] : playlist.names) {
            Naming& n = names[name];
            n = std::max(n, naming);
        }
    }
    // A name in current_ that no playlist lists now moves to leaving_: with linger 42, a name
    // dropped at t ms stays served until t + 42000 ms.
    for (const auto& [name, naming] : current_)
        if (!names.count(name))
            leaving_[name] = {naming, now + int64_t(linger * 1000)};
    for (auto it = leaving_.begin(); it != leaving_.end();) {
        // Expired entries are removed, and so are names listed again, which current_ now answers.
        if (it->second.until_ms <= now || names.count(it->first))
            it = leaving_.erase(it);
        else
            ++it;
    }
    current_ = std::move(names);
}

}  // namespace velomar::serve
