#include "secret_file.h"

#include <QDir>

#include <qt_windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace {

// Rights that read the file, change it, or let the holder give itself those: another account
// holding any of them can learn or replace the secret.
constexpr ACCESS_MASK kReaching = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ
    | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

struct LocalFreer
{
    void operator()(void *memory) const { LocalFree(memory); }
};

// The SID of the account this process runs as, from its token (not from the thread's).
std::vector<BYTE> currentUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!ok)
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
    std::vector<BYTE> copy(GetLengthSid(sid));
    if (!CopySid(DWORD(copy.size()), copy.data(), sid))
        return {};
    return copy;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != FALSE;
}

// "DOMAIN\name" for the account, or its S-1-... form when the name cannot be found.
QString accountName(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        const QString account = QString::fromWCharArray(name, int(nameSize));
        if (domainSize == 0)
            return account;
        return QString::fromWCharArray(domain, int(domainSize)) + QLatin1Char('\\') + account;
    }
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("another account");
    const std::unique_ptr<wchar_t, LocalFreer> held(text);
    return QString::fromWCharArray(text);
}

// The SID an access-allowed entry is for, or null for entries of other kinds.
PSID allowedSid(const ACE_HEADER *header, ACCESS_MASK *mask)
{
    switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE: {
        const auto *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(header);
        *mask = ace->Mask;
        return PSID(&ace->SidStart);
    }
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto *ace = reinterpret_cast<const ACCESS_ALLOWED_CALLBACK_ACE *>(header);
        *mask = ace->Mask;
        return PSID(&ace->SidStart);
    }
    default:
        return nullptr;
    }
}

} // namespace

// The file's owner must be this account and its access list may let no one else read or
// change it but SYSTEM and the Administrators, who can take any file anyway. Deny entries are
// not weighed: an allowing entry for another account is refused even if a deny stands before it.
QString SecretFile::whyOthersCanReach(const QString &path)
{
    const std::vector<BYTE> user = currentUser();
    if (user.empty())
        return QStringLiteral("cannot be examined (this account's identity is unknown)");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    if (GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
            &descriptor)
        != ERROR_SUCCESS)
        return QStringLiteral("cannot be examined");
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    const PSID self = PSID(const_cast<BYTE *>(user.data()));
    if (!owner || !EqualSid(owner, self))
        return QStringLiteral("belongs to another user");
    if (!dacl)
        return QStringLiteral("has no access list, so everyone may read or change it");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return QStringLiteral("cannot be examined");
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue; // for what is created inside, not for this file
        ACCESS_MASK mask = 0;
        const PSID sid = allowedSid(header, &mask);
        if (!sid || !(mask & kReaching) || EqualSid(sid, self)
            || isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid))
            continue;
        return QStringLiteral("%1 may read or change it (leave only yourself, SYSTEM and "
                              "Administrators in its permissions)")
            .arg(accountName(sid));
    }
    return {};
}
