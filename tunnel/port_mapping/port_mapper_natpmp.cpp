/*
 * Finds the default route's NAT-PMP gateway and maps a TCP port on it through libnatpmp.
 * findNatPmp() opens the library's socket and asks for the outside address, which doubles as the
 * test that a gateway is there; the socket then passes to a NatPmpMapper. Its map() and remove()
 * send a mapping request and wait in awaitResponse(), which blocks the calling thread up to the
 * timeout. The external port last granted is kept between calls, so a renewal asks for it again
 * and remove() knows whether there is anything to end.
 */
#include "port_mapping/port_mapper.h"

#include <QDeadlineTimer>
#include <QtEndian>
#include <algorithm>

#include <natpmp.h>

#ifndef _WIN32
#include <sys/select.h>
#endif

namespace {

// Waits for the gateway's answer to the request just sent, resending as the library says,
// until `deadline`. NATPMP_TRYAGAIN when none came in time.
int awaitResponse(natpmp_t *natpmp, natpmpresp_t *response, const QDeadlineTimer &deadline)
{
    for (;;) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return NATPMP_TRYAGAIN;
        timeval wait {};
        // The library says when its next resend is due; the wait is cut to the time left if that
        // is sooner. With 1500 ms left, tv_sec becomes 1 and tv_usec 500000.
        if (getnatpmprequesttimeout(natpmp, &wait) < 0
            || wait.tv_sec * 1000 + wait.tv_usec / 1000 > left) {
            wait.tv_sec = long(left / 1000);
            wait.tv_usec = long((left % 1000) * 1000);
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(natpmp->s, &readable);
        // The result of select() is not needed: after data or a timeout alike, the next call reads
        // an answer or resends when due, and NATPMP_TRYAGAIN means another round.
        select(natpmp->s + 1, &readable, nullptr, nullptr, &wait);
        const int result = readnatpmpresponseorretry(natpmp, response);
        if (result != NATPMP_TRYAGAIN)
            return result;
    }
}

QString natPmpError(int code)
{
    switch (code) {
    case NATPMP_ERR_CANNOTGETGATEWAY:
        return QStringLiteral("no default gateway");
    case NATPMP_ERR_SOCKETERROR:
    case NATPMP_ERR_CONNECTERR:
    case NATPMP_ERR_SENDERR:
    case NATPMP_ERR_RECVFROM:
        return QStringLiteral("network error (%1)").arg(code);
    case NATPMP_ERR_UNSUPPORTEDVERSION:
    case NATPMP_ERR_UNSUPPORTEDOPCODE:
        return QStringLiteral("unsupported by the gateway (%1)").arg(code);
    case NATPMP_ERR_NOTAUTHORIZED:
        return QStringLiteral("refused by the gateway");
    case NATPMP_ERR_NETWORKFAILURE:
        return QStringLiteral("the gateway has no outside connection");
    case NATPMP_ERR_OUTOFRESOURCES:
        return QStringLiteral("the gateway is out of mappings");
    case NATPMP_TRYAGAIN:
        return QStringLiteral("no answer");
    default:
        return QStringLiteral("error %1").arg(code);
    }
}

class NatPmpMapper final : public PortMapper
{
public:
    // Takes over the socket inside `natpmp`: the destructor closes it, so the caller must not, and
    // a copy of the mapper would close it twice.
    NatPmpMapper(
        const natpmp_t &natpmp, QHostAddress externalAddress, std::chrono::milliseconds timeout)
        : m_natpmp(natpmp)
        , m_externalAddress(std::move(externalAddress))
        , m_timeout(timeout)
    { }
    ~NatPmpMapper() override { closenatpmp(&m_natpmp); }
    NatPmpMapper(const NatPmpMapper &) = delete;
    NatPmpMapper &operator=(const NatPmpMapper &) = delete;

    QString protocol() const override { return QStringLiteral("NAT-PMP"); }

    std::optional<MappedPort> map(
        quint16 localPort, std::chrono::seconds lease, QString *problem) override
    {
        // A renewal asks for the port granted before: if 47000 was mapped at 47001, the next
        // request suggests 47001.
        const quint16 suggested = m_externalPort ? m_externalPort : localPort;
        natpmpresp_t response {};
        // At least 1, since a lifetime of 0 would ask the gateway to delete the mapping.
        const int result
            = request(localPort, suggested, quint32(std::max<qint64>(lease.count(), 1)), &response);
        if (result < 0) {
            *problem = QStringLiteral("the NAT-PMP gateway did not map the port: ")
                + natPmpError(result);
            return std::nullopt;
        }
        // The answer's union holds a port mapping only when the type says so, hence the type is
        // tested first.
        const auto &granted = response.pnu.newportmapping;
        if (response.type != NATPMP_RESPTYPE_TCPPORTMAPPING || granted.privateport != localPort
            || granted.mappedpublicport == 0 || granted.lifetime == 0) {
            *problem = QStringLiteral("the NAT-PMP gateway's answer does not fit the request");
            return std::nullopt;
        }
        m_localPort = localPort;
        m_externalPort = granted.mappedpublicport;
        return MappedPort {
            m_externalAddress, m_externalPort, std::chrono::seconds(granted.lifetime)};
    }

    void remove() override
    {
        if (m_externalPort == 0)
            return;
        // A lifetime of 0 and no external port ends the mapping of our internal port.
        natpmpresp_t response {};
        request(m_localPort, 0, 0, &response);
        // Cleared whatever the gateway answered, so a second remove() sends nothing and a later
        // map() starts from the local port again.
        m_externalPort = 0;
    }

private:
    int request(quint16 localPort, quint16 external, quint32 lifetime, natpmpresp_t *response)
    {
        const int sent = sendnewportmappingrequest(
            &m_natpmp, NATPMP_PROTOCOL_TCP, localPort, external, lifetime);
        if (sent < 0)
            return sent;
        return awaitResponse(&m_natpmp, response, QDeadlineTimer(m_timeout));
    }

    natpmp_t m_natpmp;
    QHostAddress m_externalAddress;
    std::chrono::milliseconds m_timeout;
    quint16 m_localPort = 0;
    quint16 m_externalPort = 0;
};

} // namespace

namespace PortMappers {

std::unique_ptr<PortMapper> findNatPmp(std::chrono::milliseconds timeout, QString *problem)
{
    natpmp_t natpmp {};
    int result = initnatpmp(&natpmp, 0, 0);
    // PortMappingWorker::attempt() recognises an absent gateway by the start of this text, "no
    // NAT-PMP gateway", so a change of wording must be made there too.
    if (result < 0) {
        *problem = QStringLiteral("no NAT-PMP gateway: ") + natPmpError(result);
        return nullptr;
    }
    natpmpresp_t response {};
    result = sendpublicaddressrequest(&natpmp);
    if (result >= 0)
        result = awaitResponse(&natpmp, &response, QDeadlineTimer(timeout));
    if (result < 0 || response.type != NATPMP_RESPTYPE_PUBLICADDRESS) {
        closenatpmp(&natpmp);
        // Silence, or a port unreachable from a router without NAT-PMP: nobody there.
        *problem = result == NATPMP_TRYAGAIN || result == NATPMP_ERR_NOGATEWAYSUPPORT
                || result == NATPMP_ERR_RECVFROM
            ? QStringLiteral("no NAT-PMP gateway answered")
            : QStringLiteral("the NAT-PMP gateway failed: ") + natPmpError(result);
        return nullptr;
    }
    // s_addr is in network byte order and QHostAddress takes host order: bytes 192, 0, 2, 1 become
    // 0xC0000201.
    const QHostAddress external(qFromBigEndian(quint32(response.pnu.publicaddress.addr.s_addr)));
    return std::make_unique<NatPmpMapper>(natpmp, external, timeout);
}

} // namespace PortMappers
