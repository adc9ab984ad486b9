// Serves a folder with HttpServer until SIGINT or SIGTERM: a server process for the
// benchmark and for tests that need one outside their own process.
//   serve_folder [--listen ADDR] [--port N] [--deadline SECONDS] [--tls-cert FILE --tls-key FILE] DIR
// Prints "listening on port N" on standard output once bound.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_server.h"

int main(int argc, char** argv)
{
    velomar::serve::Options options;
    options.listen_address = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc)
            options.listen_address = argv[++i];
        else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            options.port = uint16_t(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--deadline") == 0 && i + 1 < argc)
            options.request_deadline_seconds = unsigned(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--tls-cert") == 0 && i + 1 < argc)
            options.tls_certificate_file = argv[++i];
        else if (std::strcmp(argv[i], "--tls-key") == 0 && i + 1 < argc)
            options.tls_key_file = argv[++i];
        else if (options.root.empty() && argv[i][0] != '-')
            options.root = argv[i];
        else {
            std::fprintf(stderr, "usage: serve_folder [--listen ADDR] [--port N] [--deadline SECONDS] [--tls-cert FILE --tls-key FILE] DIR\n");
            return 2;
        }
    }
    if (options.root.empty()) {
        std::fprintf(stderr, "usage: serve_folder [--listen ADDR] [--port N] [--deadline SECONDS] [--tls-cert FILE --tls-key FILE] DIR\n");
        return 2;
    }

    // Blocked before the server's threads exist, so that only sigwait() sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    velomar::serve::HttpServer server(options);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "serve_folder: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on port %u\n", unsigned(server.port()));
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    return 0;
}
