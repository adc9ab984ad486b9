// The pages for people: a list of the folder's playlists at "/" and "/DIR/", each
// opening the player page, which plays it with hls.js (files of their own, shipped
// with the program in its web folder).
#pragma once

#include <string>
#include <vector>

namespace velomar::serve {

// The files of the web folder served at the top level, by name.
extern const char* const kWebFiles[];
extern const int kWebFileCount;
// Where the server answers its time, as live DASH manifests name it (defined here:
// velomar-cli names it without loading the server).
inline constexpr const char* kTimeName = "velomar-time";

// The web folder beside the program: BIN/../share/velomar/web, as in the build tree and
// an installed prefix alike; "" when the program's path cannot be read.
std::string default_web_dir();

// The playlists (".m3u8", no dot-names) directly in `folder`, sorted.
std::vector<std::string> playlists_in(const std::string& folder);

// Of `playlists` (as playlists_in gives them), the one to give a player: the
// multivariant playlist "master.m3u8", else `preferred` when listed, else the only one;
// "" when there is none or no telling.
std::string entry_playlist(const std::vector<std::string>& playlists, const std::string& preferred = "");

// The list page for the folder served at "/" + url_name + "/"; the entry playlist is
// marked as the one to open.
std::string index_page(const std::string& url_name, const std::vector<std::string>& playlists);

// A path's percent-encoding as a playlist writes it: unreserved bytes kept.
std::string url_encode(const std::string& text);

}  // namespace velomar::serve
