#pragma once

#include <QByteArray>
#include <QSslConfiguration>

#include <optional>

// Who the backend proves itself to be on the control port: a key pair made for each backend
// and a self-signed certificate for 127.0.0.1 over it. The app makes the pair for the backend
// it launches and hands it over in the environment, as it does the secret, then trusts only
// that certificate; a backend started by hand makes its own and writes the certificate beside
// control.token, so that scripts pin it as well. A listener without the key cannot complete
// the handshake, so it never sees a byte of a request.
struct ControlIdentity
{
    static constexpr const char *kCertificateVariable = "VANTORELLE_CONTROL_CERTIFICATE";
    static constexpr const char *kKeyVariable = "VANTORELLE_CONTROL_KEY";

    QByteArray certificatePem;
    QByteArray keyPem;
    // A name of this certificate's alone (besides 127.0.0.1, which it names too). A client
    // that checks the peer against it gets connections of this identity only: Qt keeps the TLS
    // context of a host's first handshake, its trust included, for every later connection it
    // makes there under the same name, so the next backend's certificate needs a name of its
    // own.
    QString peerName;

    // A fresh P-256 key pair and its certificate (subject and address 127.0.0.1).
    [[nodiscard]] static ControlIdentity generate();

    // Both halves read, and the key is the certificate's; else nullopt.
    [[nodiscard]] static std::optional<ControlIdentity> fromPem(
        const QByteArray &certificatePem, const QByteArray &keyPem);

    // TLS 1.3 with this certificate and key, for the listening side.
    [[nodiscard]] QSslConfiguration serverConfiguration() const;

    // TLS 1.3 that trusts exactly this certificate and nothing else, for the connecting side.
    [[nodiscard]] static QSslConfiguration pinnedConfiguration(const QByteArray &certificatePem);
};
