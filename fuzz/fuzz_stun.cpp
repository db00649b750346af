// Feeds arbitrary bytes to the STUN decoder, as a hostile relay would.
#include "turn/stun_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)Stun::messageSize(bytes);
    const Stun::Decoded d = Stun::decode(bytes);
    if (!d.message)
        return 0;
    const Stun::Message &m = *d.message;
    (void)Stun::integrityMatches(bytes, d, QByteArray("key"));
    (void)m.error();
    (void)m.u32(Stun::Lifetime);
    for (const quint16 type : {Stun::XorPeerAddress, Stun::XorRelayedAddress,
             Stun::XorMappedAddress, Stun::MappedAddress})
        (void)m.address(type);
    // What decodes must encode and decode back to the same message.
    const Stun::Decoded back = Stun::decode(m.encode());
    if (!back.message || back.message->method != m.method || back.message->cls != m.cls
        || back.message->transactionId != m.transactionId
        || back.message->attributes != m.attributes)
        __builtin_trap();
    return 0;
}
