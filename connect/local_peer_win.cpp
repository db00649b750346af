#include "local_peer.h"

#include <QByteArray>

#include <memory>
#include <vector>

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

namespace {
struct HandleCloser
{
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user a process token stands for.
std::vector<BYTE> tokenUser(HANDLE token)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

std::vector<BYTE> userOfProcess(DWORD pid)
{
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return {};
    HANDLE token = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token))
        return {};
    Handle owned(token);
    return tokenUser(token);
}

std::vector<BYTE> ownUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    Handle owned(token);
    return tokenUser(token);
}

// The table of TCP connections with their processes, for one family.
std::vector<BYTE> connectionTable(ULONG family)
{
    std::vector<BYTE> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size,
            FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (status == NO_ERROR)
            return table;
        if (status != ERROR_INSUFFICIENT_BUFFER)
            return {};
        table.resize(size);
    }
    return {};
}

// The process whose connection has `peer` as its own end and `ours` as the other; 0 if none.
DWORD owningProcess(const sockaddr_storage &peer, const sockaddr_storage &ours)
{
    if (peer.ss_family == AF_INET) {
        const auto &p = reinterpret_cast<const sockaddr_in &>(peer);
        const auto &o = reinterpret_cast<const sockaddr_in &>(ours);
        const std::vector<BYTE> buffer = connectionTable(AF_INET);
        if (buffer.empty())
            return 0;
        const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID &row = table->table[i];
            if (row.dwLocalAddr == p.sin_addr.s_addr && u_short(row.dwLocalPort) == p.sin_port
                && row.dwRemoteAddr == o.sin_addr.s_addr && u_short(row.dwRemotePort) == o.sin_port)
                return row.dwOwningPid;
        }
        return 0;
    }
    const auto &p = reinterpret_cast<const sockaddr_in6 &>(peer);
    const auto &o = reinterpret_cast<const sockaddr_in6 &>(ours);
    const std::vector<BYTE> buffer = connectionTable(AF_INET6);
    if (buffer.empty())
        return 0;
    const auto *table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID &row = table->table[i];
        if (memcmp(row.ucLocalAddr, &p.sin6_addr, 16) == 0
            && u_short(row.dwLocalPort) == p.sin6_port
            && memcmp(row.ucRemoteAddr, &o.sin6_addr, 16) == 0
            && u_short(row.dwRemotePort) == o.sin6_port)
            return row.dwOwningPid;
    }
    return 0;
}
} // namespace

QString LocalPeer::refusal(qintptr descriptor)
{
    sockaddr_storage ours {}, peer {};
    int oursLength = sizeof ours, peerLength = sizeof peer;
    const auto s = SOCKET(descriptor);
    if (getsockname(s, reinterpret_cast<sockaddr *>(&ours), &oursLength) != 0
        || getpeername(s, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
        return QStringLiteral("its address is unknown (error %1)").arg(WSAGetLastError());
    if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
        || peer.ss_family != ours.ss_family)
        return QStringLiteral("it is not a TCP connection of this machine");
    const DWORD pid = owningProcess(peer, ours);
    if (pid == 0)
        return QStringLiteral("no process of this machine holds its socket");
    const std::vector<BYTE> theirs = userOfProcess(pid);
    const std::vector<BYTE> mine = ownUser();
    if (mine.empty())
        return QStringLiteral("this process's own user is unknown");
    // A process this user may not look into is another user's.
    if (theirs.empty()
        || !EqualSid(reinterpret_cast<const TOKEN_USER *>(theirs.data())->User.Sid,
            reinterpret_cast<const TOKEN_USER *>(mine.data())->User.Sid))
        return QStringLiteral("it belongs to process %1 of another user").arg(pid);
    return {};
}
