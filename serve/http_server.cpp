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

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "answer.h"
#include "connections.h"
#include "http_rules.h"
#include "named_files.h"
#include "static_files.h"
#include "tls_front.h"
#include "web_page.h"

namespace velomar::serve {

namespace {

// Inactivity while answering, not total time: a long segment to a slow device keeps
// its connection. Also what a kept-alive connection may idle before its next request.
constexpr unsigned kConnectionTimeoutSeconds = 20;
// Per connection, and so also the largest request header taken (browsers send ~1 KiB).
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kMaxConnections = 4096;
constexpr unsigned kMaxThreads = 4;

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

// Connections and open files share the descriptor limit: each connection may hold its
// socket, the two ends of the pair to libmicrohttpd and a file at once. The soft limit is
// raised to what the connections need.
unsigned connection_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kMaxConnections;
    const rlim_t wanted = 4 * rlim_t(kMaxConnections) + 64;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return kMaxConnections;
    const rlim_t spare = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 4 : 1;
    return unsigned(std::clamp<rlim_t>(spare, 1, kMaxConnections));
}

// A request held back: its connection is suspended until it is asked again.
struct Waiter {
    MHD_Connection* connection = nullptr;
    Hold hold;
    int64_t recheck_ms = 0;
    bool queued = false;  // in the waiting list, so suspended
};

}  // namespace

struct HttpServer::Impl {
    Options options;
    std::mutex mutex;      // start/stop
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
    std::unique_ptr<Responder> responder;
    Connections connections;
    std::unique_ptr<TlsFront> tls;  // with a certificate: every connection comes through it

    // Held-back requests, and the deadline check.
    std::mutex watch_mutex;
    std::condition_variable watch_wake;
    std::vector<Waiter*> waiters;
    bool stopping = false;
    std::thread watcher;

    void watch();
    void resume_all_waiters();
};


namespace {

// Its address marks a request whose head has been seen (after the first call).
int headers_seen;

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

// An answer as the library sends it (its Content-Length and Date; no body for HEAD).
MHD_Result send_answer(MHD_Connection* connection, Answer& answer)
{
    MHD_Response* response = nullptr;
    if (answer.fd >= 0) {
        response = MHD_create_response_from_fd_at_offset64(answer.length, answer.fd, answer.offset);
        if (response)
            answer.fd = -1;  // the library's now
    } else if (answer.body.empty()) {
        response = text_response("");
    } else {
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result result = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return result;
}

const char* header(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

Connection* connection_state(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

// Paths arrive undecoded so that split_request_path() can tell "%2f" from "/".
size_t keep_escaped(void*, MHD_Connection*, char* text)
{
    return std::strlen(text);
}

// Called with the raw request target before the library changes it: notes where its
// text starts and ends, and whether it holds a byte no request target may (a control
// or a space: the library would take "GET /a b HTTP/1.1"). The handler compares the
// end with where the HTTP version begins, so that a NUL inside the target (which would
// cut it short) is seen.
void* note_target_end(void*, const char* uri, MHD_Connection* connection)
{
    if (Connection* c = connection_state(connection)) {
        c->target_start = uri;
        c->target_end = uri + std::strlen(uri);
        c->target_bad = false;
        c->target.assign(uri, c->target_end);
        for (const char* p = uri; p < c->target_end; ++p)
            c->target_bad = c->target_bad || static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f;
    }
    return nullptr;
}

struct Field {
    const char* name;
    size_t name_size;
    const char* value;
    size_t value_size;
};

struct Framing {
    int content_lengths = 0;
    std::string content_length;
    bool differing = false;
    int transfer_encodings = 0;
    bool chunked_only = true;
    int hosts = 0;
    // The fields in the order received; more than fit is itself a fault (the head's
    // memory bounds them far lower).
    Field fields[1024];
    size_t field_count = 0;
    bool too_many = false;
};

MHD_Result count_framing(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                         size_t value_size)
{
    auto* f = static_cast<Framing*>(cls);
    if (f->field_count == std::size(f->fields)) {
        f->too_many = true;
        return MHD_NO;
    }
    f->fields[f->field_count++] = {key, key_size, value ? value : "", value ? value_size : 0};
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        if (f->content_lengths++ && f->content_length != value)
            f->differing = true;
        f->content_length = value;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        ++f->transfer_encodings;
        f->chunked_only = f->chunked_only && strcasecmp(value, "chunked") == 0;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
        ++f->hosts;
    }
    return MHD_YES;
}

bool is_token(const char* text, size_t size)
{
    if (size == 0)
        return false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("!#$%&'*+-.^_`|~", c))
            return false;
    }
    return true;
}

// The head as the library left it in its buffer: each line's CR LF turned into two
// NULs, each field's colon into one, the value after its leading blanks. So a line
// that is sound ends exactly two NULs before the next one starts; a NUL inside a value
// (which cuts the value short), a bare LF, or a folded line (copied elsewhere) does not.
bool head_is_strict(MHD_Connection* connection, const Connection& c, const char* method, const char* version,
                    const Framing& f)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!info || !method || info->header_size < 4)
        return false;
    const char* const end = method + info->header_size;  // past the empty line's CR LF
    // "METHOD SP target SP version": one space each, nothing more.
    if (c.target_start != method + std::strlen(method) + 1 || c.target_bad)
        return false;
    const char* line_end = version + std::strlen(version);
    for (size_t i = 0; i < f.field_count; ++i) {
        const Field& field = f.fields[i];
        if (field.name != line_end + 2 || field.name + field.name_size + 1 > end)
            return false;
        if (!is_token(field.name, field.name_size))
            return false;  // an empty name, a blank before the colon, ...
        for (size_t k = 0; k < field.value_size; ++k) {
            const unsigned char ch = static_cast<unsigned char>(field.value[k]);
            if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
                return false;  // a bare CR among them
        }
        if (field.value < field.name + field.name_size + 1 || field.value + field.value_size > end)
            return false;
        line_end = field.value + field.value_size;
    }
    return line_end + 2 == end - 2 && !line_end[0] && !line_end[1] && !end[-2] && !end[-1];
}

// The framing checks the library leaves to the application: nullopt when sound, else
// the status to answer with (the answer closes the connection).
std::optional<unsigned> framing_fault(MHD_Connection* connection, const char* method, const char* version)
{
    const Connection* c = connection_state(connection);
    if (!version || version[0] == '\0' || !c || c->target_end != version - 1)
        return MHD_HTTP_BAD_REQUEST;
    Framing f;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &count_framing, &f);
    if (f.too_many || !head_is_strict(connection, *c, method, version, f))
        return MHD_HTTP_BAD_REQUEST;
    // HTTP/1.1 names its host once. (The library's own check answers with its status
    // line twice, so it is off and done here.)
    const bool http11 = std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
    if (f.differing || (f.content_lengths && f.transfer_encodings) || f.hosts > 1 || (http11 && f.hosts == 0))
        return MHD_HTTP_BAD_REQUEST;
    if (f.transfer_encodings && (f.transfer_encodings > 1 || !f.chunked_only))
        return MHD_HTTP_NOT_IMPLEMENTED;
    // The library reads chunked framing leniently (a bare LF ends a chunk line) and
    // hands over only the bytes, so what it made of them cannot be checked; nothing
    // served takes a body anyway.
    if (f.transfer_encodings)
        return MHD_HTTP_BAD_REQUEST;
    return std::nullopt;
}

}  // namespace

void HttpServer::Impl::resume_all_waiters()
{
    for (Waiter* w : waiters) {
        w->queued = false;
        w->hold.stopping = stopping;
        MHD_resume_connection(w->connection);
    }
    waiters.clear();
}

// Closes connections whose request is overdue and lets held-back requests be asked
// again when they are due.
void HttpServer::Impl::watch()
{
    std::unique_lock<std::mutex> lock(watch_mutex);
    int64_t next_deadline_check = 0;
    while (!stopping) {
        int64_t wait_ms = 250;
        const int64_t before = now_ms();
        for (const Waiter* w : waiters)
            wait_ms = std::clamp<int64_t>(w->recheck_ms - before, 0, wait_ms);
        watch_wake.wait_for(lock, std::chrono::milliseconds(wait_ms));
        if (stopping)
            break;
        const int64_t now = now_ms();
        for (size_t i = 0; i < waiters.size();) {
            Waiter* w = waiters[i];
            if (now < w->recheck_ms) {
                ++i;
                continue;
            }
            w->queued = false;
            MHD_resume_connection(w->connection);
            waiters[i] = waiters.back();
            waiters.pop_back();
        }
        if (now < next_deadline_check)
            continue;
        next_deadline_check = now + 250;
        connections.check_deadlines(now);
    }
}

namespace {

MHD_Result admit(void* cls, const sockaddr* address, socklen_t)
{
    return static_cast<HttpServer::Impl*>(cls)->connections.admit(address) ? MHD_YES : MHD_NO;
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code)
{
    auto& server = *static_cast<HttpServer::Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new Connection;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = info ? info->connect_fd : -1;
        c->deadline_ms = now_ms() + int64_t(server.options.request_deadline_seconds) * 1000;
        const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        c->group = client && client->client_addr ? address_group(client->client_addr) : std::string();
        *socket_context = c;
        server.connections.add(c);
    } else if (auto* c = static_cast<Connection*>(*socket_context)) {
        server.connections.remove(c);
        delete c;
        *socket_context = nullptr;
    }
}

void on_request_done(void* cls, MHD_Connection* connection, void** request_state, MHD_RequestTerminationCode)
{
    auto& server = *static_cast<HttpServer::Impl*>(cls);
    if (*request_state && *request_state != &headers_seen) {
        // Only a held-back request keeps an object; a finished one is out of the list.
        auto* w = static_cast<Waiter*>(*request_state);
        bool owned = false;
        {
            std::lock_guard<std::mutex> lock(server.watch_mutex);
            owned = !w->queued;
        }
        if (owned)
            delete w;
        *request_state = nullptr;
    }
    // The next request on a kept-alive connection is due within the idle time.
    if (Connection* c = connection_state(connection))
        c->deadline_ms = now_ms() + int64_t(std::max(server.options.request_deadline_seconds,
                                                     kConnectionTimeoutSeconds)) * 1000;
}


MHD_Result handle_request(void* cls, MHD_Connection* connection, const char*, const char* method,
                          const char* version, const char*, size_t* upload_data_size, void** request_state)
{
    auto& server = *static_cast<HttpServer::Impl*>(cls);
    const bool held_back = *request_state && *request_state != &headers_seen;
    Connection* c = connection_state(connection);
    Request request;
    request.method = method;
    request.target = c ? c->target : std::string();
    request.header = [connection](const char* name) { return header(connection, name); };
    if (*request_state != &headers_seen && !held_back) {
        // First call, with the head only. Answering now closes the connection after
        // the answer, which is right for every refusal.
        if (const std::optional<unsigned> fault = framing_fault(connection, method, version)) {
            // What follows on the connection cannot be trusted to be a request.
            MHD_Response* response =
                text_response(*fault == MHD_HTTP_BAD_REQUEST ? "400 Bad Request\n" : "501 Not Implemented\n");
            if (response) {
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
            }
            return send(connection, *fault, response);
        }
        *request_state = &headers_seen;
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_OPTIONS) != 0) {
            Hold hold;
            Answer answer = server.responder->answer(request, hold);
            return send_answer(connection, answer);
        }
        // The answer waits for the end of the request; a body sent with GET is dropped.
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (c)
        c->deadline_ms = 0;  // the request is in whole

    auto* w = held_back ? static_cast<Waiter*>(*request_state) : nullptr;
    Hold fresh;
    Answer answer = server.responder->answer(request, w ? w->hold : fresh);
    if (!answer.held)
        return send_answer(connection, answer);
    if (!w) {
        w = new Waiter;
        w->connection = connection;
        w->hold = fresh;
        *request_state = w;
    }
    w->recheck_ms = answer.recheck_ms;
    std::unique_lock<std::mutex> lock(server.watch_mutex);
    if (server.stopping) {
        // Stopping: a final answer now.
        lock.unlock();
        w->hold.stopping = true;
        Answer final_answer = server.responder->answer(request, w->hold);
        return send_answer(connection, final_answer);
    }
    MHD_suspend_connection(connection);
    w->queued = true;
    server.waiters.push_back(w);
    server.watch_wake.notify_one();
    return MHD_YES;
}

}  // namespace

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    // Opened per request: a relative root must not depend on a later working directory.
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::absolute(impl_->options.root, ec);
    if (!ec && !impl_->options.root.empty())
        impl_->options.root = root.lexically_normal().string();
    impl_->responder = std::make_unique<Responder>(impl_->options);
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
    const std::string& url_name = impl_->responder->url_name();
    if (url_name.empty() || url_name == "." || url_name == "..")
        return fail("cannot serve '" + opt.root + "': the folder served needs a name of its own");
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

    Impl* server = impl_.get();
    impl_->tls.reset();
    {
        // Every connection comes through the front, which sees each request head before
        // libmicrohttpd (see head_screen.h); with a certificate it is also HTTPS and HTTP/2.
        TlsSettings tls;
        tls.plain = opt.tls_certificate_file.empty() && opt.tls_key_file.empty();
        tls.certificate_file = opt.tls_certificate_file;
        tls.key_file = opt.tls_key_file;
        tls.request_deadline_seconds = opt.request_deadline_seconds;
        tls.idle_seconds = kConnectionTimeoutSeconds;
        // HTTP/1.1 over TLS is this same daemon's, on one end of a socket pair, counted
        // for the client's address.
        tls.hand_over = [server](int fd, const sockaddr* address, socklen_t length) {
            return MHD_add_connection(server->daemon, fd, address, length) == MHD_YES;
        };
        const bool plain = tls.plain;
        impl_->tls = std::make_unique<TlsFront>(std::move(tls), *impl_->responder, impl_->connections);
        std::string why;
        if (!plain && !impl_->tls->load(&why)) {
            impl_->tls.reset();
            return fail(why);
        }
    }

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
    const unsigned limit = connection_limit();
    // Below the library's limit, which it splits among its threads: connections spread
    // unevenly over them, and an evicted one is gone only a moment later.
    impl_->connections.set_cap(std::max(1u, limit - limit / 4));
    impl_->stopping = false;
    // With TLS the front listens and hands HTTP/1.1 connections over.
    MHD_OptionItem listen_socket[] = {{MHD_OPTION_LISTEN_SOCKET, fd, nullptr}, {MHD_OPTION_END, 0, nullptr}};
    if (impl_->tls)
        listen_socket[0] = {MHD_OPTION_END, 0, nullptr};
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
            (impl_->tls ? MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC : 0),
        0, &admit, server, &handle_request, server, MHD_OPTION_ARRAY, listen_socket, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escaped, nullptr, MHD_OPTION_URI_LOG_CALLBACK,
        &note_target_end, nullptr, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, server,
        MHD_OPTION_NOTIFY_COMPLETED, &on_request_done, server, MHD_OPTION_STRICT_FOR_CLIENT, 0, MHD_OPTION_END);
    if (!daemon) {
        const int saved = errno;
        if (fcntl(fd, F_GETFD) != -1)  // left open by the library on some failures
            close(fd);
        return fail("cannot serve on " + where + ": the HTTP server did not start (" + std::strerror(saved) + ")");
    }
    impl_->daemon = daemon;
    impl_->port = port;
    if (impl_->tls) {
        std::string why;
        if (!impl_->tls->start(fd, threads, &why)) {
            MHD_stop_daemon(daemon);
            impl_->daemon = nullptr;
            impl_->tls.reset();
            return fail(why);
        }
    }
    impl_->watcher = std::thread([server] { server->watch(); });
    return true;
}

void HttpServer::stop()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->daemon)
        return;
    {
        // The library must not be stopped with a request held back.
        std::lock_guard<std::mutex> watch_lock(impl_->watch_mutex);
        impl_->stopping = true;
        impl_->resume_all_waiters();
        impl_->watch_wake.notify_one();
    }
    impl_->watcher.join();
    if (impl_->tls)
        impl_->tls->stop();  // closes the listening socket
    MHD_stop_daemon(impl_->daemon);  // also closes the listening socket when it has it
    impl_->daemon = nullptr;
}

void HttpServer::files_changed()
{
    // Held requests are asked again at once, on either front.
    if (impl_->tls)
        impl_->tls->recheck_held();
    std::lock_guard<std::mutex> lock(impl_->watch_mutex);
    if (impl_->waiters.empty())
        return;
    for (Waiter* w : impl_->waiters)
        w->recheck_ms = 0;
    impl_->watch_wake.notify_one();
}

std::string HttpServer::folder_path() const
{
    return "/" + url_encode(impl_->responder->url_name()) + "/";
}

uint16_t HttpServer::port() const
{
    return impl_->port;
}

std::string address_group(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        return "4" + std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        const char* bytes = reinterpret_cast<const char*>(&a->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            return "4" + std::string(bytes + 12, 4);
        return "6" + std::string(bytes, 8);  // one site's /64: its hosts pick addresses at will
    }
    return "?";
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