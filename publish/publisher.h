// Publishes a job's output folder to an HTTP origin as the job stores it: every file
// the engine announces is sent with PUT, segments that left the window are deleted
// after a grace. Uploads run on a thread of their own, so cutting never waits on the
// network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "origin.h"
#include "store_listener.h"
#include "upload_queue.h"

namespace velomar::publish {

struct PublisherSettings {
    OriginSettings origin;
    std::string folder;          // the job's output folder; names are relative to it
    bool delete_removed = true;  // DELETE segments that left the window
    bool live = false;           // keep going while the origin is unreachable; stay at the live edge
    bool publish_keys = true;    // false: key files stay in the folder, never sent nor deleted
    int retries = 4;             // further tries of a request that failed for a retryable cause
    std::chrono::milliseconds first_backoff{500};
    std::chrono::milliseconds longest_backoff{4000};
    // One line for the user (no program name, no newline); called from the upload thread.
    std::function<void(const std::string&)> say;
};

class Publisher : public StoreListener {
public:
    explicit Publisher(PublisherSettings settings);
    ~Publisher() override;

    // Called on the job's thread.
    void stored(const std::string& name) override;
    void removed(const std::string& name) override;

    // Waits until everything stored has been sent and every pending deletion carried
    // out: a live job waits out each grace, a VOD job deletes at once (and sends what is
    // left from the calling thread). False when a file could not be published; the
    // reason has been said.
    bool finish();
    bool failed() const;
    int files_sent() const;
    int files_deleted() const;

private:
    // The upload loop: on the upload thread, or with `finishing_here` on the thread that
    // called finish(), which takes over a VOD job's remaining work.
    void run(bool finishing_here);
    // Sends one request with retries; false once publishing has failed. `took`: seconds
    // of the try that went through.
    bool send(const Upload& u, double* took);
    bool attempt_until_done(const std::string& name, const std::function<OriginResult()>& request, const char* verb,
                            double* took = nullptr);
    void fail(const std::string& message);
    // Files that left the output and are on the origin wait for their grace, which starts
    // now for those no playlist there lists, with `date` (lock held).
    void hand_over_removals(bool date = true);
    // Tells once, then now and then, that the uplink cannot keep up (lock held).
    void tell_if_behind();

    PublisherSettings settings_;
    Origin origin_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    UploadQueue queue_;
    Deletions deletions_;
    bool finishing_ = false;
    bool handover_ = false; // the upload thread leaves the rest to finish()
    bool done_ = false;
    bool failed_ = false;
    bool quit_ = false;
    bool told_waiting_ = false;
    bool unreachable_ = false; // a live job's origin has not answered through the retries
    size_t told_skipped_ = 0;
    bool told_behind_ = false;
    std::chrono::steady_clock::time_point told_skipped_at_;
    std::chrono::steady_clock::time_point down_since_;
    int sent_ = 0;
    int deleted_ = 0;
    std::thread worker_;
};

} // namespace velomar::publish
