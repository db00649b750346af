// tunnel_pump: times one bulk transfer through a relay on loopback. It listens on the sink port,
// connects to the relay's port, writes the bytes from one thread and discards them at the sink,
// and prints the bytes received and the seconds from connecting to the sink's end of stream.
// The relay under test forwards its port to the sink port; with --via equal to --sink there is
// no relay at all.
//
//   tunnel_pump --via PORT --sink PORT [--bytes N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr size_t kBuffer = 256 * 1024;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "tunnel_pump: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in loopback(int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void source(int port, long long bytes, std::atomic<bool> *failed)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        std::perror("tunnel_pump: connect");
        *failed = true;
        return;
    }
    std::vector<char> chunk(kBuffer, 'v');
    long long left = bytes;
    while (left > 0) {
        const ssize_t n
            = send(fd, chunk.data(), size_t(std::min<long long>(left, kBuffer)), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::perror("tunnel_pump: send");
            *failed = true;
            break;
        }
        left -= n;
    }
    // Half-close, then wait for the relay to close its side: it has then delivered everything.
    shutdown(fd, SHUT_WR);
    while (read(fd, chunk.data(), chunk.size()) > 0) { }
    close(fd);
}
} // namespace

int main(int argc, char **argv)
{
    int via = 0, sink = 0;
    long long bytes = 1LL << 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--via")
            via = std::atoi(argv[i + 1]);
        else if (key == "--sink")
            sink = std::atoi(argv[i + 1]);
        else if (key == "--bytes")
            bytes = std::atoll(argv[i + 1]);
    }
    if (via <= 0 || sink <= 0 || bytes <= 0) {
        std::fprintf(stderr, "usage: tunnel_pump --via PORT --sink PORT [--bytes N]\n");
        return 2;
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(sink);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        die("bind");
    if (listen(listener, 4) != 0)
        die("listen");

    std::atomic<bool> failed = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread writer(source, via, bytes, &failed);

    pollfd p {listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
        std::fprintf(stderr, "tunnel_pump: nothing connected to the sink\n");
        return 1;
    }
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        die("accept");
    std::vector<char> buffer(kBuffer);
    long long received = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die("read");
        if (n == 0)
            break;
        received += n;
    }
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    writer.join();
    std::printf("%lld %.6f\n", received, seconds);
    if (failed || received != bytes) {
        std::fprintf(stderr, "tunnel_pump: %lld of %lld bytes arrived\n", received, bytes);
        return 1;
    }
    return 0;
}
