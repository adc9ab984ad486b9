// velomar-cli's network module: the server, the publisher and the QR code behind the
// interface of network_module.h. Only velomar_cli_network is exported.
#include "network_module.h"

#include "http_server.h"
#include "origin.h"
#include "publisher.h"
#include "terminal_qr.h"
#include "web_page.h"

namespace {

// Each call is passed straight to the one velomar::serve::HttpServer this object owns, so the rest
// of the program sees only the abstract network::Server and none of the server's own types. The
// server is built from the options when the object is made; start and stop are left to the caller.
class ServerImpl final : public network::Server {
public:
    explicit ServerImpl(const velomar::serve::Options& options) : server_(options) {}
    bool start(std::string* error) override { return server_.start(error); }
    void stop() override { server_.stop(); }
    uint16_t port() const override { return server_.port(); }
    void files_changed() override { server_.files_changed(); }
    std::string folder_path() const override { return server_.folder_path(); }

private:
    velomar::serve::HttpServer server_;
};

// Forwards each network::Publisher call, including the StoreListener calls stored and removed, to
// the velomar::publish::Publisher it owns. The settings are moved in, so the caller's copy is left
// in a moved-from state.
class PublisherImpl final : public network::Publisher {
public:
    explicit PublisherImpl(velomar::publish::PublisherSettings settings) : publisher_(std::move(settings)) {}
    void stored(const std::string& name) override { publisher_.stored(name); }
    void removed(const std::string& name) override { publisher_.removed(name); }
    bool finish() override { return publisher_.finish(); }
    int files_sent() const override { return publisher_.files_sent(); }
    int files_deleted() const override { return publisher_.files_deleted(); }

private:
    velomar::publish::Publisher publisher_;
};

// Holds no state: each method either builds a wrapper or passes its arguments to a velomar::serve
// or velomar::publish function. One instance can therefore serve every caller for the life of the
// program.
class ModuleImpl final : public network::Module {
public:
    std::unique_ptr<network::Server> server(const velomar::serve::Options& options) override
    {
        return std::make_unique<ServerImpl>(options);
    }
    std::string default_listen_address(const std::string& playlist_host) override
    {
        return velomar::serve::default_listen_address(playlist_host);
    }
    std::string entry_playlist(const std::string& folder, const std::string& preferred) override
    {
        // The folder is listed first (playlists_in), and entry_playlist then chooses from that
        // list, giving `preferred` precedence when it is among them.
        return velomar::serve::entry_playlist(velomar::serve::playlists_in(folder), preferred);
    }
    std::string terminal_qr(const std::string& text) override { return velomar::serve::terminal_qr(text); }
    std::unique_ptr<network::Publisher> publisher(velomar::publish::PublisherSettings settings) override
    {
        return std::make_unique<PublisherImpl>(std::move(settings));
    }
    std::string check_origin_url(const std::string& url) override
    {
        return velomar::publish::Origin::check_url(url);
    }
    std::string shown_origin_url(const std::string& url) override { return velomar::publish::Origin::shown(url); }
};

} // namespace

// extern "C" keeps this name unmangled, so dlsym can find it by the string kEntryName. It is the
// one symbol given default visibility here.
extern "C" __attribute__((visibility("default"))) network::Module* velomar_cli_network(int version)
{
    // A function-local static: it is built on the first call, and every later call returns the
    // same address. Module's destructor is protected, so no caller can delete it through the
    // pointer.
    static ModuleImpl module;
    // Any other version gets nullptr. The loader takes that as "not the network module of this
    // velomar-cli" and exits.
    return version == network::kInterfaceVersion ? &module : nullptr;
}
