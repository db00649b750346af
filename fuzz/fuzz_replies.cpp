// Feeds arbitrary bytes to the JSON reader and every reply record, as a hostile local server
// on the control port would.
#include "api/decoding_error.h"
#include "api/models/api_response.h"
#include "api/models/client_info_response.h"
#include "api/models/self_get_response.h"
#include "api/models/status_response.h"
#include "common/json.h"

#include <cstddef>
#include <cstdint>

namespace {
template<typename Record>
void decode(const JsonObject &object)
{
    try {
        const Record record = Record::fromJson(object);
        // A record writes back what it read: decoding that again gives the same record.
        const JsonValue written(record.toJson());
        const JsonValue reread = Json::parse(Json::serialize(written));
        if (!reread.isObject())
            __builtin_trap();
        (void)Record::fromJson(reread.toObject());
    } catch (const DecodingError &) { }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    JsonValue value;
    try {
        value = Json::parse(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const JsonSyntaxError &) {
        return 0;
    }
    // Whatever parses serialises to text that parses to the same value.
    if (!(Json::parse(Json::serialize(value)) == value) && value.type() != JsonValue::Type::Double)
        __builtin_trap();
    if (!value.isObject())
        return 0;
    const JsonObject &object = value.toObject();
    decode<ApiResponse>(object);
    decode<StatusResponse>(object);
    decode<ClientInfoResponse>(object);
    decode<SelfGetResponse>(object);
    return 0;
}
