// Feeds arbitrary bytes to the tunnel's handshake parsers, as a hostile peer would.
#include "client_id.h"
#include "handshake.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)Handshake::checkHello(line);
    if (const auto challenge = Handshake::parseChallenge(line); challenge.value) {
        // What parses must encode and parse back to the same values.
        const auto back
            = Handshake::parseChallenge(Handshake::encodeChallenge(*challenge.value).chopped(1));
        if (!back.value || back.value->salt != challenge.value->salt
            || back.value->serverPublic != challenge.value->serverPublic)
            __builtin_trap();
    }
    if (const auto proof = Handshake::parseProof(line); proof.value) {
        const auto back = Handshake::parseProof(Handshake::encodeProof(*proof.value).chopped(1));
        if (!back.value || back.value->clientPublic != proof.value->clientPublic
            || back.value->proof != proof.value->proof)
            __builtin_trap();
    }
    (void)Handshake::parseAnswer(line);
    if (const auto open = Handshake::parseOpen(line); open.value) {
        const auto back = Handshake::parseOpen(Handshake::encodeOpen(*open.value));
        if (!back.value || back.value->clientId != open.value->clientId
            || back.value->endRecords != open.value->endRecords)
            __builtin_trap();
        (void)ClientId::problem(open.value->clientId);
    }
    (void)Handshake::parseReply(line);
    return 0;
}
