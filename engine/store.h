// Last stage of a job: where its files land. A local folder today: playlists are
// replaced atomically, segment files are written in place, and every file that
// becomes whole or goes away is told to the StoreListener, in that order. Names are
// relative to the folder. An HTTP origin would be another store with the same calls.
#pragma once

#include <string>

#include "store_listener.h"

// Why a replace failed: the step and the system's errno.
struct StoreFailure {
    enum Step { None, Create, Write, Close, Rename } step = None;
    int error = 0;
    explicit operator bool() const { return step != None; }
};

class LocalStore {
public:
    LocalStore(std::string directory, StoreListener* listener);

    const std::string& directory() const { return directory_; }
    std::string path(const std::string& name) const { return directory_ + "/" + name; }

    // Replaces `name` with `text` through a temporary file (`temp_name`) renamed over it,
    // so a reader sees the old or the new text; on failure the old stays as it was.
    // The listener is not told: see stored().
    StoreFailure replace(const std::string& name, const std::string& text, const char* temp_name) const;

    // Path the segment `name` is written to while it is not whole.
    std::string segment_path(const std::string& name) const { return path(name); }
    // The segment `name` is whole under its final name.
    void segment_done(const std::string& name) const { stored(name); }
    // A file the job wrote that will never be listed.
    void discard(const std::string& name) const;
    // A listed segment that left the playlist.
    void remove(const std::string& name) const;
    // `name` is whole (a playlist after its replace).
    void stored(const std::string& name) const;

private:
    std::string directory_;
    StoreListener* listener_;
};
