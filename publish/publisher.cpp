#include "publisher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velomar::publish {

using Clock = std::chrono::steady_clock;

namespace {

// A playlist is read when stored: the next rewrite replaces it, and only the newest text counts.
bool read_all(int fd, std::string* text)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        if (got > 0)
            text->append(buffer, size_t(got));
    }
}

bool is_key(const std::string& name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0;
}

} // namespace

Publisher::Publisher(PublisherSettings settings)
    : settings_(std::move(settings)), origin_(settings_.origin), queue_(settings_.live)
{
    if (!settings_.say)
        settings_.say = [](const std::string&) {};
    worker_ = std::thread([this] {
        // A VOD job cuts as fast as one thread can and ends when cutting and sending are
        // both done. Sending costs the same whenever it runs, but each moment cutting waits
        // for a core (shared with the origin, say) delays the end: while it cuts, sending
        // yields to it (finish() takes over at the job's own priority). A live job's cutting
        // keeps time, and its uploads must keep up with it.
        if (!settings_.live)
            setpriority(PRIO_PROCESS, gettid(), std::min(19, getpriority(PRIO_PROCESS, gettid()) + 10));
        run(false);
    });
}

Publisher::~Publisher()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void Publisher::stored(const std::string& name)
{
    if (!settings_.publish_keys && is_key(name))
        return;
    const std::string path = settings_.folder + "/" + name;
    std::string problem;
    std::string text;
    struct stat st {};
    // Held open: the job may remove the file before its turn comes.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0)
        problem = std::strerror(errno);
    else if (is_playlist(name) && !read_all(file.get(), &text))
        problem = std::strerror(errno);
    std::lock_guard lock(mutex_);
    if (failed_)
        return;
    if (!problem.empty()) {
        fail("could not read '" + name + "' to publish it: " + problem);
        return;
    }
    if (is_playlist(name))
        queue_.add_playlist(name, std::move(text));
    else
        queue_.add_file(name, std::move(file), st.st_size);
    wake_.notify_all();
}

void Publisher::removed(const std::string& name)
{
    if (!settings_.delete_removed || (!settings_.publish_keys && is_key(name)))
        return;
    std::lock_guard lock(mutex_);
    if (failed_)
        return;
    queue_.add_removal(name);
    hand_over_removals();
    wake_.notify_all();
}

void Publisher::hand_over_removals(bool date)
{
    for (const std::string& name : queue_.take_removed())
        deletions_.removed(name);
    if (date)
        deletions_.date_unlisted(Clock::now(), [this](const std::string& name) { return queue_.listed(name); });
}

void Publisher::tell_if_behind()
{
    const auto now = Clock::now();
    const size_t skipped = queue_.skipped();
    const bool skipping =
        skipped > told_skipped_ && (told_skipped_ == 0 || now - told_skipped_at_ >= std::chrono::minutes(1));
    if (!skipping && (told_behind_ || !queue_.fell_behind()))
        return;
    std::string rates;
    if (queue_.uplink_rate() > 0 && queue_.stream_rate() > 0) {
        char text[120];
        std::snprintf(text, sizeof text, " (about %.0f kB/s for %.0f kB/s)", queue_.uplink_rate() / 1000,
                      queue_.stream_rate() / 1000);
        rates = text;
    }
    if (skipping) {
        settings_.say("the uplink to the origin is slower than the stream" + rates +
                      ": the origin's playlist skipped " + std::to_string(skipped) + " segment" +
                      (skipped == 1 ? "" : "s") + " so far to stay at the live edge");
        told_skipped_ = skipped;
        told_skipped_at_ = now;
    } else {
        settings_.say("the uplink to the origin is slower than the stream" + rates +
                      ": the origin's playlist falls behind the live edge");
    }
    told_behind_ = true;
}

bool Publisher::finish()
{
    std::unique_lock lock(mutex_);
    finishing_ = true;
    if (settings_.live || !worker_.joinable()) {
        wake_.notify_all();
        wake_.wait(lock, [this] { return done_ || failed_; });
        return !failed_;
    }
    // The upload thread yielded to cutting, which is over: what is left goes from here.
    handover_ = true;
    wake_.notify_all();
    lock.unlock();
    worker_.join();
    run(true);
    lock.lock();
    return !failed_;
}

bool Publisher::failed() const
{
    std::lock_guard lock(mutex_);
    return failed_;
}

int Publisher::files_sent() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

int Publisher::files_deleted() const
{
    std::lock_guard lock(mutex_);
    return deleted_;
}

void Publisher::fail(const std::string& message)
{
    // Called with the lock held.
    if (failed_)
        return;
    failed_ = true;
    queue_ = UploadQueue(settings_.live); // closes the held files
    deletions_ = Deletions();
    settings_.say(message);
    wake_.notify_all();
}

void Publisher::run(bool finishing_here)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (quit_ || failed_ || (handover_ && !finishing_here))
            return;
        // A VOD job's deletions wait for nothing once it has ended: no player follows its edge.
        const bool all_due = finishing_ && queue_.empty() && !settings_.live;
        if (finishing_ && queue_.empty()) {
            deletions_.date_all(Clock::now());
            if (settings_.live && !told_waiting_ && deletions_.last_due()) {
                told_waiting_ = true;
                const double seconds = std::chrono::duration<double>(*deletions_.last_due() - Clock::now()).count();
                char line[200];
                std::snprintf(line, sizeof line,
                              "deleting %zu segments that left the window on the origin once players are done "
                              "with them, within %.0f s",
                              deletions_.size(), std::max(0.0, seconds));
                settings_.say(line);
            }
        }
        if (auto name = deletions_.take_due(Clock::now(), all_due)) {
            lock.unlock();
            const bool ok = attempt_until_done(*name, [&] { return origin_.remove(*name); }, "delete");
            lock.lock();
            if (ok)
                ++deleted_;
            continue;
        }
        if (auto next = queue_.take(!finishing_)) {
            Upload u = std::move(*next);
            // A playlist taken counts as on the origin: what it no longer lists is dated once it is.
            hand_over_removals(u.kind != Upload::Playlist);
            tell_if_behind();
            lock.unlock();
            double took = 0;
            const bool ok = send(u, &took);
            const auto now = Clock::now();
            lock.lock();
            if (ok) {
                ++sent_;
                if (u.kind == Upload::Playlist) {
                    deletions_.playlist_sent(u.name, u.text);
                    deletions_.date_unlisted(now, [this](const std::string& name) { return queue_.listed(name); });
                } else {
                    queue_.measured(u.size, took);
                }
            }
            continue;
        }
        if (finishing_ && deletions_.empty()) {
            done_ = true;
            wake_.notify_all();
            if (!finishing_here)
                wake_.wait(lock, [this] { return quit_; });
            return;
        }
        if (const auto due = deletions_.next_due())
            wake_.wait_until(lock, *due);
        else
            wake_.wait(lock);
    }
}

bool Publisher::send(const Upload& u, double* took)
{
    if (u.kind == Upload::Playlist)
        return attempt_until_done(u.name, [&] { return origin_.put_text(u.name, u.text); }, "publish", took);
    struct stat st {};
    if (::fstat(u.file.get(), &st) != 0) {
        std::lock_guard lock(mutex_);
        fail("could not read '" + u.name + "' to publish it: " + std::strerror(errno));
        return false;
    }
    // A key must never sit in a CDN's or a shared cache.
    const bool no_store = is_key(u.name);
    return attempt_until_done(
        u.name, [&] { return origin_.put_file(u.name, u.file.get(), st.st_size, no_store); }, "publish", took);
}

// Runs on the upload thread without the lock.
bool Publisher::attempt_until_done(const std::string& name, const std::function<OriginResult()>& request,
                                   const char* verb, double* took)
{
    auto backoff = settings_.first_backoff;
    int failures = 0;
    int failures_since_end = 0;
    Clock::time_point first_failure;
    for (;;) {
        const auto start = Clock::now();
        const OriginResult r = request();
        if (took)
            *took = std::chrono::duration<double>(Clock::now() - start).count();
        if (r.ok) {
            std::lock_guard lock(mutex_);
            if (unreachable_) {
                unreachable_ = false;
                const double seconds = std::chrono::duration<double>(Clock::now() - down_since_).count();
                char line[160];
                std::snprintf(line, sizeof line, "the origin answers again after %.1f s unreachable; catching up on %zu files",
                              seconds, queue_.size());
                settings_.say(line);
            }
            return true;
        }
        const std::string where = "could not " + std::string(verb) + " '" + name + "' at " + origin_.shown_url(name);
        std::unique_lock lock(mutex_);
        if (quit_ || failed_)
            return false;
        if (!r.retry) {
            const bool refused_delete = std::strcmp(verb, "delete") == 0 && r.what.compare(0, 5, "HTTP ") == 0;
            fail(where + ": " + r.what + (refused_delete ? " (--publish-no-delete is for origins without DELETE)" : ""));
            return false;
        }
        if (failures++ == 0)
            first_failure = Clock::now();
        if (finishing_)
            ++failures_since_end;
        // A live job waits for the origin while the job runs; at its end, as a VOD job, it gives up.
        const bool bounded = !settings_.live || finishing_;
        if (bounded && (settings_.live ? failures_since_end : failures) > settings_.retries) {
            fail(where + ": " + r.what + " (" + std::to_string(failures) + " tries)");
            return false;
        }
        // Twice in a row is no blip: libcurl itself already retries a reused connection the origin closed.
        if (settings_.live && !unreachable_ && failures == 2) {
            unreachable_ = true;
            down_since_ = first_failure;
            settings_.say("the origin is unreachable (" + where + ": " + r.what +
                          "); cutting goes on, publishing catches up when it answers");
        }
        wake_.wait_for(lock, backoff, [this] { return quit_; });
        if (quit_)
            return false;
        backoff = std::min(backoff * 2, settings_.longest_backoff);
    }
}

} // namespace velomar::publish
