#include "common/control_identity.h"

#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace {

template<typename T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// A day back, for clocks a little apart; well beyond any backend's life ahead.
constexpr long kValidBeforeSeconds = 24L * 3600;
constexpr long kValidDays = 3650;

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("cannot make the control certificate: ") + what);
}

void addExtension(X509 *certificate, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || !X509_add_ext(certificate, extension.get(), -1))
        fail("extension");
}

QByteArray drain(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(size));
}

} // namespace

ControlIdentity ControlIdentity::generate()
{
    const Key key(EVP_EC_gen("P-256"));
    if (!key)
        fail("key");
    const Certificate certificate(X509_new());
    if (!certificate || !X509_set_version(certificate.get(), 2))
        fail("certificate");

    // A random serial, so that no two certificates of this machine share issuer and serial.
    const Number serial(BN_new());
    if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)
        || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
        fail("serial");
    if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kValidBeforeSeconds)
        || !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidDays, 0, nullptr))
        fail("validity");
    if (!X509_set_pubkey(certificate.get(), key.get()))
        fail("public key");

    X509_NAME *name = X509_get_subject_name(certificate.get());
    const auto *host = reinterpret_cast<const unsigned char *>("127.0.0.1");
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, host, -1, -1, 0)
        || !X509_set_issuer_name(certificate.get(), name))
        fail("name");
    // The address is what clients check; its own trust anchor, so no key usage that would
    // keep it from signing itself.
    const QString peerName = QStringLiteral("%1.backend.vantorelle.invalid")
                                 .arg(QString::fromLatin1(QByteArray::number(
                                     QRandomGenerator::system()->generate64(), 16)));
    const QByteArray names = "IP:127.0.0.1, DNS:" + peerName.toLatin1();
    addExtension(certificate.get(), NID_subject_alt_name, names.constData());
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    if (!X509_sign(certificate.get(), key.get(), EVP_sha256()))
        fail("signature");

    const Bio certificateOut(BIO_new(BIO_s_mem()));
    const Bio keyOut(BIO_new(BIO_s_mem()));
    if (!certificateOut || !keyOut || !PEM_write_bio_X509(certificateOut.get(), certificate.get())
        || !PEM_write_bio_PrivateKey(
            keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail("PEM");
    return {drain(certificateOut.get()), drain(keyOut.get()), peerName};
}

std::optional<ControlIdentity> ControlIdentity::fromPem(
    const QByteArray &certificatePem, const QByteArray &keyPem)
{
    const QSslCertificate certificate(certificatePem, QSsl::Pem);
    const QSslKey key(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (certificate.isNull() || key.isNull())
        return std::nullopt;
    // The certificate's public key must be the key's own, or no handshake could succeed.
    const Bio certificateIn(
        BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())));
    const Bio keyIn(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())));
    const Certificate parsed(certificateIn
            ? PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr)
            : nullptr);
    const Key privateKey(
        keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!parsed || !privateKey || X509_check_private_key(parsed.get(), privateKey.get()) != 1) {
        ERR_clear_error(); // not left for the next TLS call of this thread to find
        return std::nullopt;
    }
    return ControlIdentity {certificatePem, keyPem,
        certificate.subjectAlternativeNames().value(QSsl::DnsEntry, QStringLiteral("127.0.0.1"))};
}

QSslConfiguration ControlIdentity::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_3OrLater);
    configuration.setLocalCertificate(QSslCertificate(certificatePem, QSsl::Pem));
    configuration.setPrivateKey(QSslKey(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

QSslConfiguration ControlIdentity::pinnedConfiguration(const QByteArray &certificatePem)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_3OrLater);
    // Replaces the system's roots (and stops their loading on demand): only this one counts.
    configuration.setCaCertificates({QSslCertificate(certificatePem, QSsl::Pem)});
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}
