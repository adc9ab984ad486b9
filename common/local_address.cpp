#include "local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool is_loopback(const in_addr& addr)
{
    return (ntohl(addr.s_addr) >> 24) == 127;
}

std::string dotted(const in_addr& addr)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

std::string from_host_name()
{
    char name[256] = {};
    // One byte is held back so that a truncated name still ends in a zero byte.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0)
        return {};
    std::string found;
    for (addrinfo* ai = list; ai && found.empty(); ai = ai->ai_next) {
        const in_addr& addr = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
        if (!is_loopback(addr))
            found = dotted(addr);
    }
    freeaddrinfo(list);
    return found;
}

std::string from_interfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string found;
    for (ifaddrs* ifa = list; ifa && found.empty(); ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        // Both the interface flag and the address itself are checked for loopback.
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        const in_addr& addr = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
        if (!is_loopback(addr))
            found = dotted(addr);
    }
    freeifaddrs(list);
    return found;
}

} // namespace

std::string local_ipv4_address()
{
    std::string address = from_host_name();
    return address.empty() ? from_interfaces() : address;
}
