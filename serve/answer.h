// What the server answers to one request, whatever carried it: HTTP/1.1 (libmicrohttpd,
// http_server.cpp) or HTTP/2 (tls_front.cpp) ask the same Responder, so which file, which
// status, the validators, caching, CORS, gzip, the page and the held-back playlists are
// decided here once. The front only frames the answer: Content-Length, Date, connection
// handling, and for HEAD no body.
//
// A request may be held (an answer that is not ready yet): the answer says so with
// `held` and the time to ask again; the front keeps the request aside without blocking
// anything else (a suspended connection, a pending stream) and asks again with the same
// Hold at that time, or sooner. A front that stops sets Hold::stopping and asks once more
// for a final answer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_server.h"

namespace velomar::serve {

class NamedFiles;

struct Request {
    std::string method;  // "GET", "HEAD", ...
    std::string target;  // the raw request target, undecoded, query included
    // The value of a request header field (name case-insensitive), null when absent.
    std::function<const char*(const char* name)> header;
};

// What a held request keeps between asks.
struct Hold {
    int64_t until_ms = 0;   // when waiting ends with a final answer; 0 before the first hold
    bool stopping = false;  // the server stops: answer now
    // For answers that need more state across asks.
    std::shared_ptr<void> state;
};

struct Answer {
    unsigned status = 200;
    // In order, without Content-Length and Date (the front's); Access-Control-Allow-Origin
    // is on every answer.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: `body`, or when `fd` >= 0 bytes [offset, offset + length) of that file.
    std::string body;
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    // Not ready: ask again at `recheck_ms` (steady clock, see now_ms()) with the same Hold.
    bool held = false;
    int64_t recheck_ms = 0;

    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    Answer(Answer&& other) noexcept { *this = std::move(other); }
    Answer& operator=(Answer&& other) noexcept;
    ~Answer();
    uint64_t body_size() const { return fd >= 0 ? length : body.size(); }
    // The first value of a header of the answer (exact name), or null.
    const char* header(const char* name) const;
};

class Responder {
public:
    explicit Responder(const Options& options);  // options.root already absolute
    ~Responder();

    // The answer to `request`. Thread-safe.
    Answer answer(const Request& request, Hold& hold);

    const std::string& url_name() const { return url_name_; }

private:
    Answer answer_file(const Request& request, bool head, struct FileAnswer& file, Hold& hold);
    Answer web_file(const Request& request, bool head, const std::string& name, Hold& hold);

    Options options_;
    std::string url_name_;
    std::unique_ptr<NamedFiles> named_;
};

// Milliseconds of the steady clock.
int64_t now_ms();

}  // namespace velomar::serve
