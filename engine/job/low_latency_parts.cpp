/*
 * Cuts a low-latency track's segment file into part files and keeps the tags a playlist writer
 * lists for them. A segment starts with begin_segment. add marks each part's first clock packet,
 * and wants_part tells the loop when the next packet would carry the part past its target.
 * end_part copies the newly flushed byte range of the segment file into a part file through the
 * store and records it in tags_. segment_listed drops parts that fell out of the playlist's tail.
 * tags and report derive the preload hint and the rendition report from the last listed segment.
 */
#include "low_latency_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "index_writer.h"
#include "text.h"

namespace {

// A part one packet may overrun by rounding alone.
constexpr double kSlack = 0.001;

// Copies bytes [from, to) of `source` into `target`; 0 or an errno.
int copy_range(const std::string& source, int64_t from, int64_t to, const std::string& target)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    // The buffer is the range's size capped at 1 MiB; end_part calls this only when file_bytes
    // exceeds part_offset_, so the range is never empty.
    std::vector<char> buffer(size_t(std::min<int64_t>(to - from, 1 << 20)));
    int error = 0;
    for (int64_t at = from; at < to && !error;) {
        // pread reads at an absolute offset, so the input's file position plays no part, and each
        // pass asks for at most the rest of the range.
        const ssize_t got = ::pread(in, buffer.data(), size_t(std::min<int64_t>(to - at, int64_t(buffer.size()))), at);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes before `to` means the file is shorter than the range asked for; that
        // is reported as EIO.
        if (got <= 0) {
            error = got < 0 ? errno : EIO;
            break;
        }
        // write may take fewer bytes than given, so the chunk is written in a loop until all of it
        // is out; EINTR only retries.
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(out, buffer.data() + put, size_t(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno;
                break;
            }
            put += n;
        }
        at += got;
    }
    ::close(in);
    // A failure to close the output is returned only when no earlier error was found.
    if (::close(out) != 0 && !error)
        error = errno;
    return error;
}

} // namespace

LowLatencyParts::LowLatencyParts(LocalStore& store, double part_duration, std::string basename, std::string suffix,
                                 Uri uri)
    : store_(store), part_duration_(part_duration), basename_(std::move(basename)), suffix_(std::move(suffix)),
      uri_(std::move(uri))
{
    // The target is kept in the tags for the playlist writer.
    tags_.part_target = part_duration;
}

LowLatencyParts::LowLatencyParts(const Job& job, LocalStore& store)
    : LowLatencyParts(store, job.part_duration, job.segment_basename, job.segment_suffix,
                      [&job](const std::string& name) { return file_uri(job, name); })
{
}

std::string LowLatencyParts::part_name(uint32_t n, uint32_t k) const
{
    // For basename "v", n 12, k 3 and suffix ".m4s" the name is "v-12.3.m4s".
    return format_text("%s-%u.%u%s", basename_.c_str(), n, k, suffix_.c_str());
}

void LowLatencyParts::begin_segment(uint32_t number)
{
    segment_ = number;
    // next_listed falls back to this number while no segment has been listed.
    if (first_ == 0)
        first_ = number;
    part_ = 0;
    // NaN means the first part has seen no clock packet yet; add sets it.
    part_start_ = NAN;
    part_offset_ = 0;
    // Parts already recorded under this number are dropped, so the segment's list starts empty.
    tags_.parts.erase(number);
}

double LowLatencyParts::time_of(const SourcePacket& p)
{
    // Without a packet, stream or decode timestamp, the clock reading stands in.
    if (!p.packet || !p.stream || p.packet->dts == AV_NOPTS_VALUE)
        return p.clock;
    // dts times the stream's time base gives seconds, e.g. dts 900000 at 1/90000 is 10.0.
    return double(p.packet->dts) * av_q2d(p.stream->time_base);
}

bool LowLatencyParts::wants_part(const SourcePacket& p) const
{
    if (!p.drives_clock || std::isnan(part_start_))
        return false;
    const double at = time_of(p);
    // With a 1.0 s target and part_start_ 10.0, a packet at 10.96 lasting 0.04 reaches 1.00, not
    // above 1.001, so the part goes on; one at 10.98 lasting 0.04 reaches 1.02 and ends it. A
    // packet at or before the start never ends a part, so each part holds at least one clock
    // packet.
    return at > part_start_ && at + (p.clock_end - p.clock) - part_start_ > part_duration_ + kSlack;
}

void LowLatencyParts::add(const SourcePacket& p)
{
    // Only the first clock packet of a part counts; later ones leave the start as it is.
    if (!p.drives_clock || !std::isnan(part_start_))
        return;
    part_start_ = time_of(p);
    // The first part's start is the segment's start, which segment_start returns.
    if (part_ == 0)
        segment_start_ = part_start_;
    // A segment starts on a key frame; so does a part whose first video frame is one.
    part_key_ = part_ == 0 || p.kind != MediaKind::Video || p.key;
}

int LowLatencyParts::end_part(const std::string& partial_path, int64_t file_bytes, double end)
{
    // Nothing is stored when the part has no clock packet or the file has no bytes past the
    // previous part's end.
    if (std::isnan(part_start_) || file_bytes <= part_offset_)
        return 0;
    const std::string name = part_name(segment_, part_);
    std::string path;
    if (const int error = store_.prepare_segment(name, &path))
        return error;
    // The part's bytes run from the previous part's end to the flushed size; when the copy fails,
    // the entry prepared in the store is discarded.
    if (const int error = copy_range(partial_path, part_offset_, file_bytes, path)) {
        store_.discard(name);
        return error;
    }
    // The part is recorded only after the store completes it; on failure none of the state below
    // changes.
    if (const int error = store_.segment_done(name))
        return error;
    PartialSegment part;
    // fmax turns an end before the start into a span of 0.
    part.seconds = std::fmax(end - part_start_, 0.0);
    part.uri = uri_(name);
    part.independent = part_key_;
    tags_.parts[segment_].push_back(std::move(part));
    ++part_;
    ++parts_written_;
    // The next part begins where this one ended in the segment file.
    part_offset_ = file_bytes;
    part_start_ = NAN;
    return 0;
}

void LowLatencyParts::segment_listed(const MediaPlaylist& playlist)
{
    // listed_ follows the newest entry; an empty playlist leaves it as it was.
    if (!playlist.entries.empty())
        listed_ = playlist.entries.back().number;
    const double keep = 3.0 * playlist.target_duration;
    double after = 0; // seconds of the playlist after the segment looked at
    std::vector<uint32_t> listed;
    // Walking back from the newest entry: with a 4 s target (keep 12) and entries 7 to 10 of 4 s
    // each, 10, 9 and 8, with 0, 4 and 8 s after them, are kept; 7, with 12 s after it, is not.
    for (auto e = playlist.entries.rbegin(); e != playlist.entries.rend(); ++e) {
        if (after < keep)
            listed.push_back(e->number);
        after += e->seconds;
    }
    for (auto it = tags_.parts.begin(); it != tags_.parts.end();) {
        // Parts of segments past listed_ are not in the playlist yet and stay.
        const bool stays = it->first > listed_ ||
                           std::find(listed.begin(), listed.end(), it->first) != listed.end();
        if (stays) {
            ++it;
            continue;
        }
        for (uint32_t k = 0; k < it->second.size(); ++k)
            store_.remove_later(part_name(it->first, k), keep);
        it = tags_.parts.erase(it);
    }
}

const LowLatencyTags& LowLatencyParts::tags()
{
    const uint32_t next = next_listed();
    // in_hand is the next segment to list once it has begun, else 0.
    tags_.in_hand = segment_ != 0 && next <= segment_ ? next : 0;
    if (ended_ || segment_ == 0)
        tags_.preload_hint_uri.clear();
    else if (next == segment_) // the next part of the segment in hand
        tags_.preload_hint_uri = uri_(part_name(segment_, part_));
    else // the first of the segment after the parts listed
        tags_.preload_hint_uri = uri_(part_name(next < segment_ ? next + 1 : next, 0));
    return tags_;
}

RenditionReport LowLatencyParts::report(std::string uri) const
{
    RenditionReport r;
    r.uri = std::move(uri);
    const auto count = [&](uint32_t n) {
        const auto it = tags_.parts.find(n);
        return it == tags_.parts.end() ? 0 : int(it->second.size());
    };
    const uint32_t next = next_listed();
    // With listed_ 4 and segment 5 holding two parts, the report is msn 5, part 1. Otherwise it
    // falls back to listed_, where count gives 0 and last_part -1 when no parts are kept.
    if (next != 0 && next <= segment_ && count(next) > 0) {
        r.last_msn = next;
        r.last_part = count(next) - 1;
    } else if (listed_ != 0) {
        r.last_msn = listed_;
        r.last_part = count(listed_) - 1;
    }
    return r;
}

std::vector<RenditionReport> RenditionReports::others(size_t index) const
{
    std::vector<RenditionReport> reports;
    for (size_t i = 0; i < members_.size(); ++i) {
        const Member& m = members_[i];
        if (i == index)
            continue;
        // The reporting track's `up` leads each other track's URI, e.g. "../" plus
        // "audio/index.m3u8".
        const std::string uri = members_[index].up + m.uri;
        if (m.parts) {
            reports.push_back(m.parts->report(uri));
        } else {
            RenditionReport r;
            r.uri = uri;
            // A track of whole segments reports its last entry's number, or 0 when it has none,
            // and no part.
            r.last_msn = m.whole->entries.empty() ? 0 : m.whole->entries.back().number;
            reports.push_back(std::move(r));
        }
    }
    return reports;
}

void remove_stale_parts(const std::string& directory, const std::string& index_name)
{
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return;
    const std::string prefix = index_name + "-";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // "<index>-<n>.<k>.m4s", and the same being written, ".<index>-<n>.<k>.m4s.part".
        std::string bare = name;
        // ".idx-3.1.m4s.part" becomes "idx-3.1.m4s" before matching.
        if (bare.size() > 6 && bare[0] == '.' && bare.compare(bare.size() - 5, 5, ".part") == 0)
            bare = bare.substr(1, bare.size() - 6);
        // The shortest match is the prefix, "n.k" and ".m4s".
        if (bare.compare(0, prefix.size(), prefix) != 0 || bare.size() < prefix.size() + 4 + 3 ||
            bare.compare(bare.size() - 4, 4, ".m4s") != 0)
            continue;
        const std::string middle = bare.substr(prefix.size(), bare.size() - prefix.size() - 4);
        const size_t dot = middle.find('.');
        const auto digits = [](const std::string& t) {
            return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
        };
        // Only "<digits>.<digits>" between the prefix and ".m4s" matches, so "idx-3.m4s" and
        // "idx-init.mp4" stay. The entry is removed under its own name, the dot-file form
        // included.
        if (dot != std::string::npos && digits(middle.substr(0, dot)) && digits(middle.substr(dot + 1)))
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}
