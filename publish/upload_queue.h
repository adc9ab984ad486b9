// What the publisher has still to send, in the order that keeps the origin whole:
// a file before any playlist that lists it, playlists coalesced to their newest text,
// and deletions held back until players can no longer ask for the file.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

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
    enum Kind { File, Playlist, Removal } kind = File;
    std::string name;    // relative to the output folder
    FileDescriptor file; // File: the data to send
    std::string text;    // Playlist: the whole text as stored
    // Removal: the playlist text that dropped the file is on the origin once this is
    // reached (no newer text of a playlist took the place of one queued before it).
    bool after_its_playlist = true;
};

inline bool is_playlist(const std::string& name)
{
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".m3u8") == 0;
}

class UploadQueue {
public:
    void add_file(const std::string& name, FileDescriptor file);
    // A queued older text of a playlist the origin already has gives way to this one,
    // which goes last, behind every file it may list (and behind removals queued after
    // the older text, which then wait for a later playlist). A playlist the origin has
    // never had keeps its first place, since files queued after it may name it.
    void add_playlist(const std::string& name, std::string text);
    void add_removal(const std::string& name);
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    // Takes the next upload that may go now; a playlist taken counts as on the origin from
    // then on. With `hold`, a playlist that lists one the origin has not had yet waits
    // (nothing is taken when all that is queued waits); at the job's end nothing waits.
    std::optional<Upload> take(bool hold = true);

private:
    bool waits(const Upload& u) const;

    std::deque<Upload> items_;
    std::set<std::string> sent_playlists_;
};

// Seconds a player may still ask for a file a playlist no longer lists: one target
// duration plus the playlist's duration (the sum of its EXTINF); 0 when the text has none.
double grace_seconds(const std::string& playlist_text);

// Files that left the output, each deleted on the origin once its grace is over. The
// grace starts when a playlist without the file is on the origin; it is the longest of
// the media playlists' (a multivariant playlist has none, renditions may differ).
class Deletions {
public:
    using Clock = std::chrono::steady_clock;
    // The file's removal was reached in upload order at `now`; with `playlist_on_origin`
    // a playlist without it is there already, otherwise the next one sent counts.
    void removed(const std::string& name, Clock::time_point now, bool playlist_on_origin);
    // The playlist `name` went to the origin at `now`: removals reached so far are due after the grace.
    void playlist_sent(const std::string& name, const std::string& text, Clock::time_point now);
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

    std::deque<Dated> dated_; // due times never go down
    std::deque<std::string> undated_;
    std::map<std::string, double> graces_; // of each playlist's last text sent
};

} // namespace velomar::publish
