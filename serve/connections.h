// The server's connections, whichever front took them (libmicrohttpd for HTTP/1.1, the
// TLS front for HTTPS and HTTP/2): one bound overall, fair shares per address group, and
// the deadline of the request in hand. Closing is done by shutting the socket down: the
// owning front sees end of stream and closes, then removes the record.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velomar::serve {

// One per connection, from its start to its close.
struct Connection {
    int fd = -1;
    // When the request in hand must have arrived whole; 0 while it is being answered.
    std::atomic<int64_t> deadline_ms{0};
    std::string group;     // the client address it counts for (see address_group)
    bool evicted = false;  // closed to make room for another address
    // HTTP/1.1 through libmicrohttpd: where the request target's text starts and ends in
    // the library's buffer, whether it holds a byte it may not, and its text.
    const char* target_start = nullptr;
    const char* target_end = nullptr;
    bool target_bad = false;
    std::string target;
};

class Connections {
public:
    // Up to this many per address (a benchmark's 200 clients from one address fit), and
    // never more than an equal share among the addresses connected (see admit()).
    static constexpr unsigned kMaxPerAddress = 256;

    // Connections admitted before one is evicted for a newcomer.
    void set_cap(unsigned cap) { cap_ = cap; }
    // Whether a connection from `address` may be taken; may evict another group's.
    bool admit(const sockaddr* address);
    void add(Connection* c);
    void remove(Connection* c);
    // Shuts down each connection whose request is overdue.
    void check_deadlines(int64_t now_ms);

private:
    struct AddressShare {
        std::vector<Connection*> connections;
        unsigned evicted = 0;  // of them, closed to make room and not yet gone
        unsigned held() const { return unsigned(connections.size()) - evicted; }
    };
    std::mutex mutex_;
    std::unordered_set<Connection*> connections_;
    std::unordered_map<std::string, AddressShare> by_address_;
    unsigned evicted_ = 0;
    unsigned cap_ = 1;
};

}  // namespace velomar::serve
