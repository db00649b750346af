#pragma once

#include "rendezvous/mqtt_codec.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <optional>

class QTcpSocket;

// One MQTT 3.1.1 connection to a broker, plain or TLS, with a clean session: CONNECT (with a
// will when asked), QoS 1
// PUBLISH, SUBSCRIBE at QoS 0, PINGREQ and DISCONNECT. Whatever the broker sends is checked
// (mqtt_codec.h); the first fault ends the connection with failed(), once.
class MqttClient : public QObject
{
    Q_OBJECT

public:
    struct Endpoint
    {
        QString host;
        quint16 port = 1883;
        bool tls = false;
        QString caFile; // TLS: a PEM file of CAs trusted besides the system's
    };
    // "mqtt://host[:port]" (1883) or "mqtts://host[:port]" (8883); nothing else.
    static std::optional<Endpoint> parseUrl(const QString &url, QString *error);

    enum class Failure {
        Unreachable, // no connection, or TLS that did not verify
        Refused, // the broker's CONNACK said no
        Malformed, // the broker broke the protocol
        TimedOut, // no CONNACK, or no answer to a ping, in time
        Lost, // the connection ended after it was up
    };
    Q_ENUM(Failure)

    static constexpr int kConnectTimeoutMs = 10000;

    MqttClient(Endpoint endpoint, Mqtt::ConnectOptions options, QObject *parent = nullptr);
    ~MqttClient() override;

    // Connects and sends CONNECT: connected() once the broker accepts, else failed().
    void open();
    [[nodiscard]] bool isConnected() const { return m_connected; }
    // QoS 1: acknowledged(id) once the broker has it. 0 when not connected.
    quint16 publish(const QString &topic, const QByteArray &payload, bool retain);
    // subscribed(id, granted) follows, then retained messages as received().
    quint16 subscribe(const QString &filter);
    // pong() once the broker has handled everything sent before it.
    void ping();
    // DISCONNECT and close, without failed().
    void close();

signals:
    void connected();
    void acknowledged(quint16 id);
    void subscribed(quint16 id, bool granted);
    void received(const Mqtt::Publish &message);
    void pong();
    void failed(MqttClient::Failure failure, const QString &reason);

private:
    void onReadyRead();
    bool handle(const Mqtt::Packet &packet);
    void fail(Failure failure, const QString &reason);
    void send(const QByteArray &bytes);
    quint16 nextId();
    void startKeepAlive();
    void keepAlive();

    Endpoint m_endpoint;
    Mqtt::ConnectOptions m_options;
    QByteArray m_connectPacket;
    QTcpSocket *m_socket = nullptr;
    Mqtt::Reader m_reader;
    QTimer m_connectTimer;
    QTimer m_keepAliveTimer;
    QSet<quint16> m_unackedPublishes;
    QSet<quint16> m_unackedSubscribes;
    quint16 m_lastId = 0;
    int m_pingsOut = 0;
    bool m_connected = false;
    bool m_done = false;
    QString m_tlsErrors;
};
