#include "upload_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>

namespace velomar::publish {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int FileDescriptor::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The last path part of a URI, decoded: files a playlist lists are beside it.
std::string last_part_of_uri(const std::string& uri)
{
    const std::string path = uri.substr(0, uri.find_first_of("?#"));
    return percent_decoded(path.substr(path.rfind('/') + 1));
}

std::string last_part(const std::string& name)
{
    return name.substr(name.rfind('/') + 1);
}

std::string tag_name(const std::string& line)
{
    return line.substr(0, line.find(':'));
}

// Tags that belong to the segment that follows them.
bool segment_tag(const std::string& line)
{
    static const std::set<std::string> tags = {"#EXTINF",         "#EXT-X-BYTERANGE", "#EXT-X-DISCONTINUITY",
                                               "#EXT-X-KEY",      "#EXT-X-MAP",       "#EXT-X-PROGRAM-DATE-TIME",
                                               "#EXT-X-GAP",      "#EXT-X-BITRATE",   "#EXT-X-DATERANGE",
                                               "#EXT-X-PART"};
    return tags.count(tag_name(line)) > 0;
}

std::string uri_attribute(const std::string& line)
{
    const size_t at = line.find("URI=\"");
    if (at == std::string::npos)
        return {};
    const size_t end = line.find('"', at + 5);
    return end == std::string::npos ? std::string() : line.substr(at + 5, end - at - 5);
}

} // namespace

struct PlaylistEntry {
    std::vector<std::string> lines; // its tags and its URI
    std::vector<std::string> files; // what it needs, named from the output folder
    long long sequence = 0;
    double duration = 0;
    bool discontinuity = false;
    bool own_key = false, own_map = false;
    std::string key_line, map_line; // in force for it
};

struct PlaylistText {
    enum Type { Media, IFrames, Multivariant } type = Media;
    std::string text; // as stored
    bool slides = true; // no PLAYLIST-TYPE: segments may leave it
    double target = 0;
    long long sequence = 0;
    std::string eol = "\n";
    std::vector<std::string> head, tail;
    std::vector<PlaylistEntry> entries;
    std::vector<std::string> parts_in_hand; // files of the parts after the last segment
    std::set<std::string> playlists; // last parts of the playlists a multivariant one lists

    PlaylistText(const std::string& name, std::string stored);
    // The text of segments `first` to `last` alone: numbered on, with the key and the
    // initialisation section that the first one kept relies on, and without what follows
    // the last segment (the end tag) unless it is the text's last.
    std::string excerpt(size_t first, size_t last) const;
};

PlaylistText::PlaylistText(const std::string& name, std::string stored) : text(std::move(stored))
{
    if (text.find("\r\n") != std::string::npos)
        eol = "\r\n";
    const std::string folder = name.substr(0, name.rfind('/') + 1);
    auto file_of = [&](const std::string& uri) { return folder + last_part_of_uri(uri); };
    std::istringstream lines(text);
    std::string line;
    PlaylistEntry entry;
    std::string key_line, map_line;
    bool in_entry = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string tag = tag_name(line);
        if (tag == "#EXT-X-STREAM-INF" || tag == "#EXT-X-MEDIA" || tag == "#EXT-X-I-FRAME-STREAM-INF")
            type = Multivariant;
        else if (tag == "#EXT-X-I-FRAMES-ONLY" && type == Media)
            type = IFrames;
        else if (tag == "#EXT-X-PLAYLIST-TYPE")
            slides = false;
        else if (tag == "#EXT-X-TARGETDURATION")
            target = std::strtod(line.c_str() + tag.size() + 1, nullptr);
        else if (tag == "#EXT-X-MEDIA-SEQUENCE")
            sequence = std::strtoll(line.c_str() + tag.size() + 1, nullptr, 10);
        if (type == Multivariant) {
            if (!line.empty() && line[0] != '#') {
                const std::string part = last_part_of_uri(line);
                if (is_playlist(part))
                    playlists.insert(part);
            } else if (const std::string uri = last_part_of_uri(uri_attribute(line)); is_playlist(uri)) {
                playlists.insert(uri);
            }
            head.push_back(line);
            continue;
        }
        const bool uri = !line.empty() && line[0] != '#';
        if (!uri && !in_entry && !segment_tag(line)) {
            (entries.empty() ? head : tail).push_back(line);
            continue;
        }
        if (!in_entry) {
            // Lines between two segments that belong to neither go with the later one.
            entry.lines.insert(entry.lines.end(), tail.begin(), tail.end());
            tail.clear();
            in_entry = true;
        }
        entry.lines.push_back(line);
        if (tag == "#EXT-X-KEY") {
            key_line = line;
            entry.own_key = true;
        } else if (tag == "#EXT-X-MAP") {
            map_line = line;
            entry.own_map = true;
        } else if (tag == "#EXT-X-DISCONTINUITY") {
            entry.discontinuity = true;
        } else if (tag == "#EXTINF") {
            entry.duration = std::strtod(line.c_str() + tag.size() + 1, nullptr);
        } else if (tag == "#EXT-X-PART") {
            // A segment's parts are its files too: its last part is written with it.
            if (const std::string part = uri_attribute(line); !part.empty())
                entry.files.push_back(file_of(part));
        }
        if (!uri)
            continue;
        entry.sequence = sequence + static_cast<long long>(entries.size());
        entry.key_line = key_line;
        entry.map_line = map_line;
        for (const std::string& listed : {uri_attribute(map_line), uri_attribute(key_line), line})
            if (!listed.empty())
                entry.files.push_back(file_of(listed));
        entries.push_back(std::move(entry));
        entry = PlaylistEntry();
        in_entry = false;
    }
    if (in_entry) // tags after the last segment
        tail.insert(tail.end(), entry.lines.begin(), entry.lines.end());
    for (const std::string& line : tail)
        if (tag_name(line) == "#EXT-X-PART")
            if (const std::string uri = uri_attribute(line); !uri.empty())
                parts_in_hand.push_back(file_of(uri));
}

std::string PlaylistText::excerpt(size_t n, size_t last) const
{
    if (entries.empty() || (n == 0 && last + 1 >= entries.size()))
        return text;
    long long discontinuities = 0;
    for (size_t i = 0; i < n; ++i)
        discontinuities += entries[i].discontinuity;
    std::vector<std::string> out;
    bool numbered = false, counted = discontinuities == 0;
    for (const std::string& line : head) {
        const std::string tag = tag_name(line);
        if (tag == "#EXT-X-MEDIA-SEQUENCE") {
            out.push_back(tag + ":" + std::to_string(sequence + static_cast<long long>(n)));
            numbered = true;
        } else if (tag == "#EXT-X-DISCONTINUITY-SEQUENCE") {
            out.push_back(tag + ":" + std::to_string(std::strtoll(line.c_str() + tag.size() + 1, nullptr, 10) +
                                                     discontinuities));
            counted = true;
        } else {
            out.push_back(line);
        }
    }
    const size_t at = std::min<size_t>(1, out.size());
    if (!counted)
        out.insert(out.begin() + long(at), "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuities));
    if (!numbered)
        out.insert(out.begin() + long(at),
                   "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence + static_cast<long long>(n)));
    const PlaylistEntry& first = entries[n];
    if (!first.own_map && !first.map_line.empty())
        out.push_back(first.map_line);
    if (!first.own_key && !first.key_line.empty())
        out.push_back(first.key_line);
    for (size_t i = n; i <= last; ++i)
        out.insert(out.end(), entries[i].lines.begin(), entries[i].lines.end());
    if (last + 1 == entries.size())
        out.insert(out.end(), tail.begin(), tail.end());
    std::string result;
    for (const std::string& line : out)
        result += line + eol;
    return result;
}

UploadQueue::UploadQueue(bool live) : live_(live) {}
UploadQueue::~UploadQueue() = default;
UploadQueue::UploadQueue(UploadQueue&&) noexcept = default;
UploadQueue& UploadQueue::operator=(UploadQueue&&) noexcept = default;

void UploadQueue::add_file(const std::string& name, FileDescriptor file, off_t size)
{
    Queued& q = files_[name];
    q.file = std::move(file);
    q.size = size;
    q.order = next_order_++;
    q.removed = false;
    sizes_[name] = size;
    never_.erase(name);
    forget_.erase(name);
    to_remove_.erase(name);
}

void UploadQueue::add_playlist(const std::string& name, std::string text)
{
    PlaylistState& p = playlists_[name];
    if (!p.pending)
        p.order = next_order_++;
    p.pending = std::make_shared<const PlaylistText>(name, std::move(text));
}

void UploadQueue::add_removal(const std::string& name)
{
    if (auto q = files_.find(name); q != files_.end()) {
        q->second.removed = true;
        to_remove_.insert(name);
    } else if (never_.count(name)) {
        forget_.insert(name);
    } else if (on_origin_.count(name)) {
        removed_.push_back(name);
    }
}

bool UploadQueue::empty() const
{
    return size() == 0;
}

size_t UploadQueue::size() const
{
    size_t n = files_.size();
    for (const auto& [name, p] : playlists_)
        n += p.pending != nullptr;
    return n;
}

std::vector<std::string> UploadQueue::take_removed()
{
    for (const std::string& name : removed_) {
        on_origin_.erase(name);
        sizes_.erase(name);
    }
    return std::exchange(removed_, {});
}

bool UploadQueue::listed(const std::string& name) const
{
    return std::any_of(playlists_.begin(), playlists_.end(),
                       [&](const auto& p) { return p.second.listed.count(name) > 0; });
}

void UploadQueue::measured(off_t bytes, double seconds)
{
    pace_.emplace_back(bytes, seconds);
    if (pace_.size() > 8)
        pace_.pop_front();
}

double UploadQueue::uplink_rate() const
{
    double bytes = 0, seconds = 0;
    for (const auto& [b, s] : pace_) {
        bytes += double(b);
        seconds += s;
    }
    return seconds > 0 ? bytes / seconds : 0;
}

UploadQueue::Has UploadQueue::has(const std::string& name) const
{
    if (files_.count(name))
        return Has::Queued;
    return never_.count(name) ? Has::Never : Has::Yes;
}

bool UploadQueue::known(const std::string& name) const
{
    // A URI that names no file of the job (a key served elsewhere, say) needs nothing here.
    return files_.count(name) || on_origin_.count(name) || never_.count(name);
}

bool UploadQueue::needed(const std::string& name) const
{
    for (const auto& [playlist, p] : playlists_)
        if (p.pending)
            for (const PlaylistEntry& e : p.pending->entries)
                if (e.sequence >= p.floor && std::find(e.files.begin(), e.files.end(), name) != e.files.end())
                    return true;
    return false;
}

void UploadQueue::drop(std::string name)
{
    files_.erase(name);
    // A file that left the output is forgotten; one still there may yet be removed.
    if (to_remove_.erase(name) == 0)
        never_.insert(name);
    else
        sizes_.erase(name);
}

std::optional<Upload> UploadQueue::take_file(std::string name)
{
    auto q = files_.find(name);
    Upload u;
    u.kind = Upload::File;
    u.name = name;
    u.file = std::move(q->second.file);
    u.size = q->second.size;
    files_.erase(q);
    on_origin_.insert(name);
    if (to_remove_.erase(name))
        removed_.push_back(name);
    return u;
}

Upload UploadQueue::publish(const std::string& name, PlaylistState& p, size_t first, size_t last)
{
    const PlaylistText& t = *p.pending;
    Upload u;
    u.kind = Upload::Playlist;
    u.name = name;
    p.listed.clear();
    if (!t.entries.empty()) {
        last = std::min(last, t.entries.size() - 1);
        u.text = t.excerpt(first, last);
        for (size_t i = first; i <= last; ++i)
            for (const std::string& f : t.entries[i].files)
                if (known(f))
                    p.listed.insert(f);
        p.floor = t.entries[first].sequence;
        p.top = t.entries[last].sequence;
        p.parts_listed = last + 1 == t.entries.size() ? t.parts_in_hand.size() : 0;
    } else {
        u.text = t.text;
    }
    p.taken = true;
    // A text cut short stays queued: its newer segments follow.
    if (t.entries.empty() || last + 1 == t.entries.size())
        p.pending.reset();
    return u;
}

std::optional<Upload> UploadQueue::step(const std::string& name, PlaylistState& p, bool hold)
{
    const PlaylistText& t = *p.pending;
    if (t.type == PlaylistText::Multivariant) {
        // It waits for the playlists it lists; what comes after it may go first.
        if (hold)
            for (const std::string& listed : t.playlists)
                if (listed != last_part(name) &&
                    std::none_of(playlists_.begin(), playlists_.end(),
                                 [&](const auto& q) { return q.second.taken && last_part(q.first) == listed; }))
                    return std::nullopt;
        return publish(name, p, 0, std::numeric_limits<size_t>::max());
    }
    const std::vector<PlaylistEntry>& e = t.entries;
    // Never before it lists a segment, but at the job's end whatever it is.
    if (e.empty())
        return hold ? std::nullopt : std::optional<Upload>(publish(name, p, 0, std::numeric_limits<size_t>::max()));
    auto state = [&](const PlaylistEntry& x) {
        Has worst = Has::Yes;
        for (const std::string& f : x.files)
            if (known(f) && has(f) != Has::Yes)
                worst = std::max(worst, has(f));
        return worst;
    };
    auto next_file = [&](const PlaylistEntry& x) {
        for (const std::string& f : x.files)
            if (files_.count(f))
                return take_file(f);
        return std::optional<Upload>();
    };
    auto bytes_queued = [&](size_t from, size_t to) {
        std::set<std::string> counted;
        off_t bytes = 0;
        for (size_t i = from; i < to; ++i)
            for (const std::string& f : e[i].files)
                if (auto q = files_.find(f); q != files_.end() && counted.insert(f).second)
                    bytes += q->second.size;
        return bytes;
    };
    const double rate = uplink_rate();
    const double budget = t.target > 0 ? t.target : 1.0;
    auto fits = [&](off_t bytes) { return rate <= 0 || double(bytes) / rate <= budget; };

    // Segments older than the ones on the origin cannot be listed again.
    size_t first = 0;
    while (first < e.size() && e[first].sequence < p.floor)
        ++first;
    if (first == e.size()) {
        p.pending.reset();
        return std::nullopt;
    }
    const size_t last = e.size() - 1;
    if (!(live_ && t.slides && hold)) {
        // Everything it lists goes, oldest first; what can never go is left out.
        size_t from = first;
        for (size_t i = first; i <= last; ++i)
            if (state(e[i]) == Has::Never)
                from = i + 1;
        if (from > last) {
            p.pending.reset();
            return std::nullopt;
        }
        if (live_ && hold && !fits(bytes_queued(from, e.size())))
            fell_behind_ = true;
        for (size_t i = from; i <= last; ++i)
            if (auto u = next_file(e[i]))
                return u;
        return publish(name, p, from, last);
    }

    // The live edge first: each new segment, then the playlist that lists it, with as
    // many segments before it as the uplink can add within one target duration; the
    // older ones are skipped. `top`: the newest segment the origin has.
    size_t top = last + 1;
    for (size_t i = last + 1; i-- > first && top > last;)
        if (state(e[i]) == Has::Yes)
            top = i;
    // Low latency: the parts of the segment in hand go as they come, each followed by
    // the playlist that lists it.
    auto next_part = [&]() -> std::optional<Upload> {
        for (const std::string& f : t.parts_in_hand)
            if (files_.count(f))
                return take_file(f);
        return std::nullopt;
    };
    if (top > last || e[top].sequence <= p.top) {
        for (size_t i = last + 1; i-- > first && e[i].sequence > p.top;)
            if (state(e[i]) == Has::Queued)
                return next_file(e[i]);
        if (top == last && e[top].sequence == p.top && t.parts_in_hand.size() > p.parts_listed) {
            if (auto u = next_part())
                return u;
            if (std::all_of(t.parts_in_hand.begin(), t.parts_in_hand.end(),
                            [&](const std::string& f) { return !known(f) || has(f) == Has::Yes; }))
                return publish(name, p, first, top);
        }
        return std::nullopt; // a newer text will list what can go
    }
    size_t from = top;
    while (from > first && state(e[from - 1]) == Has::Yes)
        --from;
    if (from > first && state(e[from - 1]) == Has::Queued) {
        size_t oldest = from;
        while (oldest > first && state(e[oldest - 1]) != Has::Never)
            --oldest;
        if (fits(bytes_queued(oldest, from)))
            return next_file(e[from - 1]);
    }
    std::set<std::string> kept;
    for (size_t i = from; i <= last; ++i)
        kept.insert(e[i].files.begin(), e[i].files.end());
    size_t skipped = 0;
    for (size_t i = first; i < from; ++i) {
        if (state(e[i]) == Has::Yes)
            continue;
        ++skipped;
        for (const std::string& f : e[i].files)
            if (files_.count(f) && !kept.count(f))
                drop(f);
    }
    if (skipped && t.type == PlaylistText::Media) {
        skipped_ += skipped;
        double seconds = 0;
        off_t bytes = 0;
        for (const PlaylistEntry& x : e) {
            seconds += x.duration;
            if (auto s = sizes_.find(x.files.back()); s != sizes_.end())
                bytes += s->second;
        }
        if (seconds > 0 && bytes > 0)
            stream_rate_ = double(bytes) / seconds;
    }
    if (top == last)
        if (auto u = next_part())
            return u;
    return publish(name, p, from, top);
}

std::optional<Upload> UploadQueue::take(bool hold)
{
    // A live job forgets files that left before their turn and that nothing queued lists;
    // a skipped file that left is forgotten once no queued text may list it.
    if (live_)
        for (auto q = files_.begin(); q != files_.end();) {
            const std::string name = q->first;
            ++q;
            if (files_.at(name).removed && !needed(name))
                drop(name);
        }
    for (auto f = forget_.begin(); f != forget_.end();) {
        if (needed(*f)) {
            ++f;
            continue;
        }
        never_.erase(*f);
        sizes_.erase(*f);
        f = forget_.erase(f);
    }

    std::vector<std::pair<uint64_t, std::string>> edge, others;
    for (const auto& [name, p] : playlists_)
        if (p.pending)
            (p.pending->type == PlaylistText::Media ? edge : others).emplace_back(p.order, name);
    std::sort(edge.begin(), edge.end());
    std::sort(others.begin(), others.end());
    auto first_step = [&](const std::vector<std::pair<uint64_t, std::string>>& names) -> std::optional<Upload> {
        for (const auto& [order, name] : names)
            if (PlaylistState& p = playlists_[name]; p.pending)
                if (auto u = step(name, p, hold))
                    return u;
        return std::nullopt;
    };
    // After the edge, one playlist that waits may go, so that none waits for ever.
    if (std::exchange(others_turn_, false))
        if (auto u = first_step(others))
            return u;
    if (auto u = first_step(edge)) {
        others_turn_ = u->kind == Upload::Playlist;
        return u;
    }
    if (auto u = first_step(others))
        return u;
    // Files no playlist waits for, oldest first.
    auto oldest = std::min_element(files_.begin(), files_.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    if (oldest == files_.end())
        return std::nullopt;
    return take_file(oldest->first);
}

double grace_seconds(const std::string& playlist_text)
{
    double target = 0.0;
    double listed = 0.0;
    std::istringstream lines(playlist_text);
    std::string line;
    auto value = [&](const char* tag) -> const char* {
        const size_t n = std::char_traits<char>::length(tag);
        return line.compare(0, n, tag) == 0 ? line.c_str() + n : nullptr;
    };
    while (std::getline(lines, line)) {
        if (const char* v = value("#EXT-X-TARGETDURATION:"))
            target = std::strtod(v, nullptr);
        else if (const char* v = value("#EXTINF:"))
            listed += std::strtod(v, nullptr);
    }
    return std::max(0.0, target) + std::max(0.0, listed);
}

void Deletions::removed(const std::string& name)
{
    undated_.push_back(name);
}

void Deletions::playlist_sent(const std::string& name, const std::string& text)
{
    graces_[name] = grace_seconds(text);
}

double Deletions::grace() const
{
    double longest = 0.0;
    for (const auto& [name, seconds] : graces_)
        longest = std::max(longest, seconds);
    return longest;
}

void Deletions::date(std::vector<std::string> names, Clock::time_point now)
{
    const auto due = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace()));
    for (std::string& name : names)
        dated_.push_back({std::move(name), std::max(due, dated_.empty() ? due : dated_.back().due)});
}

void Deletions::date_unlisted(Clock::time_point now, const std::function<bool(const std::string&)>& listed)
{
    std::deque<std::string> still;
    std::vector<std::string> due;
    for (std::string& name : undated_) {
        if (listed(name))
            still.push_back(std::move(name));
        else
            due.push_back(std::move(name));
    }
    undated_.swap(still);
    date(std::move(due), now);
}

void Deletions::date_all(Clock::time_point now)
{
    date(std::vector<std::string>(undated_.begin(), undated_.end()), now);
    undated_.clear();
}

std::optional<std::string> Deletions::take_due(Clock::time_point now, bool all)
{
    if (!dated_.empty() && (all || dated_.front().due <= now)) {
        std::string name = std::move(dated_.front().name);
        dated_.pop_front();
        return name;
    }
    if (all && !undated_.empty()) {
        std::string name = std::move(undated_.front());
        undated_.pop_front();
        return name;
    }
    return std::nullopt;
}

std::optional<Deletions::Clock::time_point> Deletions::next_due() const
{
    if (dated_.empty())
        return std::nullopt;
    return dated_.front().due;
}

std::optional<Deletions::Clock::time_point> Deletions::last_due() const
{
    if (dated_.empty())
        return std::nullopt;
    return dated_.back().due;
}

} // namespace velomar::publish
