/*
 * Uploads files to an HTTP origin and deletes them, through one libcurl easy handle that lives as
 * long as the Origin. The constructor sets the options that every request shares and builds two
 * header lists. put_file(), put_text() and remove() each prepare a Body, or none, and call
 * perform(). perform() points the handle at the file's URL, sets the method, the headers and a
 * Stall watcher for this request, runs it, and sorts the result into success, worth retrying, or
 * final. Because there is one easy handle, requests on an Origin run one at a time.
 */
#include "origin.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velomar::publish {

namespace {

// Owns a libcurl parsed-URL handle and frees it on scope exit; set() is false when the handle
// could not be made or the text does not parse.
struct Url {
    CURLU* handle = curl_url();
    ~Url() { curl_url_cleanup(handle); }
    bool set(const std::string& url)
    {
        return handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    }
    std::string get(CURLUPart part) const
    {
        char* text = nullptr;
        // A part that is absent, such as a missing query, comes back as an empty string.
        if (curl_url_get(handle, part, &text, 0) != CURLUE_OK)
            return {};
        std::string result = text;
        curl_free(text);
        return result;
    }
};

void global_init()
{
    static std::once_flag once;
    // libcurl's global set-up must run before any handle is made, and call_once makes it run once
    // even when several threads get here.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discard(char*, size_t size, size_t count, void*)
{
    // The response body is not needed, and claiming every byte as taken lets the transfer go on.
    return size * count;
}

// Failures that another try cannot mend: the set-up or the local file is at fault.
bool permanent(CURLcode code)
{
    // Codes not listed here, such as a refused connection, count as passing and are retried.
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_LOGIN_DENIED:
    case CURLE_FILESIZE_EXCEEDED:
        return true;
    default:
        return false;
    }
}

// A request that moves no byte either way for the timeout ends. libcurl's own low-speed
// check averages over several seconds, so a stall right after a body went out would last
// seconds longer than asked; this is told of progress at least once a second.
struct Stall {
    using Clock = std::chrono::steady_clock;
    Clock::duration limit;
    Clock::time_point last = Clock::now();
    curl_off_t up = 0, down = 0;
    bool stalled = false;

    // libcurl calls this with the byte totals so far, and a nonzero return aborts the transfer.
    // Any change to either total restarts the clock. With a 10 s limit and no change, the first
    // call at least 10 s after the last change ends the request. The clock starts when the Stall
    // is built, so waiting for the first byte counts as well.
    static int progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
    {
        Stall& s = *static_cast<Stall*>(user);
        const auto now = Clock::now();
        if (up != s.up || down != s.down) {
            s.up = up;
            s.down = down;
            s.last = now;
            return 0;
        }
        // stalled tells perform() that this watcher caused the abort, not some other callback.
        s.stalled = now - s.last >= s.limit;
        return s.stalled ? 1 : 0;
    }
};

} // namespace

// What a PUT sends: a file read at its own offsets, or text in memory.
struct Origin::Body {
    int fd = -1;
    const std::string* text = nullptr;
    off_t size = 0;
    off_t at = 0;

    static size_t read(char* buffer, size_t size, size_t count, void* user)
    {
        Body& b = *static_cast<Body*>(user);
        // This is what is left of the body, capped at the buffer size: with 1 MiB left and a 512
        // KiB buffer, 512 KiB is read.
        const size_t want = std::min<off_t>(off_t(size * count), b.size - b.at);
        // Returning zero tells libcurl the body is complete.
        if (want == 0)
            return 0;
        if (b.text) {
            std::memcpy(buffer, b.text->data() + b.at, want);
            b.at += off_t(want);
            return want;
        }
        ssize_t got;
        // pread reads at b.at without moving the descriptor's own offset, and a read cut short by
        // a signal is tried again.
        do
            got = ::pread(b.fd, buffer, want, b.at);
        while (got < 0 && errno == EINTR);
        // A file that shrank under us would make the request lie about its length.
        if (got <= 0)
            return CURL_READFUNC_ABORT;
        // A short read is fine, because libcurl asks again for the rest.
        b.at += got;
        return size_t(got);
    }
    static int seek(void* user, curl_off_t offset, int origin)
    {
        Body& b = *static_cast<Body*>(user);
        // Only absolute positions inside the body are accepted; libcurl seeks here to rewind a
        // body it has to send again.
        if (origin != SEEK_SET || offset < 0 || offset > b.size)
            return CURL_SEEKFUNC_CANTSEEK;
        b.at = offset;
        return CURL_SEEKFUNC_OK;
    }
};

std::string Origin::check_url(const std::string& url)
{
    global_init();
    Url u;
    if (!u.set(url))
        return "is not a valid URL";
    const std::string scheme = u.get(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        return "must start with http:// or https://";
    if (u.get(CURLUPART_HOST).empty())
        return "has no host";
    if (!u.get(CURLUPART_QUERY).empty() || !u.get(CURLUPART_FRAGMENT).empty())
        return "must not have a query or a fragment: file names are added to its path";
    return {};
}

std::string Origin::shown(const std::string& url)
{
    global_init();
    Url u;
    if (!u.set(url))
        return "(invalid URL)";
    // Clearing the user, password and login options leaves a URL fit to print in messages.
    curl_url_set(u.handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.handle, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.handle, CURLUPART_OPTIONS, nullptr, 0);
    return u.get(CURLUPART_URL);
}

Origin::Origin(OriginSettings settings) : settings_(std::move(settings))
{
    global_init();
    base_ = settings_.url;
    // base_ always ends with '/', so the relative path from url_of() can be appended directly.
    if (base_.empty() || base_.back() != '/')
        base_ += '/';
    shown_base_ = shown(base_);
    // Two lists are built up front, each starting with the configured headers: a plain one, and
    // one that adds "Cache-Control: no-store"; perform() picks one per request.
    for (const std::string& h : settings_.headers)
        header_list_ = curl_slist_append(static_cast<curl_slist*>(header_list_), h.c_str());
    // curl would wait for "100 Continue" before a large body; the origin takes it anyway.
    header_list_ = curl_slist_append(static_cast<curl_slist*>(header_list_), "Expect:");
    for (const std::string& h : settings_.headers)
        no_store_header_list_ = curl_slist_append(static_cast<curl_slist*>(no_store_header_list_), h.c_str());
    for (const char* h : {"Expect:", "Cache-Control: no-store"})
        no_store_header_list_ = curl_slist_append(static_cast<curl_slist*>(no_store_header_list_), h);

    CURL* c = curl_easy_init();
    curl_ = c;
    // Without a handle the Origin still exists, and every perform() then reports that libcurl
    // could not start.
    if (!c)
        return;
    // NOSIGNAL stops libcurl from using signals for its timeouts, which multithreaded programs
    // need.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/2 is tried only over TLS, so plain http stays on HTTP/1.1.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings_.timeout_seconds);
    // A stall, not a slow but moving transfer of a large file, ends a request (see Stall).
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Stall::progress);
    if (settings_.netrc) {
        // Credentials in the URL come first; libcurl looks in the home folder itself.
        curl_easy_setopt(c, CURLOPT_NETRC, long(CURL_NETRC_OPTIONAL));
        // The file used is settings_.netrc_file, else $NETRC; with neither, libcurl falls back to
        // its default.
        const char* from_environment = std::getenv("NETRC");
        const std::string file =
            !settings_.netrc_file.empty() ? settings_.netrc_file : from_environment ? from_environment : "";
        if (!file.empty())
            curl_easy_setopt(c, CURLOPT_NETRC_FILE, file.c_str());
    }
    // Body::read is asked for up to 512 KiB per call.
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // The plain list is only a default here, because perform() sets the list again for each
    // request.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, Body::read);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, Body::seek);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "velomar-cli");
}

Origin::~Origin()
{
    // The handle is cleaned up first, since it still points at both header lists.
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_slist_free_all(static_cast<curl_slist*>(header_list_));
    curl_slist_free_all(static_cast<curl_slist*>(no_store_header_list_));
}

std::string Origin::url_of(const std::string& name) const
{
    // Each part between slashes is escaped on its own, so the slashes stay path separators:
    // "v1/seg 1.ts" becomes "v1/seg%201.ts", and "a//b" keeps its double slash.
    std::string path;
    size_t from = 0;
    for (;;) {
        const size_t slash = name.find('/', from);
        const std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        char* escaped = curl_easy_escape(static_cast<CURL*>(curl_), part.c_str(), int(part.size()));
        // If escaping fails, the part is left out.
        path += escaped ? escaped : "";
        curl_free(escaped);
        if (slash == std::string::npos)
            break;
        path += '/';
        from = slash + 1;
    }
    return path;
}

std::string Origin::shown_url(const std::string& name) const
{
    return shown_base_ + url_of(name);
}

OriginResult Origin::put_file(const std::string& name, int fd, off_t size, bool no_store)
{
    // The Body lives in this stack frame, and perform() finishes the whole request before
    // returning, so libcurl never reads the Body after the frame ends.
    Body body;
    body.fd = fd;
    body.size = size;
    return perform(name, &body, no_store);
}

OriginResult Origin::put_text(const std::string& name, const std::string& text)
{
    Body body;
    // The text is read in place rather than copied, so it must stay unchanged during the call.
    body.text = &text;
    body.size = off_t(text.size());
    return perform(name, &body);
}

OriginResult Origin::remove(const std::string& name)
{
    // With no body, perform() sends a DELETE.
    return perform(name, nullptr);
}

OriginResult Origin::perform(const std::string& name, Body* body, bool no_store)
{
    CURL* c = static_cast<CURL*>(curl_);
    if (!c)
        return {false, false, "libcurl could not start"};
    const std::string url = base_ + url_of(name);
    // The handle is reused, so every option that differs between requests is set again here.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, no_store ? no_store_header_list_ : header_list_);
    Stall stall{std::chrono::seconds(settings_.timeout_seconds)};
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stall);
    if (body) {
        // This clears a DELETE method left over from an earlier request; with UPLOAD on, an HTTP
        // request is sent as a PUT.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READDATA, body);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, body);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(body->size));
    } else {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    const CURLcode code = curl_easy_perform(c);
    // A stall is always treated as worth another try.
    if (code == CURLE_ABORTED_BY_CALLBACK && stall.stalled)
        return {false, true, "Timeout: nothing moved for " + std::to_string(settings_.timeout_seconds) + " s"};
    // Other libcurl failures are retried unless permanent() lists them.
    if (code != CURLE_OK)
        return {false, !permanent(code), curl_easy_strerror(code)};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A file already gone is what a DELETE wants.
    if ((status >= 200 && status < 300) || (!body && status == 404))
        return {true, false, "HTTP " + std::to_string(status)};
    // Any other status fails, and only a 5xx is retried: 503 is retried, while 403 or a redirect
    // is not.
    return {false, status >= 500, "HTTP " + std::to_string(status)};
}

} // namespace velomar::publish
