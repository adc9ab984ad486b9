// Request heads of HTTP/1.1 on their way to libmicrohttpd through the front (in the
// clear or over TLS): a Content-Length that is not one decimal number is refused
// here with one 400 (one 413 for a number past 64 bits), as the server's own head
// checks refuse other malformed heads, because libmicrohttpd 0.9.75 answers those
// itself with its status line and headers written twice. Bodies are passed over by
// their length; after a Transfer-Encoding head (which the handler refuses) the rest
// passes unread.
#pragma once

#include <cstdint>
#include <string>

namespace velomar::serve {

class HeadScreen {
public:
    // Takes bytes from the client and returns those to pass on. Once a head is
    // refused, nothing of it or after it passes and refusal() is the whole answer.
    std::string take(const char* data, size_t size);
    const std::string& refusal() const { return refusal_; }

    // A head larger than this is passed as it is (the library refuses it itself, once).
    static constexpr size_t kMaxHead = 16 * 1024;

private:
    void check_head();

    enum { Head, Body, Through } state_ = Head;
    std::string head_;
    uint64_t body_left_ = 0;
    std::string refusal_;
};

}  // namespace velomar::serve
