// What the publisher has still to send, in the order that keeps the origin whole and
// live: for each new segment, the segment and then the media playlist that lists it go
// before anything else that waits; a playlist goes only once every file it lists is on
// the origin, coalesced to its newest text, and never before it lists a segment.
// Deletions are held back until players can no longer ask for the file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velomar::publish {

// An open descriptor: the file's data stays readable after the job removes it.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

struct Upload {
    enum Kind { File, Playlist } kind = File;
    std::string name;    // relative to the output folder
    FileDescriptor file; // File: the data to send
    off_t size = 0;      // File: its length when stored
    std::string text;    // Playlist: the text the origin gets
};

inline bool is_playlist(const std::string& name)
{
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".m3u8") == 0;
}

// A playlist's text taken apart: what it lists, and the same text less its oldest segments.
struct PlaylistText;

class UploadQueue {
public:
    // A live job's sliding playlists skip to the live edge when the uplink cannot carry
    // everything they list in time; any other playlist waits for every file it lists.
    explicit UploadQueue(bool live = false);
    ~UploadQueue();
    UploadQueue(UploadQueue&&) noexcept;
    UploadQueue& operator=(UploadQueue&&) noexcept;

    // A newer version of a file the origin has replaces it there.
    void add_file(const std::string& name, FileDescriptor file, off_t size = 0);
    // Replaces a queued older text of the same playlist.
    void add_playlist(const std::string& name, std::string text);
    // The file left the output folder. Once it is on the origin (or at once when it is
    // there already) it is handed out by take_removed(); a live job never sends a file
    // that left before its turn and that no queued playlist lists.
    void add_removal(const std::string& name);

    bool empty() const;
    size_t size() const;
    // Takes the next upload; what is taken counts as on the origin from then on. With
    // `hold` (the job runs), a playlist waits until it may go; at the job's end nothing waits.
    std::optional<Upload> take(bool hold = true);
    // Files that left the output and are on the origin, to be deleted there, oldest first.
    std::vector<std::string> take_removed();
    // A playlist on the origin lists `name`.
    bool listed(const std::string& name) const;

    // The origin took a file of `bytes` in `seconds`: the uplink's pace, which tells
    // whether what a playlist still lacks can go within one target duration.
    void measured(off_t bytes, double seconds);
    // Bytes per second the uplink carried lately (0 before any file), and the stream
    // needs (0 until known).
    double uplink_rate() const;
    double stream_rate() const { return stream_rate_; }
    // Segments a live playlist skipped to stay at the edge, and whether a playlist that
    // may not skip fell behind it.
    size_t skipped() const { return skipped_; }
    bool fell_behind() const { return fell_behind_; }

private:
    struct Queued {
        FileDescriptor file;
        off_t size = 0;
        uint64_t order = 0;
        bool removed = false; // left the output before its turn
    };
    struct PlaylistState {
        std::shared_ptr<const PlaylistText> pending; // newest text not yet taken
        uint64_t order = 0;                          // of the oldest text still pending
        bool taken = false;                          // a text of it is on the origin
        long long floor = 0;                         // first sequence number on the origin
        long long top = std::numeric_limits<long long>::min(); // last sequence number on the origin
        std::set<std::string> listed;                // files its text on the origin lists
        size_t parts_listed = 0;                     // of the segment in hand, on the origin
    };
    enum class Has { Yes, Queued, Never };

    Has has(const std::string& name) const;
    bool known(const std::string& name) const;
    bool needed(const std::string& name) const;
    std::optional<Upload> step(const std::string& name, PlaylistState& p, bool hold);
    std::optional<Upload> take_file(std::string name);
    Upload publish(const std::string& name, PlaylistState& p, size_t first, size_t last);
    void drop(std::string name);

    bool live_;
    uint64_t next_order_ = 0;
    std::map<std::string, Queued> files_;
    std::set<std::string> on_origin_;
    std::map<std::string, off_t> sizes_; // of the files known, for the stream's rate
    std::set<std::string> never_;  // skipped, or left before it was sent: never to be sent
    std::set<std::string> forget_; // of never_, left the output
    std::map<std::string, PlaylistState> playlists_;
    std::set<std::string> to_remove_; // left the output, not yet on the origin
    std::vector<std::string> removed_;
    bool others_turn_ = false; // the edge went: a playlist that waits may go next
    std::deque<std::pair<off_t, double>> pace_;
    double stream_rate_ = 0;
    size_t skipped_ = 0;
    bool fell_behind_ = false;
};

// Seconds a player may still ask for a file a playlist no longer lists: one target
// duration plus the playlist's duration (the sum of its EXTINF); 0 when the text has none.
double grace_seconds(const std::string& playlist_text);

// Files that left the output, each deleted on the origin once its grace is over. The
// grace starts when no playlist on the origin lists the file any more; it is the longest
// of the media playlists' (a multivariant playlist has none, renditions may differ).
class Deletions {
public:
    using Clock = std::chrono::steady_clock;
    // The file left the output and is on the origin; dated by date_unlisted.
    void removed(const std::string& name);
    // The playlist `name` went to the origin at `now`.
    void playlist_sent(const std::string& name, const std::string& text);
    // Removals that no playlist on the origin lists are due one grace after `now`.
    void date_unlisted(Clock::time_point now, const std::function<bool(const std::string&)>& listed);
    // The job ended: removals not yet dated are due after the grace.
    void date_all(Clock::time_point now);
    // The next deletion due at `now`, or all of them when `all` is set.
    std::optional<std::string> take_due(Clock::time_point now, bool all);
    std::optional<Clock::time_point> next_due() const;
    std::optional<Clock::time_point> last_due() const;
    size_t size() const { return dated_.size() + undated_.size(); }
    bool empty() const { return dated_.empty() && undated_.empty(); }

private:
    struct Dated {
        std::string name;
        Clock::time_point due;
    };
    double grace() const;
    void date(std::vector<std::string> names, Clock::time_point now);

    std::deque<Dated> dated_; // due times never go down
    std::deque<std::string> undated_;
    std::map<std::string, double> graces_; // of each playlist's last text sent
};

} // namespace velomar::publish
