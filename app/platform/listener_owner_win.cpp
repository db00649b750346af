/*
 * Tells who listens on a TCP port where a loopback connection could reach them: nobody, this user,
 * someone else, or unknown. ofLoopbackPort gathers the owning pids from the IPv4 table, then the
 * IPv6 one, keeping rows whose address accepts loopback traffic. It then compares the user SID of
 * each owner with this process's own and stops at the first that differs. A SID here is a pointer
 * into its token buffer, so that buffer has to outlive the comparison.
 */
#include <QtGlobal>

#if defined(Q_OS_WIN)

// winsock2 before anything that may include windows.h, which would pull in the old winsock.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <sddl.h>
// clang-format on

#include "platform/listener_owner.h"

#include <QList>

#include <memory>
#include <vector>

namespace {

struct HandleCloser
{
    void operator()(HANDLE h) const
    {
        if (h)
            CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

bool reachesLoopbackV4(DWORD address)
{
    return address == htonl(INADDR_ANY) || (ntohl(address) >> 24) == 127;
}

bool reachesLoopbackV6(const UCHAR (&a)[16])
{
    bool zeroTen = true;
    for (int i = 0; i < 10; ++i)
        zeroTen = zeroTen && a[i] == 0;
    if (!zeroTen)
        return false;
    bool zeroRest = true;
    for (int i = 10; i < 15; ++i)
        zeroRest = zeroRest && a[i] == 0;
    // With bytes 0 to 14 zero, the last one decides: 0 is ::, 1 is ::1.
    const bool unspecifiedOrLoopback = zeroRest && (a[15] == 0 || a[15] == 1);
    const bool mapped = a[10] == 0xff && a[11] == 0xff
        && (a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0));
    return unspecifiedOrLoopback || mapped;
}

// The table of listeners with their owning processes for one address family; empty on failure.
std::vector<char> listenerTable(ULONG family, bool *ok)
{
    std::vector<char> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls: ask again with the size it says.
    for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        // The first pass has size 0 and a null buffer, so it only learns the size needed; at most
        // four more passes fetch the table.
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
            TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    *ok = result == NO_ERROR;
    if (!*ok)
        buffer.clear();
    return buffer;
}

// The user SID of a process's token; empty when it cannot be read.
std::vector<char> tokenUser(HANDLE process)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken))
        return {};
    const Handle token(rawToken);
    DWORD size = 0;
    // Expected to fail: it only fills in the size, as the length of a SID varies.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

QString sidText(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        return QString::fromWCharArray(domain, int(domainSize)) + QLatin1Char('\\')
            + QString::fromWCharArray(name, int(nameSize));
    }
    // No account name was found for this SID, so fall back on its S-1-... string, which the system
    // allocates and LocalFree must release.
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        const QString out = QString::fromWCharArray(text);
        LocalFree(text);
        return out;
    }
    return QStringLiteral("an unknown user");
}

// Empty when the process is this user's; else who holds it.
QString foreignOwner(DWORD pid, PSID me)
{
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // Another user's process (or the system's) may not even be opened: not ours.
    if (!process)
        return QStringLiteral("process %1 of another user").arg(pid);
    const std::vector<char> user = tokenUser(process.get());
    if (user.empty())
        return QStringLiteral("process %1 of another user").arg(pid);
    const PSID sid = reinterpret_cast<const TOKEN_USER *>(user.data())->User.Sid;
    if (EqualSid(sid, me))
        return {};
    // The pid goes in first, so a percent sign in an account name is not taken for a placeholder.
    return QStringLiteral("process %1 of %2").arg(pid).arg(sidText(sid));
}

} // namespace

ListenerOwner::Finding ListenerOwner::ofLoopbackPort(quint16 port)
{
    QList<DWORD> pids;
    bool ok = false;
    const std::vector<char> v4 = listenerTable(AF_INET, &ok);
    if (!ok)
        return {Finding::Kind::Unknown, QStringLiteral("the TCP listener table cannot be read")};
    const auto *table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(v4.data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &row = table4->table[i];
        // The port sits in the low 16 bits in network order: 8080 (0x1F90) is read as 0x901F and
        // ntohs swaps it back.
        if (row.dwState == MIB_TCP_STATE_LISTEN && ntohs(u_short(row.dwLocalPort)) == port
            && reachesLoopbackV4(row.dwLocalAddr))
            pids.append(row.dwOwningPid);
    }
    // Absent when the system has no IPv6.
    const std::vector<char> v6 = listenerTable(AF_INET6, &ok);
    if (ok) {
        const auto *table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(v6.data());
        for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &row = table6->table[i];
            if (row.dwState == MIB_TCP_STATE_LISTEN && ntohs(u_short(row.dwLocalPort)) == port
                && reachesLoopbackV6(row.ucLocalAddr))
                pids.append(row.dwOwningPid);
        }
    }
    if (pids.isEmpty())
        return {Finding::Kind::Nothing, {}};

    const std::vector<char> self = tokenUser(GetCurrentProcess());
    if (self.empty())
        return {Finding::Kind::Unknown, QStringLiteral("this process's user cannot be read")};
    const PSID me = reinterpret_cast<const TOKEN_USER *>(self.data())->User.Sid;
    // Several processes can share the port on different addresses, so Own needs every pid to pass;
    // a pid listed for both families is just checked twice.
    for (const DWORD pid : std::as_const(pids)) {
        const QString owner = foreignOwner(pid, me);
        if (!owner.isEmpty())
            return {Finding::Kind::Foreign, owner};
    }
    return {Finding::Kind::Own, {}};
}

#endif
