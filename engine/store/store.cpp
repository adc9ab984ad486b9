/*
 * Keeps a job's output folder. Playlists are replaced through a renamed temporary file, and
 * segments are written under a dot-file name and renamed when whole. Segments that leave a
 * playlist are unlinked at once or queued with a due time on the injected clock. remove_due drains
 * that queue during the job. At its end remove_pending unlinks the rest, or hands them as full
 * paths to a mutex-guarded LeftoverRemovals that outlives the job.
 */
#include "store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <memory>

#include "segment_file.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

// A steady clock is used so due times are not shifted by wall-clock changes; only differences
// between readings matter.
double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string partial_segment_name(const std::string& name)
{
    // A name that fits only just gets a fixed one: a folder has one job, which writes
    // one segment at a time.
    if (name.size() + 6 > NAME_MAX)
        return long_partial_segment_name;
    return "." + name + ".part";
}

LocalStore::LocalStore(std::string directory, StoreListener* listener, StoreClock now)
    : directory_(std::move(directory)), listener_(listener), now_(std::move(now))
{
}

StoreFailure LocalStore::replace(const std::string& name, const std::string& text, const char* temp_name) const
{
    const std::string target = path(name);
    const std::string temp = path(temp_name);
    const int fd = create_fresh_file(temp);
    FilePtr fp(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!fp) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
            std::remove(temp.c_str());
        }
        return {StoreFailure::Create, error};
    }
    auto fail = [&](StoreFailure::Step step, int error) {
        fp.reset();
        std::remove(temp.c_str());
        return StoreFailure{step, error};
    };
    if (!text.empty() && std::fwrite(text.data(), text.size(), 1, fp.get()) != 1)
        return fail(StoreFailure::Write, errno);
    // A full disk often shows only when the buffered text reaches the file.
    if (std::fflush(fp.get()) != 0 || std::ferror(fp.get()))
        return fail(StoreFailure::Write, errno);
    // release() keeps the deleter from closing again; a failing close may mean buffered text was
    // lost, so the temporary file goes.
    if (std::fclose(fp.release()) != 0) {
        const int error = errno;
        std::remove(temp.c_str());
        return {StoreFailure::Close, error};
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        std::remove(temp.c_str());
        return {StoreFailure::Rename, error};
    }
    return {};
}

int LocalStore::prepare_segment(const std::string& name, std::string* partial_path) const
{
    // ENOENT only means nothing had the name yet; any other failure leaves the old file in place
    // and is returned.
    if (::unlink(path(name).c_str()) != 0 && errno != ENOENT)
        return errno;
    *partial_path = path(partial_segment_name(name));
    return 0;
}

int LocalStore::segment_done(const std::string& name) const
{
    // When the partial file is missing or cannot be renamed, the errno is returned and the
    // listener is not told.
    if (std::rename(path(partial_segment_name(name)).c_str(), path(name).c_str()) != 0)
        return errno;
    stored(name);
    return 0;
}

// Both names are unlinked, since the job may have stopped before or after segment_done; the
// listener is never told.
void LocalStore::discard(const std::string& name) const
{
    ::unlink(path(partial_segment_name(name)).c_str());
    ::unlink(path(name).c_str());
}

double LocalStore::retire(const std::string& name, const MediaPlaylist& playlist, const Segment& left, bool deferred)
{
    // Without `deferred` the grace is 0, and a grace of 0 or less from removal_grace also means
    // removal now.
    const double grace = deferred ? removal_grace(playlist, left) : 0;
    if (grace > 0)
        remove_later(name, grace);
    else
        remove(name);
    return grace;
}

void LocalStore::remove_later(const std::string& name, double grace_seconds)
{
    // The due time is absolute on now_: a reading of 100.0 with a grace of 12.5 gives 112.5.
    pending_.push_back({now_() + grace_seconds, name});
    if (listener_)
        listener_->removed(name);
}

void LocalStore::remove_due()
{
    if (pending_.empty())
        return;
    const double now = now_();
    // In the order they left; graces differ, so any entry may be due.
    auto keep = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.due > now; });
    std::vector<Pending> due(std::make_move_iterator(keep), std::make_move_iterator(pending_.end()));
    pending_.erase(keep, pending_.end());
    // Due entries are unlinked in order of their due times.
    std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    for (const Pending& p : due)
        ::unlink(path(p.name).c_str());
}

void LocalStore::remove_pending(LeftoverRemovals* leftovers)
{
    std::vector<Pending> all;
    // Swapping empties pending_ first, so a second call finds nothing to do.
    all.swap(pending_);
    for (const Pending& p : all) {
        // Leftovers get full paths because they do not know the folder.
        if (leftovers)
            leftovers->add(path(p.name), p.due);
        else
            ::unlink(path(p.name).c_str());
    }
}

LeftoverRemovals::LeftoverRemovals(StoreClock now) : now_(std::move(now)) {}

void LeftoverRemovals::add(std::string path, double due)
{
    // Guards pending_ against add, remove_due and remove_all running on different threads.
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({due, std::move(path)});
}

double LeftoverRemovals::remove_due()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = now_();
    double next = -1;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due <= now) {
            ::unlink(it->path.c_str());
            it = pending_.erase(it);
        } else {
            // Keeps the shortest wait: entries due in 3 s and 5 s give 3; with none left, next
            // stays -1.
            next = next < 0 ? it->due - now : std::min(next, it->due - now);
            ++it;
        }
    }
    return next;
}

void LeftoverRemovals::remove_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Pending& p : pending_)
        ::unlink(p.path.c_str());
    pending_.clear();
}

void LocalStore::remove(const std::string& name) const
{
    ::unlink(path(name).c_str());
    if (listener_)
        listener_->removed(name);
}

uint64_t LocalStore::size(const std::string& name) const
{
    struct stat st {};
    // A failed stat gives 0, the same as an empty file.
    return ::stat(path(name).c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

StoreFailure LocalStore::store_text(const std::string& name, const std::string& text, const char* temp_name) const
{
    // The listener hears of the file only after the rename has succeeded.
    const StoreFailure failure = replace(name, text, temp_name);
    if (!failure)
        stored(name);
    return failure;
}

void LocalStore::stored(const std::string& name) const
{
    if (listener_)
        listener_->stored(name);
}
