// Last stage of a job: where its files land. A local folder today: playlists are
// replaced atomically, segment files are written in place, and every file that
// becomes whole or leaves the output is told to the StoreListener, in that order. Names are
// relative to the folder. An HTTP origin would be another store with the same calls.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "store_listener.h"
#include "window.h"

// Why a replace failed: the step and the system's errno.
struct StoreFailure {
    enum Step { None, Create, Write, Close, Rename } step = None;
    int error = 0;
    explicit operator bool() const { return step != None; }
};

// Seconds on a steady clock.
using StoreClock = std::function<double()>;
double steady_seconds();

// Files whose grace outlasts the job that wrote them, while a server goes on serving
// the folder: whoever holds this removes each when due, and the rest when it goes.
class LeftoverRemovals {
public:
    explicit LeftoverRemovals(StoreClock now = steady_seconds);
    ~LeftoverRemovals() { remove_all(); }
    LeftoverRemovals(const LeftoverRemovals&) = delete;
    LeftoverRemovals& operator=(const LeftoverRemovals&) = delete;

    // `path` goes at `due` (seconds on the clock).
    void add(std::string path, double due);
    // Removes what is due; the seconds until the next is, or a negative number when none waits.
    double remove_due();
    void remove_all();

private:
    struct Pending {
        double due;
        std::string path;
    };
    std::mutex mutex_;
    StoreClock now_;
    std::vector<Pending> pending_;
};

class LocalStore {
public:
    LocalStore(std::string directory, StoreListener* listener, StoreClock now = steady_seconds);

    const std::string& directory() const { return directory_; }
    std::string path(const std::string& name) const { return directory_ + "/" + name; }

    // Replaces `name` with `text` through a temporary file (`temp_name`) renamed over it,
    // so a reader sees the old or the new text; on failure the old stays as it was.
    // The listener is not told: see stored().
    StoreFailure replace(const std::string& name, const std::string& text, const char* temp_name) const;
    // Replaces `name` as replace() does and, once it is, tells the listener: how every
    // playlist and manifest of a job is stored.
    StoreFailure store_text(const std::string& name, const std::string& text, const char* temp_name) const;

    // Makes way for the segment `name` (whatever has that name goes) and gives the path
    // it is written to while it is not whole: a dot-file, which is never served and
    // never mistaken for a segment. 0, or the errno why the name cannot be had.
    int prepare_segment(const std::string& name, std::string* partial_path) const;
    // The segment `name` is whole: renamed to its name, then told. 0 or an errno.
    int segment_done(const std::string& name) const;
    // A segment the job began that will never be listed, whole or not.
    void discard(const std::string& name) const;
    // A listed segment that left the playlist.
    void remove(const std::string& name) const;
    // The same, but its file stays `grace_seconds` more for readers of an older playlist
    // here (see remove_due). The listener is told now: it keeps its own grace.
    void remove_later(const std::string& name, double grace_seconds);
    // The segment `name`, which just left the window of `playlist`: removed now, or
    // with `deferred` after its grace (readers of the playlist before may still ask for
    // it). The grace given, 0 when it went now.
    double retire(const std::string& name, const MediaPlaylist& playlist, const Segment& left, bool deferred);
    // Removes what has waited its grace.
    void remove_due();
    // At the end of a job: removes everything still waiting, or, given `leftovers`,
    // hands it over to be removed when due.
    void remove_pending(LeftoverRemovals* leftovers = nullptr);
    // Size of the file `name` in bytes, 0 when it cannot be read.
    uint64_t size(const std::string& name) const;
    // `name` is whole (a playlist after its replace).
    void stored(const std::string& name) const;

private:
    struct Pending {
        double due;
        std::string name;
    };

    std::string directory_;
    StoreListener* listener_;
    StoreClock now_;
    std::vector<Pending> pending_;
};

// A job's segments still waiting out their grace go when this does (the job's end,
// however it ends), or are handed to `leftovers` (a server goes on serving the folder).
class RemovePendingAtEnd {
public:
    RemovePendingAtEnd(LocalStore& store, LeftoverRemovals* leftovers) : store_(store), leftovers_(leftovers) {}
    ~RemovePendingAtEnd() { store_.remove_pending(leftovers_); }
    RemovePendingAtEnd(const RemovePendingAtEnd&) = delete;
    RemovePendingAtEnd& operator=(const RemovePendingAtEnd&) = delete;

private:
    LocalStore& store_;
    LeftoverRemovals* leftovers_;
};

// Name of the dot-file a segment is written under until it is whole.
std::string partial_segment_name(const std::string& name);
