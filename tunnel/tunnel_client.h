#pragma once

#include "handshake.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>

class QTcpSocket;
struct SecureChannel;
namespace Srp {
class ClientExchange;
}

// The client's side of one tunnel's handshake on a socket that connects to the host. It proves
// the pairing code without sending it and opens the tunnel only once the host has proved that
// it holds the same code.
class TunnelClient : public QObject
{
    Q_OBJECT

public:
    struct Credentials
    {
        QString account;
        QString pairingCode;
        QString clientId;
    };

    // Starts once `socket` is connected (at once when it already is); does not own it.
    TunnelClient(QTcpSocket *socket, Credentials credentials, QObject *parent = nullptr);
    ~TunnelClient() override;

    // After ready(): the channel the socket's records continue in.
    [[nodiscard]] std::unique_ptr<SecureChannel> takeChannel();

    // Waiting for the host's answer to the proof: the host may hold it back while too many
    // wrong codes are being tried.
    static constexpr int kAnswerTimeoutMs = 75000;

signals:
    // The tunnel is open: from here the socket carries the channel's records.
    void ready();
    // The host refused, with its code and message (unchecked text from the network).
    void refused(int code, const QString &message);
    // The other end did not prove it knows the pairing code: not the host, or someone between.
    void hostUnproven();
    // Anything else that ended the handshake.
    void failed(const QString &why);

private:
    enum class Stage { Connecting, Challenge, Answer, Reply, Done };
    void begin();
    void onReadyRead();
    void finish();

    QPointer<QTcpSocket> m_socket;
    Credentials m_credentials;
    Stage m_stage = Stage::Connecting;
    QTimer m_timer;
    std::unique_ptr<Srp::ClientExchange> m_exchange;
    std::unique_ptr<SecureChannel> m_channel;
};
