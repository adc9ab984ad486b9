/*
 * Builds the pages the server shows to people and the folder scans behind them. playlists_in lists
 * the playlist and manifest files of one folder, entry_playlist picks the one a player should
 * open, and index_page turns that list into HTML. Each link goes to the player page and to the raw
 * playlist. Link values are percent-encoded with url_encode first and only then passed through the
 * local html_escape. default_web_dir finds the web folder from the running program's path in
 * /proc/self/exe.
 */
#include "web_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace velomar::serve {

// kWebFileCount is set by hand to match the five names here, so adding or removing a file means
// changing both.
const char* const kWebFiles[] = {"player.html", "hls.min.js", "hls.js-LICENSE.txt", "shaka-player.compiled.js",
                                 "shaka-player-LICENSE.txt"};
const int kWebFileCount = 5;

namespace {

std::string html_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// Keeps ASCII letters, digits and "-._~" and writes every other byte as %XX in upper-case hex. A
// space (0x20) gives c >> 4 = 2 and c & 15 = 0, so "%20". The two UTF-8 bytes of "é" give
// "%C3%A9".
std::string url_encode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("-._~", c)) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string default_web_dir()
{
    char exe[PATH_MAX];
    // readlink does not null-terminate, so only the n bytes it returns are used. For
    // "/opt/v/bin/velomar" the result is "/opt/v/bin/../share/velomar/web".
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string path(exe, size_t(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash) + "/../share/velomar/web";
}

std::vector<std::string> playlists_in(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // HLS playlists, and DASH manifests (--dash) beside them.
        const bool manifest = name.size() > 4 && name.compare(name.size() - 4, 4, ".mpd") == 0;
        if (name[0] == '.' || ((name.size() <= 5 || name.compare(name.size() - 5, 5, ".m3u8") != 0) && !manifest))
            continue;
        // An I-frame playlist is for trick play, not something to play.
        static const std::string iframes = "-iframes.m3u8";
        if (name.size() >= iframes.size() && name.compare(name.size() - iframes.size(), iframes.size(), iframes) == 0)
            continue;
        // lstat-style lookup relative to the open directory, so symlinks, directories and other
        // non-regular entries are left out even when their names match.
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string entry_playlist(const std::vector<std::string>& playlists, const std::string& preferred)
{
    // Checks "master.m3u8" first, then preferred; an empty preferred is skipped by *name. With two
    // playlists and no master, the result is "".
    for (const char* name : {"master.m3u8", preferred.c_str()})
        if (*name && std::find(playlists.begin(), playlists.end(), name) != playlists.end())
            return name;
    return playlists.size() == 1 ? playlists.front() : std::string();
}

std::string index_page(const std::string& url_name, const std::vector<std::string>& playlists)
{
    const std::string entry = entry_playlist(playlists);
    const std::string title = html_escape(url_name);
    std::string page =
        "<!doctype html>\n<html lang=\"en\">\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<link rel=\"icon\" href=\"data:,\">\n<title>" + title + "</title>\n"
        "<style>body{font-family:sans-serif;margin:1em auto;max-width:40em;padding:0 1em}"
        "li{margin:.6em 0}a{font-size:1.2em}small{color:#666}li.entry a:first-child{font-weight:bold}"
        "em{font-style:normal;background:#ffc;padding:0 .3em}</style>\n"
        "<h1>" + title + "</h1>\n";
    if (playlists.empty())
        page += "<p>No playlist here yet.</p>\n";
    else
        page += "<ul>\n";
    for (const std::string& name : playlists) {
        // The player link percent-encodes the whole path a second time, so "/" becomes %2F and "%"
        // becomes %25. For url_name "my show", the path "/my%20show/a.m3u8" becomes
        // src=%2Fmy%2520show%2Fa.m3u8.
        const std::string path = "/" + url_encode(url_name) + "/" + url_encode(name);
        const bool is_entry = name == entry;
        page += std::string(is_entry ? "<li class=\"entry\">" : "<li>") + "<a href=\"/player.html?src=" +
                html_escape(url_encode(path)) + "\">" + html_escape(name) + "</a>" +
                (is_entry ? " <em>open this one</em>" : "") + " <small><a href=\"" + html_escape(path) +
                "\">playlist</a></small></li>\n";
    }
    if (!playlists.empty())
        page += "</ul>\n";
    page += "<p><small>Played with hls.js (<a href=\"/hls.js-LICENSE.txt\">licence</a>).</small></p>\n";
    return page;
}

}  // namespace velomar::serve
