#pragma once

#include <QByteArray>
#include <QStringView>

// Hand-written JSON for the replies, so that the clients' table keeps its order (QJsonObject
// sorts its keys).
namespace JsonWriter {

// A JSON string literal, quotes included, in UTF-8.
[[nodiscard]] QByteArray string(QStringView text);
// {"code":code,"message":message,"data":data}; data must be a JSON object's text.
[[nodiscard]] QByteArray envelope(int code, QStringView message, const QByteArray &data = "{}");

} // namespace JsonWriter
