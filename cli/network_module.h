// The built-in server, the publisher and the terminal's QR code live in a module of
// their own (velomar-cli-network.so in the program's library folder), loaded when an
// option asks for one of them. The libraries they need (HTTP, TLS, HTTP/2, transfers,
// QR codes, and theirs) would otherwise be loaded and bound at every start, a good part
// of what a short copy job costs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http_server.h" // velomar::serve::Options only: plain data
#include "publisher.h"   // velomar::publish::PublisherSettings only: plain data

namespace network {

class Server {
public:
    virtual ~Server() = default;
    virtual bool start(std::string* error) = 0;
    virtual void stop() = 0;
    virtual uint16_t port() const = 0;
    virtual void files_changed() = 0;
    virtual std::string folder_path() const = 0;
};

class Publisher : public StoreListener {
public:
    virtual bool finish() = 0;
    virtual int files_sent() const = 0;
    virtual int files_deleted() const = 0;
};

// What the module gives, as velomar::serve and velomar::publish give it.
class Module {
public:
    virtual std::unique_ptr<Server> server(const velomar::serve::Options& options) = 0;
    virtual std::string default_listen_address(const std::string& playlist_host) = 0;
    // The playlist of `folder` to give a player, `preferred` when it is there.
    virtual std::string entry_playlist(const std::string& folder, const std::string& preferred) = 0;
    virtual std::string terminal_qr(const std::string& text) = 0;
    virtual std::unique_ptr<Publisher> publisher(velomar::publish::PublisherSettings settings) = 0;
    // The problem with an origin URL ("" when none), and the URL as it may be shown.
    virtual std::string check_origin_url(const std::string& url) = 0;
    virtual std::string shown_origin_url(const std::string& url) = 0;

protected:
    ~Module() = default;
};

// The module's entry: Module* velomar_cli_network(int version), nullptr when the module
// was built for another version of this interface.
inline constexpr const char* kEntryName = "velomar_cli_network";
inline constexpr int kInterfaceVersion = 1;

// The module, loaded on the first call. When it cannot be loaded, the program says why
// and ends with status 1.
Module& module();

} // namespace network
