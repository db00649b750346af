#pragma once

#include <QString>
#include <optional>

class QObject;
class QTcpSocket;

// Two ends of one TCP connection inside this process, for parts that only speak to sockets.
namespace LoopbackPair {

struct Pair
{
    QTcpSocket *inner = nullptr;
    QTcpSocket *outer = nullptr;
};

// Two connected TCP sockets on 127.0.0.1, both parented to `parent`; nullopt with *error set
// when the system refuses. Blocks for at most a short while (loopback connect and accept).
std::optional<Pair> make(QObject *parent, QString *error);

} // namespace LoopbackPair
