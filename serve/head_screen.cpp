/*
 * Screens the bytes of HTTP/1.1 requests before libmicrohttpd reads them. take() runs a small
 * state machine. In Head it collects a head up to its empty line and checks its Content-Length and
 * Transfer-Encoding fields with check_head(). In Body it passes the announced number of bytes
 * unread, and in Through it passes everything. Reads may split the stream anywhere, and the state
 * carries over between calls, so each stream needs its own HeadScreen, fed in order.
 */
#include "head_screen.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "http_rules.h"

namespace velomar::serve {

namespace {

std::string refusal_text(unsigned status, const char* reason)
{
    // Builds the whole response, closing the connection, with a body of the status and reason:
    // e.g. "400 Bad Request\n" with Content-Length 16.
    const std::string body = std::to_string(status) + " " + reason + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\nDate: " +
           http_date(std::time(nullptr)) + "\r\nContent-Type: text/plain; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Where the head ends (past its empty line; a bare LF ends a line too, which the
// handler then refuses), searching from `from`; npos while it goes on.
size_t head_end(const std::string& text, size_t from)
{
    for (size_t i = text.find('\n', from); i != std::string::npos; i = text.find('\n', i + 1)) {
        // Either LF LF or LF CR LF ends the head, and the result points just past it.
        if (i + 1 < text.size() && text[i + 1] == '\n')
            return i + 2;
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n')
            return i + 3;
    }
    return std::string::npos;
}

}  // namespace

std::string HeadScreen::take(const char* data, size_t size)
{
    std::string out;
    size_t at = 0;
    while (at < size && refusal_.empty()) {
        if (state_ == Through) {
            out.append(data + at, size - at);
            break;
        }
        if (state_ == Body) {
            // When a body ends mid-buffer, the bytes after it are the next pipelined request's
            // head.
            const size_t n = size_t(std::min<uint64_t>(body_left_, size - at));
            out.append(data + at, n);
            at += n;
            body_left_ -= n;
            if (body_left_ == 0)
                state_ = Head;
            continue;
        }
        // A head: up to its empty line.
        const size_t before = head_.size();
        // head_ never grows beyond kMaxHead + 4 bytes, which leaves room for an empty line that
        // ends just past the limit.
        head_.append(data + at, std::min(size - at, kMaxHead + 4 - before));
        // The search restarts two bytes back, so an end split across reads, such as "\n\r" then
        // "\n", is still found.
        size_t end = head_end(head_, before >= 2 ? before - 2 : 0);
        if (end == std::string::npos) {
            at += head_.size() - before;
            if (head_.size() > kMaxHead) {
                state_ = Through;
                out += head_;
                head_.clear();
            }
            continue;
        }
        // Only the bytes up to the head's end are consumed. Bytes appended beyond it are cut off
        // and read again as body or as the next head.
        at += end - before;
        head_.resize(end);
        check_head();
        // A refused head is not passed on, but heads passed earlier in this same call are still
        // returned.
        if (!refusal_.empty())
            break;
        out += head_;
        head_.clear();
    }
    return out;
}

void HeadScreen::check_head()
{
    uint64_t length = 0;
    bool chunked = false;
    // head_end found a '\n', so find never gives npos here.
    size_t line = head_.find('\n') + 1;  // the request line is the handler's to judge
    while (line < head_.size()) {
        size_t end = head_.find('\n', line);
        if (end == std::string::npos)
            break;
        const size_t next = end + 1;
        if (end > line && head_[end - 1] == '\r')
            --end;
        if (end == line)
            break;
        const size_t colon = head_.find(':', line);
        if (colon != std::string::npos && colon < end) {
            const std::string name = head_.substr(line, colon - line);
            std::string value = head_.substr(colon + 1, end - colon - 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            // Any Transfer-Encoding field counts, whatever its value.
            if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
                chunked = true;
            } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    refusal_ = refusal_text(400, "Bad Request");
                    return;
                }
                // Counts the significant digits, with leading zeros dropped. At 20 digits the last
                // 20 characters are exactly those digits, and digit strings of equal length
                // compare as their numbers do.
                const size_t digits = value.size() - std::min(value.find_first_not_of('0'), value.size());
                // UINT64_MAX itself is the library's "unknown": too large as well.
                if (digits > 20 || (digits == 20 && value.substr(value.size() - 20) >= "18446744073709551615")) {
                    refusal_ = refusal_text(413, "Content Too Large");
                    return;
                }
                length = std::strtoull(value.c_str(), nullptr, 10);  // two different ones: the handler's 400
            }
        }
        line = next;
    }
    // Transfer-Encoding takes precedence over Content-Length. A length of 0 leaves the state at
    // Head, ready for the next head.
    if (chunked) {
        state_ = Through;
    } else if (length > 0) {
        state_ = Body;
        body_left_ = length;
    }
}

}  // namespace velomar::serve
