/*
 * Finds a connected UPnP IGD with miniupnpc and maps a TCP port on it. findUpnpIgd() runs
 * discovery, picks the device and learns this machine's LAN address, then hands the library's URLs
 * to an UpnpIgdMapper, which frees them at its end. map() asks for the same external port first
 * and moves to random high ones while others hold it. The port and lease that worked are
 * remembered, so a renewal repeats them and remove() deletes the right entry.
 */
#include "port_mapping/port_mapper.h"

#include <QNetworkInterface>

#include <QRandomGenerator>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

namespace {

// An interface that is up, not loopback, with an IPv4 address: where a router can answer.
bool hasNetwork()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &e : i.addressEntries()) {
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol)
                return true;
        }
    }
    return false;
}

constexpr char kDescription[] = "Vantorelle host";
constexpr char kTcp[] = "TCP";
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;
// Other external ports tried when the same one is someone else's.
constexpr int kOtherPortTries = 8;

// strupnperror() returns null for a code it does not know, so the bare number is shown then; a
// known one reads like "ConflictInMappingEntry (718)".
QString upnpError(int code)
{
    const char *text = strupnperror(code);
    return text ? QStringLiteral("%1 (%2)").arg(QString::fromLatin1(text)).arg(code)
                : QStringLiteral("error %1").arg(code);
}

class UpnpIgdMapper final : public PortMapper
{
public:
    // The struct copy shares the strings `urls` points to, and the destructor frees them: the
    // caller must not free them after this, and copying the mapper would free them twice.
    UpnpIgdMapper(const UPNPUrls &urls, const IGDdatas &data, QHostAddress lanAddress)
        : m_urls(urls)
        , m_data(data)
        , m_lanAddress(std::move(lanAddress))
    { }
    ~UpnpIgdMapper() override { FreeUPNPUrls(&m_urls); }
    UpnpIgdMapper(const UpnpIgdMapper &) = delete;
    UpnpIgdMapper &operator=(const UpnpIgdMapper &) = delete;

    QString protocol() const override { return QStringLiteral("UPnP IGD"); }

    std::optional<MappedPort> map(
        quint16 localPort, std::chrono::seconds lease, QString *problem) override
    {
        // m_lease is also 0 before the first mapping, so the port is tested too; otherwise the
        // first request would ask for a permanent mapping.
        if (m_lease.count() == 0 && m_externalPort != 0)
            lease = std::chrono::seconds(0); // the router only keeps permanent ones
        const QByteArray internalPort = QByteArray::number(localPort);
        const QByteArray client = m_lanAddress.toString().toLatin1();
        quint16 external = m_externalPort ? m_externalPort : localPort;
        // Nine ports at most: the wanted one, then eight random ones from 49152 to 65535, as the
        // upper bound of bounded() is exclusive.
        for (int attempt = 0; attempt <= kOtherPortTries; ++attempt) {
            const QByteArray externalText = QByteArray::number(external);
            int result = add(externalText, internalPort, client, lease);
            // The same port is asked for again without an end. `lease` stays 0 for the attempts
            // after this one and goes into m_lease, so renewals skip the refused request.
            if (result == kOnlyPermanentLeasesSupported) {
                lease = std::chrono::seconds(0);
                result = add(externalText, internalPort, client, lease);
            }
            // A conflict may be with our own earlier entry; if the router names this machine and
            // port as its target, it counts as mapped.
            if (result == UPNPCOMMAND_SUCCESS
                || (result == kConflictInMappingEntry
                    && isOurs(externalText, client, internalPort))) {
                m_externalPort = external;
                m_lease = lease;
                // The outside address is asked for on each successful call, so a renewal reports a
                // new one if the router's has changed.
                return MappedPort {externalAddress(), external, lease};
            }
            // Another port helps only against a conflict; any other refusal ends the search.
            if (result != kConflictInMappingEntry) {
                *problem = QStringLiteral("the UPnP IGD refused the mapping: ") + upnpError(result);
                return std::nullopt;
            }
            // Someone else's: another port, out of the range hosts rarely use.
            external = quint16(QRandomGenerator::global()->bounded(49152, 65536));
        }
        *problem = QStringLiteral("the UPnP IGD has every external port tried mapped to others");
        return std::nullopt;
    }

    void remove() override
    {
        if (m_externalPort == 0)
            return;
        UPNP_DeletePortMapping(m_urls.controlURL, m_data.first.servicetype,
            QByteArray::number(m_externalPort).constData(), kTcp, nullptr);
        m_externalPort = 0;
    }

private:
    // Returns the library's code, UPNPCOMMAND_SUCCESS or an error. The null argument leaves the
    // remote host open, and the lease goes out as decimal text in seconds, "3600" or "0" for a
    // permanent one.
    int add(const QByteArray &external, const QByteArray &internal, const QByteArray &client,
        std::chrono::seconds lease)
    {
        return UPNP_AddPortMapping(m_urls.controlURL, m_data.first.servicetype,
            external.constData(), internal.constData(), client.constData(), kDescription, kTcp,
            nullptr, QByteArray::number(qint64(lease.count())).constData());
    }

    // A mapping of ours left from before (a host that did not stop cleanly) is taken over.
    bool isOurs(const QByteArray &external, const QByteArray &client, const QByteArray &internal)
    {
        // The library call takes no sizes for these buffers, so they must not become smaller than
        // what it writes.
        char intClient[40] = {};
        char intPort[8] = {};
        char desc[96] = {};
        char enabled[8] = {};
        char leaseDuration[24] = {};
        if (UPNP_GetSpecificPortMappingEntry(m_urls.controlURL, m_data.first.servicetype,
                external.constData(), kTcp, nullptr, intClient, intPort, desc, enabled,
                leaseDuration)
            != UPNPCOMMAND_SUCCESS)
            return false;
        // The router's text is parsed and written out again before the comparison. An unusable one
        // becomes an empty string, which cannot match, as findUpnpIgd() refuses a null LAN
        // address.
        return RouterReply::ipv4(intClient, sizeof intClient).toString().toLatin1() == client
            && QByteArray(intPort, qsizetype(::strnlen(intPort, sizeof intPort))) == internal;
    }

    QHostAddress externalAddress()
    {
        char text[40] = {};
        if (UPNP_GetExternalIPAddress(m_urls.controlURL, m_data.first.servicetype, text)
            != UPNPCOMMAND_SUCCESS)
            return {};
        return RouterReply::ipv4(text, sizeof text);
    }

    UPNPUrls m_urls;
    IGDdatas m_data;
    QHostAddress m_lanAddress;
    quint16 m_externalPort = 0;
    std::chrono::seconds m_lease {0};
};

} // namespace

namespace PortMappers {

// PortMappingWorker::attempt() takes a problem ending in "answered" to mean that no router is
// there, so the other texts must not end that way.
std::unique_ptr<PortMapper> findUpnpIgd(std::chrono::milliseconds timeout, QString *problem)
{
    // Without a network the library's discovery would only write its failed sends to standard
    // error, which is the backend's console.
    if (!hasNetwork()) {
        *problem = QStringLiteral("no UPnP IGD answered");
        return nullptr;
    }
    int error = 0;
    UPNPDev *devices
        = upnpDiscover(int(timeout.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) {
        *problem = QStringLiteral("no UPnP IGD answered");
        return nullptr;
    }
    UPNPUrls urls {};
    IGDdatas data {};
    char lanAddress[64] = {};
#if MINIUPNPC_API_VERSION >= 18
    // From this API version on the call wants a buffer for the outside address too; it is not read
    // here, since externalAddress() asks for it with each mapping.
    char wanAddress[64] = {};
    const int found = UPNP_GetValidIGD(
        devices, &urls, &data, lanAddress, sizeof lanAddress, wanAddress, sizeof wanAddress);
#else
    const int found = UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress);
#endif
    freeUPNPDevlist(devices);
    // Only 1, a connected IGD, is accepted. With 0 nothing was found and there are no URLs to
    // free; other results may have filled them in.
    if (found != 1) {
        if (found != 0)
            FreeUPNPUrls(&urls);
        *problem = found == 0 ? QStringLiteral("no UPnP IGD answered")
                              : QStringLiteral("the UPnP IGD found is not connected");
        return nullptr;
    }
    QHostAddress lan = RouterReply::ipv4(lanAddress, sizeof lanAddress);
    // The LAN address becomes the target of the mapping and the control URL receives each command,
    // so neither can be missing.
    if (lan.isNull() || urls.controlURL == nullptr || urls.controlURL[0] == '\0') {
        FreeUPNPUrls(&urls);
        *problem = QStringLiteral("the UPnP IGD's description is unusable");
        return nullptr;
    }
    return std::make_unique<UpnpIgdMapper>(urls, data, std::move(lan));
}

} // namespace PortMappers
