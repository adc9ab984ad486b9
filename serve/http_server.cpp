#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "static_files.h"

namespace velomar::serve {

namespace {

// Inactivity, not total time: a long segment to a slow device keeps its connection.
constexpr unsigned kConnectionTimeoutSeconds = 20;
// Per connection, and so also the largest request header taken (browsers send ~1 KiB).
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kMaxConnections = 1024;
// Enough for a benchmark from one address; a single client cannot take all connections.
constexpr unsigned kMaxConnectionsPerAddress = 256;
constexpr unsigned kMaxThreads = 4;

constexpr char kAllowed[] = "GET, HEAD";

std::string strip_brackets(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Numeric text of an address, IPv6 scope included.
std::string numeric_host(const sockaddr* sa, socklen_t len)
{
    char text[NI_MAXHOST] = {};
    if (getnameinfo(sa, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return text;
}

std::string endpoint_text(const sockaddr* sa, socklen_t len, uint16_t port)
{
    const std::string host = numeric_host(sa, len);
    return (sa->sa_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool system_has_ipv6()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList()
    {
        if (list)
            freeaddrinfo(list);
    }
};

// `numeric_only` keeps a name from being looked up.
int resolve(const std::string& host, bool numeric_only, AddressList* out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | (numeric_only ? AI_NUMERICHOST : 0);
    return getaddrinfo(host.c_str(), nullptr, &hints, &out->list);
}

bool is_own_address(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET) {
        const in_addr& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)  // the whole block is bound to lo
            return true;
    } else if (sa->sa_family == AF_INET6) {
        if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr))
            return true;
    } else {
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != sa->sa_family || !(ifa->ifa_flags & IFF_UP))
            continue;
        if (sa->sa_family == AF_INET) {
            found = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr ==
                    reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
        } else {
            const auto* own = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            const auto* wanted = reinterpret_cast<const sockaddr_in6*>(sa);
            found = std::memcmp(&own->sin6_addr, &wanted->sin6_addr, sizeof own->sin6_addr) == 0 &&
                    (wanted->sin6_scope_id == 0 || wanted->sin6_scope_id == own->sin6_scope_id);
        }
    }
    freeifaddrs(list);
    return found;
}

std::string all_interfaces()
{
    return system_has_ipv6() ? "::" : "0.0.0.0";
}

// Connections and open files share the descriptor limit: each connection may hold a
// socket and a file at once.
unsigned connection_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxConnections;
    const rlim_t spare = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 2 : 1;
    return unsigned(std::clamp<rlim_t>(spare, 1, kMaxConnections));
}

MHD_Response* text_response(const char* text)
{
    return MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
}

MHD_Result send(MHD_Connection* connection, unsigned status, MHD_Response* response)
{
    if (!response)
        return MHD_NO;  // out of memory: MHD closes the connection
    MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result send_text(MHD_Connection* connection, unsigned status, const char* text)
{
    MHD_Response* response = text_response(text);
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    return send(connection, status, response);
}

// Paths arrive undecoded so that split_request_path() can tell "%2f" from "/".
size_t keep_escaped(void*, MHD_Connection*, char* text)
{
    return std::strlen(text);
}

int headers_seen;  // its address marks a request whose first call has passed

MHD_Result handle_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char*, const char*, size_t* upload_data_size, void** request_state)
{
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
        // Answered before any body is read; the library then closes the connection.
        MHD_Response* response = text_response("405 Method Not Allowed\n");
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kAllowed);
        return send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
    }
    // Answering on the first call, with the headers only, would close the connection;
    // the answer waits for the end of the request, and a body sent with GET is dropped.
    if (*request_state != &headers_seen) {
        *request_state = &headers_seen;
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }

    const auto components = split_request_path(url);
    if (!components)
        return send_text(connection, MHD_HTTP_BAD_REQUEST, "400 Bad Request\n");

    // A trailing '/' names a directory, and directories are not listed.
    if (components->empty() || url[std::strlen(url) - 1] == '/')
        return send_text(connection, MHD_HTTP_NOT_FOUND, "404 Not Found\n");

    const std::string& root = *static_cast<const std::string*>(cls);
    uint64_t size = 0;
    const int fd = open_below(root, *components, &size);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            return send_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "503 Service Unavailable\n");
        return send_text(connection, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
    }

    // Range is defined for GET only; If-Range names a version this server cannot
    // compare, so such a request gets the whole current file.
    ByteRange range;
    if (!head && !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_RANGE))
        range = parse_byte_range(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE),
                                 size);

    unsigned status = MHD_HTTP_OK;
    MHD_Response* response = nullptr;
    std::string content_range;
    if (range.kind == ByteRange::Unsatisfiable) {
        close(fd);
        status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
        response = text_response("");
        content_range = "bytes */" + std::to_string(size);
    } else if (size == 0) {
        close(fd);
        response = text_response("");
    } else if (range.kind == ByteRange::Part) {
        status = MHD_HTTP_PARTIAL_CONTENT;
        response = MHD_create_response_from_fd_at_offset64(range.last - range.first + 1, fd, range.first);
        content_range = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                        std::to_string(size);
    } else {
        response = MHD_create_response_from_fd64(size, fd);
    }
    if (!response) {
        if (status != MHD_HTTP_RANGE_NOT_SATISFIABLE && size != 0)
            close(fd);
        return MHD_NO;
    }

    if (!content_range.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, content_range.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    if (status != MHD_HTTP_RANGE_NOT_SATISFIABLE) {
        const char* type = content_type_for(components->back());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        // The playlist changes under the same name after every cut.
        if (std::strcmp(type, "application/vnd.apple.mpegurl") == 0)
            MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    }
    return send(connection, status, response);
}

}  // namespace

struct HttpServer::Impl {
    Options options;
    std::mutex mutex;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
};

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    // Opened per request: a relative root must not depend on a later working directory.
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::absolute(impl_->options.root, ec);
    if (!ec && !impl_->options.root.empty())
        impl_->options.root = root.string();
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(std::string* error)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto fail = [&](const std::string& message) {
        if (error)
            *error = message;
        return false;
    };
    if (impl_->daemon)
        return fail("the server is already running");

    const Options& opt = impl_->options;
    std::string host = strip_brackets(opt.listen_address);
    const bool any = host.empty();
    if (any)
        host = all_interfaces();
    AddressList addresses;
    if (const int rc = resolve(host, false, &addresses); rc != 0 || !addresses.list)
        return fail("cannot listen on " + opt.listen_address + ":" + std::to_string(opt.port) + ": " + gai_strerror(rc));
    const addrinfo* ai = addresses.list;
    sockaddr_storage address{};
    std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
    const socklen_t address_len = ai->ai_addrlen;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(opt.port);
    else
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(opt.port);
    const std::string where = endpoint_text(sa, address_len, opt.port);

    const int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("cannot listen on " + where + ": " + std::strerror(errno));
    const int on = 1;
    const int off = 0;
    // Restarting right after a previous run must not wait out its closed connections.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (sa->sa_family == AF_INET6 && any)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (bind(fd, sa, address_len) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int saved = errno;
        close(fd);
        return fail("cannot listen on " + where + ": " + std::strerror(saved));
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    const uint16_t port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &handle_request,
        const_cast<std::string*>(&opt.root), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, connection_limit(), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        kMaxConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escaped,
        nullptr, MHD_OPTION_END);
    if (!daemon) {
        const int saved = errno;
        if (fcntl(fd, F_GETFD) != -1)  // left open by the library on some failures
            close(fd);
        return fail("cannot serve on " + where + ": the HTTP server did not start (" + std::strerror(saved) + ")");
    }
    impl_->daemon = daemon;
    impl_->port = port;
    return true;
}

void HttpServer::stop()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->daemon) {
        MHD_stop_daemon(impl_->daemon);  // also closes the listening socket
        impl_->daemon = nullptr;
    }
}

uint16_t HttpServer::port() const
{
    return impl_->port;
}

std::string default_listen_address(const std::string& playlist_host)
{
    const std::string host = strip_brackets(playlist_host);
    if (host.empty())
        return all_interfaces();
    AddressList numeric;
    if (resolve(host, true, &numeric) == 0 && numeric.list)
        return is_own_address(numeric.list->ai_addr) ? host : all_interfaces();

    AddressList named;
    if (resolve(host, false, &named) != 0 || !named.list)
        return all_interfaces();
    const addrinfo* only = named.list;
    for (const addrinfo* ai = named.list->ai_next; ai; ai = ai->ai_next) {
        const bool same = ai->ai_addrlen == only->ai_addrlen && std::memcmp(ai->ai_addr, only->ai_addr, ai->ai_addrlen) == 0;
        if (!same)
            return all_interfaces();
    }
    return is_own_address(only->ai_addr) ? numeric_host(only->ai_addr, only->ai_addrlen) : all_interfaces();
}

}  // namespace velomar::serve
