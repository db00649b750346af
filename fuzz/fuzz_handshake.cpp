// Feeds arbitrary bytes to the tunnel's handshake parsers, as a hostile client would.
#include "handshake.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto hello = Handshake::parseHello(line);
    if (hello.hello) {
        // What parses must encode and parse back to the same fields.
        const QByteArray again = Handshake::encodeHello(*hello.hello);
        const auto back = Handshake::parseHello(again.chopped(1));
        if (!back.hello || back.hello->peerID != hello.hello->peerID
            || back.hello->authorization != hello.hello->authorization
            || back.hello->clientID != hello.hello->clientID)
            __builtin_trap();
    }
    (void)Handshake::parseReply(line);
    return 0;
}
