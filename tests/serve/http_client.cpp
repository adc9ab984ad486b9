#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace velomar::serve::test {

// read_reply stores header names lowercased, so lookups must use lowercase names. A missing header
// gives the same empty string as an empty one.
std::string Reply::header(const std::string& name) const
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

int connect_local(uint16_t port, const char* source, int timeout_ms)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // For example, 2500 ms becomes 2 s and 500000 µs. With these timeouts a stalled server ends
    // the read loop instead of blocking it forever.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A bind failure returns -1, the same as a socket or connect failure.
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. A partial send
        // resumes from where it stopped.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

Reply read_reply(int fd, bool head)
{
    std::string data;
    char buffer[65536];
    // The reply is only parsed once the stream has ended, which is why requests ask for
    // Connection: close.
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, size_t(n));
    }
    Reply reply;
    const size_t end = data.find("\r\n\r\n");
    // Input without "HTTP/" at its start or without the blank line gives a default Reply.
    if (data.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return reply;
    const size_t space = data.find(' ');
    // For example, "HTTP/1.1 404 Not Found" gives 404.
    reply.status = std::atoi(data.c_str() + space + 1);
    size_t line = data.find("\r\n") + 2;
    while (line < end) {
        const size_t next = data.find("\r\n", line);
        const std::string text = data.substr(line, next - line);
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            std::string name = text.substr(0, colon);
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            // Only leading spaces are skipped, so "X:  a " gives "a ". A repeated header keeps its
            // last value.
            const size_t value = text.find_first_not_of(' ', colon + 1);
            reply.headers[name] = value == std::string::npos ? "" : text.substr(value);
        }
        line = next + 2;
    }
    if (!head)
        reply.body = data.substr(end + 4);
    else if (data.size() > end + 4)
        reply.body = data.substr(end + 4);  // a body after HEAD is a fault the test sees
    return reply;
}

Reply raw_request(uint16_t port, const std::string& bytes, bool head)
{
    const int fd = connect_local(port);
    if (fd < 0)
        return {};
    Reply reply;
    if (send_all(fd, bytes))
        reply = read_reply(fd, head);
    close(fd);
    return reply;
}

Reply request(uint16_t port, const std::string& method, const std::string& target, const std::string& extra_headers)
{
    // Each line of extra_headers must end in CRLF itself, because the final CRLF closes the header
    // block.
    return raw_request(port,
                       method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                           extra_headers + "\r\n",
                       method == "HEAD");
}

}  // namespace velomar::serve::test
