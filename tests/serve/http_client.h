// Raw-socket HTTP for the server tests: requests are written byte for byte, so that
// malformed and hostile ones can be sent, and the reply is read until the server closes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velomar::serve::test {

struct Reply {
    int status = 0;  // 0: the connection closed or timed out before a status line
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const;
};

// A connected TCP socket to 127.0.0.1:port, optionally from another loopback source
// address; reads time out after `timeout_ms`. Returns -1 on failure.
int connect_local(uint16_t port, const char* source = nullptr, int timeout_ms = 5000);
bool send_all(int fd, const std::string& data);
// Reads until end of stream or timeout, then parses; `head` means no body follows.
Reply read_reply(int fd, bool head = false);

// One request on its own connection ("Connection: close" is added).
Reply request(uint16_t port, const std::string& method, const std::string& target,
              const std::string& extra_headers = "");
// Bytes exactly as given.
Reply raw_request(uint16_t port, const std::string& bytes, bool head = false);

}  // namespace velomar::serve::test
