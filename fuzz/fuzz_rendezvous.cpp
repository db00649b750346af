// Feeds arbitrary bytes to the rendezvous's parsers, as a hostile broker or a forged record
// would: as one record, and as a stream of MQTT packets cut where the first byte says.
#include "rendezvous/mqtt_codec.h"
#include "rendezvous/rendezvous_record.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto record = RendezvousRecord::parse(bytes, nullptr)) {
        // What parses must encode and parse back to the same record.
        const auto back = RendezvousRecord::parse(record->toJson(), nullptr);
        if (!back || *back != *record)
            __builtin_trap();
    }
    if (size == 0)
        return 0;
    const qsizetype cut = qsizetype(data[0] % 16) + 1;
    Mqtt::Reader reader;
    qsizetype taken = 0;
    for (qsizetype at = 1; at < bytes.size(); at += cut) {
        reader.feed(bytes.sliced(at, qMin(cut, bytes.size() - at)).toByteArray());
        Mqtt::Packet packet;
        Mqtt::Reader::Status status;
        while ((status = reader.next(packet)) == Mqtt::Reader::Status::Packet) {
            if (packet.body.size() > Mqtt::kMaxIncomingPacket)
                __builtin_trap();
            taken += packet.body.size();
            (void)Mqtt::parseConnack(packet, nullptr);
            (void)Mqtt::parsePublish(packet, nullptr);
            (void)Mqtt::parsePuback(packet, nullptr);
            (void)Mqtt::parseSuback(packet, nullptr);
        }
        if (status == Mqtt::Reader::Status::Malformed)
            break;
    }
    if (taken > bytes.size())
        __builtin_trap();
    return 0;
}
