/*
 * Runs both ends of an SRP-6a exchange on Botan and turns the shared secret into four keys: two
 * for the proofs and two for the traffic. Each end hashes the salt, B and A into a transcript that
 * feeds both the key derivation and the proofs, so the keys match only if both saw the same bytes.
 * The host draws B on construction, checks one proof in verify() and only then gives out its own
 * proof and keys. The client does its part in respond() and later compares the host's proof with
 * the one it worked out there.
 */
#include "srp_exchange.h"

#include "common/constant_time.h"

#include <botan/bigint.h>
#include <botan/dl_group.h>
#include <botan/exceptn.h>
#include <botan/hash.h>
#include <botan/kdf.h>
#include <botan/mac.h>
#include <botan/srp6.h>
#include <botan/system_rng.h>

namespace {
constexpr char kHash[] = "SHA-256";
constexpr size_t kSaltBytes = 32;
// Ephemeral exponents of 384 bits: above the 3072-bit group's strength, well below its size.
constexpr size_t kEphemeralBits = 384;

const Botan::DL_Group &group()
{
    // Built on first use and shared from then on. Initialising a local static is thread-safe,
    // which matters because the host makes challenges and checks proofs on worker threads.
    static const Botan::DL_Group g("modp/srp/3072");
    return g;
}

size_t elementBytes()
{
    return group().p_bytes();
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

const uint8_t *bytes(const QByteArray &a)
{
    return reinterpret_cast<const uint8_t *>(a.constData());
}

QByteArray toBytes(const Botan::BigInt &n)
{
    // Padded with leading zeros to the group's width, 384 bytes for 3072 bits. A shorter encoding
    // of a small value would be turned away by the other end's element().
    QByteArray out(qsizetype(elementBytes()), Qt::Uninitialized);
    Botan::BigInt::encode_1363(reinterpret_cast<uint8_t *>(out.data()), size_t(out.size()), n);
    return out;
}

template<typename Vector>
QByteArray toBytes(const Vector &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// A group element as the peer sent it: exactly the group's width, big-endian.
std::optional<Botan::BigInt> element(const QByteArray &encoded)
{
    // Only the width is checked here. A value of zero gets through and is left to the SRP step
    // that uses it.
    if (size_t(encoded.size()) != elementBytes())
        return std::nullopt;
    return Botan::BigInt(bytes(encoded), size_t(encoded.size()));
}

void addField(Botan::HashFunction &h, const QByteArray &field)
{
    // The length in front keeps the field boundaries in the hash: without it "ab" then "c" would
    // hash like "a" then "bc". A 384-byte element is preceded by 00 00 01 80.
    const uint32_t n = uint32_t(field.size());
    const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    h.update(length, 4);
    h.update(bytes(field), size_t(field.size()));
}

// Everything both sides said, so that a relay that changes any of it breaks the keys.
QByteArray transcript(const QByteArray &salt, const QByteArray &b, const QByteArray &a)
{
    auto h = Botan::HashFunction::create_or_throw(kHash);
    addField(*h, QByteArray(Srp::kProtocol));
    addField(*h, salt);
    addField(*h, b);
    addField(*h, a);
    return toBytes(h->final());
}

struct Derived
{
    QByteArray clientConfirm;
    QByteArray serverConfirm;
    Srp::Keys keys;
};

Derived derive(const Botan::SymmetricKey &secret, const QByteArray &transcriptHash)
{
    auto kdf = Botan::KDF::create_or_throw("HKDF(SHA-256)");
    static const std::string label = std::string(Srp::kProtocol) + " keys";
    const Botan::secure_vector<uint8_t> out = kdf->derive_key(4 * Srp::kKeyBytes, secret.begin(),
        secret.size(), bytes(transcriptHash), size_t(transcriptHash.size()),
        reinterpret_cast<const uint8_t *>(label.data()), label.size());
    // Part i starts at byte 32 * i, so part(2), the client-to-server key, is bytes 64 to 95 of the
    // 128. Both ends must cut the output in the same order.
    const auto part = [&](int i) {
        return QByteArray(
            reinterpret_cast<const char *>(out.data()) + i * Srp::kKeyBytes, Srp::kKeyBytes);
    };
    return {part(0), part(1), {part(2), part(3)}};
}

// The two inputs run together with no length between them. That is unambiguous here because the
// first is the 32-byte transcript hash in each call.
QByteArray mac(const QByteArray &key, const QByteArray &first, const QByteArray &second = {})
{
    auto m = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    m->set_key(bytes(key), size_t(key.size()));
    m->update(bytes(first), size_t(first.size()));
    m->update(bytes(second), size_t(second.size()));
    return toBytes(m->final());
}

void wipe(QByteArray &secret)
{
    secret.fill('\0');
    secret.clear();
}
} // namespace

Srp::Verifier Srp::Verifier::create(const QString &identity, const QString &code)
{
    Verifier v;
    std::vector<uint8_t> salt(kSaltBytes);
    Botan::system_rng().randomize(salt.data(), salt.size());
    v.m_salt = toBytes(salt);
    // The identity goes into the verifier with the code and the salt, so a different account name
    // fails just as a wrong code does.
    v.m_verifier
        = toBytes(Botan::generate_srp6_verifier(utf8(identity), utf8(code), salt, group(), kHash));
    return v;
}

struct Srp::ServerExchange::State
{
    Botan::SRP6_Server_Session session;
    QByteArray salt;
    QByteArray publicValue;
    QByteArray serverProof;
    Keys keys;
    bool used = false;
    bool accepted = false;
};

Srp::ServerExchange::ServerExchange(const Verifier &verifier)
    : d(std::make_unique<State>())
{
    d->salt = verifier.salt();
    const Botan::BigInt v(bytes(verifier.value()), size_t(verifier.value().size()));
    d->publicValue
        = toBytes(d->session.step1(v, group(), kHash, kEphemeralBits, Botan::system_rng()));
}

Srp::ServerExchange::~ServerExchange()
{
    wipe(d->keys.clientToServer);
    wipe(d->keys.serverToClient);
}

const QByteArray &Srp::ServerExchange::salt() const
{
    return d->salt;
}

const QByteArray &Srp::ServerExchange::publicValue() const
{
    return d->publicValue;
}

Srp::ServerExchange::Outcome Srp::ServerExchange::verify(
    const QByteArray &clientPublic, const QByteArray &clientProof)
{
    if (d->used)
        return Outcome::WrongProof;
    // Spent before A is even looked at, so a malformed A uses up the exchange too, and another try
    // needs a new B.
    d->used = true;
    const auto a = element(clientPublic);
    if (!a)
        return Outcome::BadKeyExchange;
    Botan::SymmetricKey secret;
    try {
        secret = d->session.step2(*a); // refuses A = 0 (mod N), which would fix the secret
    } catch (const Botan::Exception &) {
        return Outcome::BadKeyExchange;
    }
    // A wrong code raises no error up to here: the two ends merely hold different secrets, which
    // shows only when the proofs are compared below.
    const QByteArray t = transcript(d->salt, d->publicValue, clientPublic);
    Derived k = derive(secret, t);
    const QByteArray expected = mac(k.clientConfirm, t);
    if (!ConstantTime::equals(expected, clientProof))
        return Outcome::WrongProof;
    // Made only after the client's proof matched, so a client with the wrong code gets nothing to
    // compare guesses with.
    d->serverProof = mac(k.serverConfirm, t, clientProof);
    d->keys = k.keys;
    d->accepted = true;
    return Outcome::Accepted;
}

QByteArray Srp::ServerExchange::serverProof() const
{
    return d->accepted ? d->serverProof : QByteArray();
}

Srp::Keys Srp::ServerExchange::keys() const
{
    return d->accepted ? d->keys : Keys {};
}

struct Srp::ClientExchange::State
{
    QByteArray publicValue;
    QByteArray proof;
    QByteArray expectedServerProof;
    Keys keys;
};

Srp::ClientExchange::ClientExchange()
    : d(std::make_unique<State>())
{ }

Srp::ClientExchange::~ClientExchange()
{
    wipe(d->keys.clientToServer);
    wipe(d->keys.serverToClient);
}

bool Srp::ClientExchange::respond(const QString &identity, const QString &code,
    const QByteArray &salt, const QByteArray &serverPublic, QString *error)
{
    const auto b = element(serverPublic);
    if (!b || salt.isEmpty() || salt.size() > 1024) {
        *error = QStringLiteral("the host's key exchange values are malformed");
        return false;
    }
    std::pair<Botan::BigInt, Botan::SymmetricKey> agreed;
    try {
        // Refuses B = 0 (mod N) and a zero scrambling parameter.
        agreed = Botan::srp6_client_agree(utf8(identity), utf8(code), group(), kHash,
            std::vector<uint8_t>(bytes(salt), bytes(salt) + salt.size()), *b, kEphemeralBits,
            Botan::system_rng());
    } catch (const Botan::Exception &) {
        *error = QStringLiteral("the host's key exchange values are invalid");
        return false;
    }
    d->publicValue = toBytes(agreed.first);
    const QByteArray t = transcript(salt, serverPublic, d->publicValue);
    Derived k = derive(agreed.second, t);
    d->proof = mac(k.clientConfirm, t);
    d->expectedServerProof = mac(k.serverConfirm, t, d->proof);
    d->keys = k.keys;
    return true;
}

const QByteArray &Srp::ClientExchange::publicValue() const
{
    return d->publicValue;
}

const QByteArray &Srp::ClientExchange::proof() const
{
    return d->proof;
}

bool Srp::ClientExchange::serverProofMatches(const QByteArray &proof) const
{
    // Until respond() has succeeded there is nothing to expect, and the emptiness check keeps an
    // empty proof from matching an empty expectation.
    return !d->expectedServerProof.isEmpty() && ConstantTime::equals(d->expectedServerProof, proof);
}

Srp::Keys Srp::ClientExchange::keys() const
{
    // Unlike the host's keys(), these are there as soon as respond() succeeds, before the host has
    // proved anything. The caller must see serverProofMatches() return true before it relies on
    // the other end.
    return d->keys;
}
