/*
 * Sends a single STUN Binding request over a connection of its own and reports the mapped address,
 * or why there is none, through `done`. Constructing the object starts the work. A broken session,
 * an answer and the connect timeout can all end it, and the first to arrive is the one reported.
 */
#include "turn/stun_binding.h"

#include "turn/relay_socket.h"
#include "turn/turn_allocation.h"
#include "turn/turn_session.h"

#include <QTcpSocket>
#include <QTimer>

StunBinding::StunBinding(RelayUrl relay, Done done, QObject *parent)
    : QObject(parent)
{
    auto *socket = RelaySocket::create(relay, this);
    auto *session = new TurnSession(socket, {}, this);
    // Shared, because `finish` is copied into several lambdas and all copies must see the same
    // flag.
    auto answered = std::make_shared<bool>(false);
    const auto finish
        = [done, answered](const std::optional<Stun::Endpoint> &mapped, const QString &why) {
              if (!std::exchange(*answered, true))
                  done(mapped, why);
          };
    connect(session, &TurnSession::broken, this,
        [finish](const QString &why) { finish(std::nullopt, why); });
    RelaySocket::connectTo(socket, relay, session, [session, finish] {
        session->request(Stun::Message::request(Stun::Binding),
            [finish](const std::optional<Stun::Message> &r, const QString &why) {
                if (!r || r->cls != Stun::Class::Success)
                    return finish(std::nullopt, why.isEmpty() ? QStringLiteral("refused") : why);
                auto mapped = r->address(Stun::XorMappedAddress);
                // Some servers answer with the plain attribute only; address() reads that one
                // without the XOR mask.
                if (!mapped)
                    mapped = r->address(Stun::MappedAddress);
                if (!mapped)
                    return finish(
                        std::nullopt, QStringLiteral("the relay's answer names no address"));
                finish(mapped, QString());
            });
    });
    // If the session broke earlier, the socket is not connected here either, and the flag in
    // `finish` swallows this second report.
    QTimer::singleShot(TurnAllocation::kConnectTimeoutMs, this, [socket, finish] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            finish(std::nullopt, QStringLiteral("the relay did not answer"));
    });
}
