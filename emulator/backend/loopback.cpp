/*
 * Opens a listening socket for a single client and hands the connected socket to the caller.
 */
#include "backend/loopback.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ruze {

int accept_on_loopback(long port, const char* who, std::string& error) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets bind succeed while connections from an earlier run on this port still linger in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(s, 1) < 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        if (s >= 0) close(s);
        return -1;
    }
    fprintf(stderr, "ruze: waiting for %s on 127.0.0.1:%ld\n", who, port);
    int c = accept(s, nullptr, nullptr);
    // One client is enough, so the listener goes; an accepted socket stays open and is the
    // caller's to close.
    close(s);
    if (c < 0) error = std::string("accept failed: ") + strerror(errno);
    return c;
}

} // namespace ruze
