// A first-in first-out queue of limited length between two threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace transcode {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    // Waits for room. False when the queue was closed or abandoned: the item is not taken.
    bool push(T item)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
        if (closed_)
            return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    // Waits for an item. False once the queue is closed and empty.
    bool pop(T* item)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty())
            return false;
        *item = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return true;
    }
    // No more pushes; what is queued can still be popped.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        room_.notify_all();
    }
    // Closes the queue and hands back what it still held.
    std::deque<T> abandon()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        room_.notify_all();
        return std::move(items_);
    }

private:
    size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    bool closed_ = false;
};

} // namespace transcode
