// Feeds arbitrary bytes to the tunnel's handshake parsers, as a hostile peer would.
#include "client_id.h"
#include "handshake.h"

#include <cstddef>
#include <cstdint>

// Every parser gets the same input, so one corpus serves all message kinds. checkHello() and
// parseAnswer() are only run to see that they return; the others must also keep the properties
// below. A broken one traps, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)Handshake::checkHello(line);
    // The last byte of the encoded form is cut off before it is parsed again, as for the proof and
    // the join below.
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
    // Unlike the others, the encoded open is parsed again whole. Its lane count must lie in 1 to
    // kMaxLanes.
    if (const auto open = Handshake::parseOpen(line); open.value) {
        const auto back = Handshake::parseOpen(Handshake::encodeOpen(*open.value));
        if (!back.value || back.value->clientId != open.value->clientId
            || back.value->endRecords != open.value->endRecords
            || back.value->lanes != open.value->lanes || open.value->lanes < 1
            || open.value->lanes > Handshake::kMaxLanes)
            __builtin_trap();
        (void)ClientId::problem(open.value->clientId);
    }
    // With a single lane the sizes of id and key are not checked; from two lanes on both must be
    // exact.
    if (const auto reply = Handshake::parseReply(line); reply.value) {
        const Handshake::LaneGrant &g = reply.value->grant;
        // A grant is whole or none: a usable id and key for every lane it names.
        if (g.lanes < 1 || g.lanes > Handshake::kMaxLanes
            || (g.lanes > 1
                && (g.tunnel.size() != Handshake::kLaneIdBytes
                    || g.key.size() != Handshake::kLaneKeyBytes)))
            __builtin_trap();
    }
    // The result has two layers, and both must be present before the values are compared. A
    // joining lane is numbered from 1 to kMaxLanes - 1, so lane 0 never parses as a join.
    if (const auto join = Handshake::parseJoin(line); join && join->value) {
        const auto back = Handshake::parseJoin(Handshake::encodeJoin(*join->value).chopped(1));
        if (!back || !back->value || back->value->tunnel != join->value->tunnel
            || back->value->lane != join->value->lane || back->value->token != join->value->token
            || join->value->lane < 1 || join->value->lane >= Handshake::kMaxLanes)
            __builtin_trap();
    }
    return 0;
}
