/*
 * Runs one MQTT connection to a broker, over TCP or TLS, and reports what happens through signals.
 * open() starts the socket and, once that is up, the CONNECT goes out; m_connected turns true only
 * with an accepted CONNACK, and until then publish(), subscribe() and ping() send nothing.
 * Incoming bytes pass through m_reader to handle(), which matches acknowledgements against the ids
 * still waiting. Connection errors end in fail(), which reports once, while close() ends without a
 * report. Both set m_done, which nothing here clears, so a new connection takes a new client.
 */
#include "rendezvous/mqtt_client.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

std::optional<MqttClient::Endpoint> MqttClient::parseUrl(const QString &url, QString *error)
{
    const QUrl parsed(url, QUrl::StrictMode);
    auto bad = [&](const QString &why) {
        // A URL with a password in it is not repeated.
        if (error && url.contains(u'@'))
            *error = QStringLiteral("the broker URL %1").arg(why);
        else if (error)
            *error = QStringLiteral("the broker URL \"%1\" %2").arg(url, why);
        return std::nullopt;
    };
    if (!parsed.isValid() || parsed.host().isEmpty())
        return bad(QStringLiteral("is not a URL with a host"));
    Endpoint endpoint;
    if (parsed.scheme() == QLatin1String("mqtt"))
        endpoint.port = 1883;
    else if (parsed.scheme() == QLatin1String("mqtts"))
        endpoint.tls = true, endpoint.port = 8883;
    else
        return bad(QStringLiteral("does not start with mqtt:// or mqtts://"));
    // Credentials go in settings of their own, never in a URL that may be shown.
    if (!parsed.userInfo().isEmpty() || !parsed.path().isEmpty() || parsed.hasQuery()
        || parsed.hasFragment())
        return bad(QStringLiteral("has more than a host and a port"));
    // QUrl gives -1 when no port is named, so a 0 was written out in the URL.
    if (parsed.port() == 0)
        return bad(QStringLiteral("has port 0"));
    if (parsed.port() > 0)
        endpoint.port = quint16(parsed.port());
    endpoint.host = parsed.host();
    return endpoint;
}

MqttClient::MqttClient(Endpoint endpoint, Mqtt::ConnectOptions options, QObject *parent)
    : QObject(parent)
    , m_endpoint(std::move(endpoint))
    , m_options(std::move(options))
{
    // Runs from open() until the CONNACK is accepted, so it covers the TCP connection, the TLS
    // handshake and a broker that accepts both but stays silent.
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(kConnectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        fail(Failure::TimedOut,
            QStringLiteral("the broker %1:%2 did not accept the connection within %3 s")
                .arg(m_endpoint.host)
                .arg(m_endpoint.port)
                .arg(kConnectTimeoutMs / 1000));
    });
    // Sets the interval only; the timer first starts when the CONNACK is accepted.
    m_keepAliveTimer.setInterval(int(m_options.keepAliveSeconds) * 1000);
    connect(&m_keepAliveTimer, &QTimer::timeout, this, &MqttClient::keepAlive);
}

// Without a close() before it no DISCONNECT is sent, and the broker sees a lost connection.
// abort() also drops what is still buffered, which is why close() flushes.
MqttClient::~MqttClient()
{
    if (m_socket)
        m_socket->abort();
}

void MqttClient::open()
{
    // The socket is kept after a failure or close(), so a second open() does nothing rather than
    // reconnect.
    if (m_socket)
        return;
    QString error;
    // Made before there is a socket, so that options no packet can be made from fail without
    // touching the network.
    m_connectPacket = Mqtt::connect(m_options, &error);
    if (m_connectPacket.isEmpty()) {
        fail(Failure::Unreachable, QStringLiteral("no CONNECT can be made: ") + error);
        return;
    }
    if (m_endpoint.tls) {
        auto *tls = new QSslSocket(this);
        if (!m_endpoint.caFile.isEmpty()) {
            QSslConfiguration configuration = tls->sslConfiguration();
            if (!configuration.addCaCertificates(m_endpoint.caFile)) {
                // Kept although it was never connected, so that a later open() finds it and
                // returns.
                m_socket = tls;
                fail(Failure::Unreachable,
                    QStringLiteral("no certificate could be read from %1").arg(m_endpoint.caFile));
                return;
            }
            tls->setSslConfiguration(configuration);
        }
        // The errors are not ignored, so Qt ends the handshake. Their texts are kept for the
        // errorOccurred handler below, which would otherwise report a broker that could not be
        // reached.
        connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            QStringList texts;
            for (const auto &e : errors)
                texts << e.errorString();
            m_tlsErrors = texts.join(QStringLiteral("; "));
        });
        connect(tls, &QSslSocket::encrypted, this, [this] { send(m_connectPacket); });
        m_socket = tls;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, [this] { send(m_connectPacket); });
    }
    connect(m_socket, &QTcpSocket::readyRead, this, &MqttClient::onReadyRead);
    // What a socket error means depends on the phase: Lost once the CONNACK was accepted,
    // Unreachable before that, with the certificate errors as the reason if there were some.
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        const QString where = QStringLiteral("%1:%2").arg(m_endpoint.host).arg(m_endpoint.port);
        if (m_connected) {
            fail(Failure::Lost,
                QStringLiteral("the connection to the broker %1 ended: %2")
                    .arg(where, m_socket->errorString()));
        } else if (!m_tlsErrors.isEmpty()) {
            fail(Failure::Unreachable,
                QStringLiteral("the broker %1 could not prove who it is: %2")
                    .arg(where, m_tlsErrors));
        } else {
            fail(Failure::Unreachable,
                QStringLiteral("the broker %1 could not be reached: %2")
                    .arg(where, m_socket->errorString()));
        }
    });
    m_connectTimer.start();
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket))
        tls->connectToHostEncrypted(m_endpoint.host, m_endpoint.port);
    else
        m_socket->connectToHost(m_endpoint.host, m_endpoint.port);
}

// Returns the id that acknowledged() will carry, or 0 when not connected and nothing was sent;
// nextId() never gives 0, so the two cannot be confused.
quint16 MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    if (!m_connected)
        return 0;
    const quint16 id = nextId();
    m_unackedPublishes.insert(id);
    send(Mqtt::publish(topic, payload, id, retain));
    return id;
}

quint16 MqttClient::subscribe(const QString &filter)
{
    if (!m_connected)
        return 0;
    const quint16 id = nextId();
    m_unackedSubscribes.insert(id);
    send(Mqtt::subscribe(id, filter, 0));
    return id;
}

void MqttClient::ping()
{
    if (!m_connected)
        return;
    // Counted like a ping of the keep-alive timer: if it is still unanswered when that timer next
    // fires, the connection fails.
    ++m_pingsOut;
    send(Mqtt::pingreq());
}

void MqttClient::close()
{
    // Set first, so that a socket error during the closing raises no failed() and packets still
    // waiting in the reader are not handled.
    m_done = true;
    m_connectTimer.stop();
    m_keepAliveTimer.stop();
    if (!m_socket)
        return;
    if (m_connected) {
        // Out now, not at the next turn of the loop: the client may be deleted before it, and
        // without the DISCONNECT the broker publishes the will.
        m_socket->write(Mqtt::disconnect());
        m_socket->flush();
        m_socket->disconnectFromHost();
    } else {
        m_socket->abort();
    }
    m_connected = false;
}

void MqttClient::send(const QByteArray &bytes)
{
    // close() has already set m_done when it says DISCONNECT, so it writes to the socket itself
    // instead of coming through here.
    if (m_done || !m_socket)
        return;
    m_socket->write(bytes);
    // Anything sent counts as a sign of life for the broker's keep-alive clock.
    if (m_connected)
        startKeepAlive();
}

quint16 MqttClient::nextId()
{
    // MQTT forbids packet id 0, and publishes and subscribes share one range of ids. After 65535
    // the count wraps to 0 and moves on to 1, or to 2 if 1 still waits for its acknowledgement.
    do {
        ++m_lastId;
    } while (m_lastId == 0 || m_unackedPublishes.contains(m_lastId)
        || m_unackedSubscribes.contains(m_lastId));
    return m_lastId;
}

// Starting a running timer restarts it, so it fires only after a full interval in which nothing
// was sent.
void MqttClient::startKeepAlive()
{
    // Keep-alive 0 means none, for the broker too.
    if (m_options.keepAliveSeconds > 0)
        m_keepAliveTimer.start();
}

void MqttClient::keepAlive()
{
    // With a keep-alive of 60 s, a ping goes out after 60 s without sending. Sending it restarts
    // the timer, so if nothing else is sent, a missing answer is noticed 60 s later.
    if (m_pingsOut > 0) {
        fail(Failure::TimedOut,
            QStringLiteral("the broker did not answer a ping within %1 s")
                .arg(m_options.keepAliveSeconds));
        return;
    }
    ++m_pingsOut;
    send(Mqtt::pingreq());
}

void MqttClient::onReadyRead()
{
    // Slots connected to the signals from handle() may delete the client, so the loop checks this
    // pointer before it reads a member again.
    QPointer<MqttClient> alive(this);
    m_reader.feed(m_socket->readAll());
    while (alive && !m_done) {
        Mqtt::Packet packet;
        const auto status = m_reader.next(packet);
        // One read may bring several packets or only part of one; the loop ends here until more
        // bytes arrive.
        if (status == Mqtt::Reader::Status::NeedMore)
            return;
        if (status == Mqtt::Reader::Status::Malformed) {
            fail(Failure::Malformed, QStringLiteral("the broker sent %1").arg(m_reader.error()));
            return;
        }
        if (!handle(packet))
            return;
    }
}

// False once the connection has failed.
bool MqttClient::handle(const Mqtt::Packet &packet)
{
    QString error;
    auto malformed = [&] {
        fail(Failure::Malformed, QStringLiteral("the broker sent %1").arg(error));
        return false;
    };
    if (!m_connected) {
        if (packet.type != Mqtt::Type::Connack) {
            error = QStringLiteral("another packet before its CONNACK");
            return malformed();
        }
        const auto connack = Mqtt::parseConnack(packet, &error);
        if (!connack)
            return malformed();
        // Checked before the session flag, so that a refusal is reported with the broker's own
        // reason.
        if (connack->returnCode != 0) {
            fail(Failure::Refused, Mqtt::connackReason(connack->returnCode));
            return false;
        }
        if (connack->sessionPresent) {
            error = QStringLiteral("a session present for a clean session");
            return malformed();
        }
        m_connected = true;
        m_connectTimer.stop();
        startKeepAlive();
        // Emitted after the state is settled, so that a slot can publish or subscribe at once.
        emit connected();
        return true;
    }
    switch (packet.type) {
    case Mqtt::Type::Connack:
        error = QStringLiteral("a second CONNACK");
        return malformed();
    case Mqtt::Type::Puback: {
        const auto id = Mqtt::parsePuback(packet, &error);
        if (!id)
            return malformed();
        // Fails for an id already acknowledged as well, so a repeated PUBACK ends the connection.
        if (!m_unackedPublishes.remove(*id)) {
            error = QStringLiteral("a PUBACK for nothing it was sent");
            return malformed();
        }
        emit acknowledged(*id);
        return true;
    }
    case Mqtt::Type::Suback: {
        const auto suback = Mqtt::parseSuback(packet, &error);
        if (!suback)
            return malformed();
        if (!m_unackedSubscribes.remove(suback->id)) {
            error = QStringLiteral("a SUBACK for nothing it was sent");
            return malformed();
        }
        // 0x80 is MQTT's code for a refused subscription; it is passed on as false and the
        // connection stays up.
        emit subscribed(suback->id, suback->granted != 0x80);
        return true;
    }
    case Mqtt::Type::Publish: {
        const auto message = Mqtt::parsePublish(packet, &error);
        if (!message)
            return malformed();
        // Acknowledged before received() is emitted, since after a slot has called close() send()
        // would do nothing.
        if (message->qos == 1)
            send(Mqtt::puback(message->id));
        emit received(*message);
        return true;
    }
    case Mqtt::Type::Pingresp:
        // Answers are matched by count: two pings out allow two PINGRESPs, and a third is an
        // error.
        if (m_pingsOut == 0) {
            error = QStringLiteral("a PINGRESP it was not asked for");
            return malformed();
        }
        --m_pingsOut;
        emit pong();
        return true;
    default:
        error = QStringLiteral("an unexpected packet");
        return malformed();
    }
}

void MqttClient::fail(Failure failure, const QString &reason)
{
    if (m_done)
        return;
    // Set before abort(), so that whatever the socket signals meanwhile cannot report a second
    // failure.
    m_done = true;
    m_connected = false;
    m_connectTimer.stop();
    m_keepAliveTimer.stop();
    if (m_socket)
        m_socket->abort();
    // Comes last, with the timers stopped and the socket aborted; the callers return without using
    // the client further.
    emit failed(failure, reason);
}
