// Which files below the served folder a playlist names: only those, besides the
// playlists themselves, are served. A file that a playlist no longer lists stays
// nameable for a while (a player may still hold the older playlist; the job keeps such
// a segment for its grace), then is forgotten.
//
// Cheap on the way that matters: a request for a name already known costs a lookup.
// Only a name not known makes the index look again: it checks whether a known playlist
// changed (one stat each, reading only those that did), and walks the folder for new
// playlists only when one of its folders changed since the last walk. A playlist served is taken in there and then, so a name
// a player learns from it is known before the player asks for it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velomar::serve {

class NamedFiles {
public:
    // Hint: only an EXT-X-PRELOAD-HINT names it, a part the job is about to write.
    // Several playlists naming one file: the highest counts.
    enum Naming { None, Hint, Media, Key };

    // `url_name`: the folder's name in URLs (/NAME/...); `keys`: whether key tags name
    // files; `base_url`: the text the job wrote before names relative to the folder
    // (--base-url), which may name this server by another path (a proxy's).
    NamedFiles(std::string root, std::string url_name, bool keys, std::string base_url = {});

    // How the file at `below` (components under the root) is named: None when no playlist
    // of the folder names it; Key when a key tag does.
    Naming naming(const std::vector<std::string>& below);

    // A playlist below the root was read whole (to be served): its names are taken in.
    void note_playlist(const std::vector<std::string>& below, const struct stat& st, const std::string& text);

    // The names one playlist text gives, resolved against the playlist's place
    // (`below`, its components under the root) as files under the root joined with '/';
    // each with whether a key tag names it. URIs of other folders, of other schemes than
    // a path, or that do not decode, name nothing; a URI that starts with `base_url`
    // names what follows it in the folder. Exposed for tests.
    static std::vector<std::pair<std::string, Naming>> names_in(const std::string& url_name,
                                                                const std::vector<std::string>& below,
                                                                const std::string& text, bool keys,
                                                                const std::string& base_url = {});

private:
    struct Identity {
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime_ns = 0;
        bool operator==(const Identity& o) const { return ino == o.ino && size == o.size && mtime_ns == o.mtime_ns; }
    };
    struct Playlist {
        Identity id;
        std::vector<std::pair<std::string, Naming>> names;
        double linger_seconds = 0;
    };
    struct Leaving {
        Naming naming;
        int64_t until_ms;
    };

    std::optional<Naming> known(const std::string& name, int64_t now) const;
    // Re-reads the known playlists that changed; walks the folder when `walk`. True when
    // anything changed.
    bool refresh(bool walk, int64_t now);
    void take(const std::string& path, const std::vector<std::string>& below, const Identity& id,
              const std::string& text);
    void rebuild(int64_t now);
    bool folders_changed(int64_t now) const;

    const std::string root_;
    const std::string url_name_;
    const bool keys_;
    const std::string base_url_;
    std::mutex mutex_;
    std::map<std::string, Playlist> playlists_;  // by path under the root
    std::unordered_map<std::string, Naming> current_;
    std::unordered_map<std::string, Leaving> leaving_;
    bool walked_ = false;
    int64_t last_walk_ms_ = 0;
    // The folders the last walk went through, with their modification times.
    std::vector<std::pair<std::vector<std::string>, int64_t>> folders_;
};

}  // namespace velomar::serve
