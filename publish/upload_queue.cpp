#include "upload_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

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

void UploadQueue::add_file(const std::string& name, FileDescriptor file)
{
    Upload u;
    u.kind = Upload::File;
    u.name = name;
    u.file = std::move(file);
    items_.push_back(std::move(u));
}

void UploadQueue::add_playlist(const std::string& name, std::string text)
{
    if (sent_playlists_.count(name)) {
        const auto older = std::find_if(items_.begin(), items_.end(),
                                        [&](const Upload& u) { return u.kind == Upload::Playlist && u.name == name; });
        for (auto u = older; u != items_.end(); ++u)
            if (u->kind == Upload::Removal)
                u->after_its_playlist = false;
        items_.erase(std::remove_if(older, items_.end(),
                                    [&](const Upload& u) { return u.kind == Upload::Playlist && u.name == name; }),
                     items_.end());
    }
    Upload u;
    u.kind = Upload::Playlist;
    u.name = name;
    u.text = std::move(text);
    items_.push_back(std::move(u));
}

void UploadQueue::add_removal(const std::string& name)
{
    Upload u;
    u.kind = Upload::Removal;
    u.name = name;
    items_.push_back(std::move(u));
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

// Last path parts of the playlists a multivariant playlist lists.
std::set<std::string> listed_playlists(const std::string& text)
{
    std::set<std::string> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        line = line.substr(0, line.find_first_of("?#"));
        const std::string name = percent_decoded(line.substr(line.rfind('/') + 1));
        if (is_playlist(name))
            names.insert(name);
    }
    return names;
}

std::string last_part(const std::string& name)
{
    return name.substr(name.rfind('/') + 1);
}

} // namespace

bool UploadQueue::waits(const Upload& u) const
{
    if (u.kind != Upload::Playlist)
        return false;
    for (const std::string& listed : listed_playlists(u.text)) {
        const bool sent = std::any_of(sent_playlists_.begin(), sent_playlists_.end(),
                                      [&](const std::string& name) { return last_part(name) == listed; });
        if (!sent && listed != last_part(u.name))
            return true;
    }
    return false;
}

std::optional<Upload> UploadQueue::take(bool hold)
{
    // A playlist that lists another one the origin has not had yet waits for it; what
    // comes after it may go first, since only playlists name playlists.
    auto next = items_.begin();
    while (hold && next != items_.end() && waits(*next))
        ++next;
    if (next == items_.end())
        return std::nullopt;
    Upload u = std::move(*next);
    items_.erase(next);
    if (u.kind == Upload::Playlist)
        sent_playlists_.insert(u.name);
    return u;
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

void Deletions::removed(const std::string& name, Clock::time_point now, bool playlist_on_origin)
{
    undated_.push_back(name);
    if (playlist_on_origin && !graces_.empty())
        date_all(now);
}

void Deletions::playlist_sent(const std::string& name, const std::string& text, Clock::time_point now)
{
    graces_[name] = grace_seconds(text);
    date_all(now);
}

double Deletions::grace() const
{
    double longest = 0.0;
    for (const auto& [name, seconds] : graces_)
        longest = std::max(longest, seconds);
    return longest;
}

void Deletions::date_all(Clock::time_point now)
{
    const auto due = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace()));
    for (std::string& name : undated_)
        dated_.push_back({std::move(name), std::max(due, dated_.empty() ? due : dated_.back().due)});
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
