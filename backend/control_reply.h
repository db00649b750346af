#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>

namespace ControlReply {

// Every control reply's body: {"code":code,"message":message,"data":data}, in that order.
[[nodiscard]] QByteArray envelope(int code, const QString &message, JsonObject data = {});

} // namespace ControlReply
