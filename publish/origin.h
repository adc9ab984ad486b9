// An HTTP origin that takes PUT and DELETE (WebDAV methods), over one reused libcurl
// handle: one persistent connection, HTTP/2 where a TLS origin offers it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velomar::publish {

struct OriginSettings {
    std::string url;                  // http:// or https://, files go below it
    std::vector<std::string> headers; // "NAME: VALUE", sent with every request, never shown
    long timeout_seconds = 10;        // to connect, and longest stall of a transfer
    // Credentials for the URL's host when the URL has none: from this netrc file, or
    // when empty from $NETRC, else ~/.netrc; a missing file is no error.
    bool netrc = true;
    std::string netrc_file;
};

struct OriginResult {
    bool ok = false;
    bool retry = false; // a connection failure, a timeout or a 5xx: worth another try
    std::string what;   // "HTTP 403", or libcurl's text for the failure
};

class Origin {
public:
    // The URL's own problem ("" when fine): scheme, host, query. Never echoes the URL.
    static std::string check_url(const std::string& url);
    // The URL without user name and password.
    static std::string shown(const std::string& url);

    explicit Origin(OriginSettings settings);
    ~Origin();
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    // `name` is a path relative to the URL; each of its parts is percent-encoded.
    // `no_store`: with "Cache-Control: no-store", for what no cache may keep (keys).
    OriginResult put_file(const std::string& name, int fd, off_t size, bool no_store = false);
    OriginResult put_text(const std::string& name, const std::string& text);
    OriginResult remove(const std::string& name);
    // The file's URL without credentials, for messages.
    std::string shown_url(const std::string& name) const;

private:
    struct Body;
    OriginResult perform(const std::string& name, Body* body, bool no_store = false);
    std::string url_of(const std::string& name) const;

    OriginSettings settings_;
    std::string base_;       // ends with '/'
    std::string shown_base_; // the same, without credentials
    void* curl_ = nullptr;
    void* header_list_ = nullptr;
    void* no_store_header_list_ = nullptr;
};

} // namespace velomar::publish
