#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

// SRP-6a (RFC 5054 group, Botan's implementation) between a tunnel client and the host, with
// key confirmation both ways. Each side proves it knows the pairing code without revealing it:
// what goes over the wire lets neither an eavesdropper nor an impostor test guesses offline,
// and each exchange lets an active attacker test one guess at most. The session keys come from
// HKDF over the shared secret, bound to everything both sides said (the transcript).
namespace Srp {

// Fixed by the protocol; a change is a new protocol name.
inline constexpr char kProtocol[] = "vantorelle-tunnel-srp6a-1";
inline constexpr qsizetype kKeyBytes = 32;
inline constexpr qsizetype kProofBytes = 32;

// The keys of one tunnel, one per direction.
struct Keys
{
    QByteArray clientToServer;
    QByteArray serverToClient;
};

// What the host keeps while it runs: a random salt and the verifier derived from the account and
// the pairing code, never the code itself.
class Verifier
{
public:
    // A fresh random salt every time.
    static Verifier create(const QString &identity, const QString &code);
    [[nodiscard]] bool isNull() const { return m_verifier.isEmpty(); }
    [[nodiscard]] const QByteArray &salt() const { return m_salt; }
    [[nodiscard]] const QByteArray &value() const { return m_verifier; } // big-endian

private:
    QByteArray m_salt;
    QByteArray m_verifier;
};

// The host's side of one exchange.
class ServerExchange
{
public:
    // Draws the host's ephemeral value B at once.
    explicit ServerExchange(const Verifier &verifier);
    ~ServerExchange();
    ServerExchange(const ServerExchange &) = delete;
    ServerExchange &operator=(const ServerExchange &) = delete;

    [[nodiscard]] const QByteArray &salt() const;
    [[nodiscard]] const QByteArray &publicValue() const; // B, big-endian

    enum class Outcome {
        Accepted,
        BadKeyExchange, // A is no valid group element: nothing about the code was tried
        WrongProof, // the client does not know the code (or the account differs)
    };
    // Checks the client's A and its proof; once: a second call returns WrongProof.
    Outcome verify(const QByteArray &clientPublic, const QByteArray &clientProof);

    // After Accepted only.
    [[nodiscard]] QByteArray serverProof() const;
    [[nodiscard]] Keys keys() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

// The client's side of one exchange.
class ClientExchange
{
public:
    ClientExchange();
    ~ClientExchange();
    ClientExchange(const ClientExchange &) = delete;
    ClientExchange &operator=(const ClientExchange &) = delete;

    // Answers the host's challenge; false with a reason when the challenge is unusable.
    bool respond(const QString &identity, const QString &code, const QByteArray &salt,
        const QByteArray &serverPublic, QString *error);
    [[nodiscard]] const QByteArray &publicValue() const; // A
    [[nodiscard]] const QByteArray &proof() const;
    // True when the host has shown that it holds the verifier of this code.
    [[nodiscard]] bool serverProofMatches(const QByteArray &proof) const;
    [[nodiscard]] Keys keys() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace Srp
