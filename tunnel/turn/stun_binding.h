#pragma once

#include "turn/relay_url.h"
#include "turn/stun_message.h"

#include <QObject>
#include <functional>

// Asks a relay which address our connections come from (a STUN Binding over TCP): the address
// a host must permit for us to connect to its relayed address as a plain TCP peer.
class StunBinding : public QObject
{
    Q_OBJECT

public:
    using Done
        = std::function<void(const std::optional<Stun::Endpoint> &mapped, const QString &why)>;

    StunBinding(RelayUrl relay, Done done, QObject *parent = nullptr);
};
