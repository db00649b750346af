// Test-only, run under Wine by wine_secret_file.sh: the secret file's access check against
// files whose owner and access list are set here through the security API, as a user's
// Explorer or icacls would leave them. Rules are written in SDDL; "ME" stands for this account.
#include "secret_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <qt_windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

QString currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    BYTE buffer[256];
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t *text = nullptr;
    if (!ok || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &text))
        return {};
    const QString sid = QString::fromWCharArray(text);
    LocalFree(text);
    return sid;
}

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Gives PATH the owner (when SDDL names one) and exactly the access list of SDDL, nothing
// inherited. Empty on success, else what failed.
QString applySddl(const QString &path, const QString &sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            reinterpret_cast<const wchar_t *>(sddl.utf16()), SDDL_REVISION_1, &descriptor, nullptr))
        return QStringLiteral("SDDL %1 not understood (%2)").arg(sddl).arg(GetLastError());
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner)
        what |= OWNER_SECURITY_INFORMATION;
    std::wstring name = native(path);
    const DWORD result
        = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (result != ERROR_SUCCESS)
        return QStringLiteral("SetNamedSecurityInfoW failed with %1").arg(result);
    return {};
}

// The access list the system reports for PATH, in SDDL.
QString keptSddl(const QString &path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(native(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
            nullptr, nullptr, nullptr, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return {};
    wchar_t *text = nullptr;
    QString sddl;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        sddl = QString::fromWCharArray(text);
        LocalFree(text);
    }
    LocalFree(descriptor);
    return sddl;
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

const QByteArray kSecret("s3cret pass\r\n");

} // namespace

class TstSecretFileWin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void accessLists_data();
    void accessLists();
    void inheritedFromFolder_data();
    void inheritedFromFolder();

private:
    QString m_me;
    bool m_keepsLists = false;
};

void TstSecretFileWin::initTestCase()
{
    m_me = currentUserSid();
    QVERIFY(m_me.startsWith(QLatin1String("S-1-")));
    // Wine keeps no access list of its own: it shows one made from the Unix mode bits (owner,
    // SYSTEM, Everyone) and turns one that is set into mode bits. Rows that name other
    // accounts only run where the list set is the list kept.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString probe = dir.filePath(QStringLiteral("probe"));
    QVERIFY(writeFile(probe, "x"));
    const QString applied
        = applySddl(probe, QStringLiteral("D:P(A;;FA;;;%1)(A;;FR;;;BU)").arg(m_me));
    QVERIFY2(applied.isEmpty(), qPrintable(applied));
    m_keepsLists = keptSddl(probe).contains(QLatin1String(";;;BU)"));
    if (!m_keepsLists)
        qInfo("this system keeps no access lists beyond what its mode bits say (Wine): rows that "
              "need them are skipped");
}

void TstSecretFileWin::accessLists_data()
{
    QTest::addColumn<QString>("sddl");
    QTest::addColumn<bool>("needsLists"); // names accounts a mode bit cannot stand for
    QTest::addColumn<QString>("reason"); // empty when the secret is read

    QTest::newRow("only me") << "O:MED:P(A;;FA;;;ME)" << false << "";
    QTest::newRow("me, SYSTEM and Administrators")
        << "O:MED:P(A;;FA;;;ME)(A;;FA;;;SY)(A;;FA;;;BA)" << false << "";
    QTest::newRow("Everyone, generic read")
        << "O:MED:P(A;;FA;;;ME)(A;;GR;;;WD)" << false << "Everyone may read";
    QTest::newRow("Everyone may change it")
        << "O:MED:P(A;;FA;;;ME)(A;;FW;;;WD)" << false << "Everyone may read";
    QTest::newRow("Users may see its attributes")
        << "O:MED:P(A;;FA;;;ME)(A;;0x100080;;;BU)" << true << "";
    QTest::newRow("an entry only for what a folder holds")
        << "O:MED:P(A;;FA;;;ME)(A;OIIO;FR;;;BU)" << true << "";
    QTest::newRow("Users may read")
        << "O:MED:P(A;;FA;;;ME)(A;;FR;;;BU)" << true << "BUILTIN\\Users may read";
    QTest::newRow("Authenticated Users, read data only")
        << "O:MED:P(A;;FA;;;ME)(A;;0x1;;;AU)" << true << "Authenticated Users may read";
    QTest::newRow("Guests, all") << "O:MED:P(A;;FA;;;ME)(A;;GA;;;BG)" << true << "Guests may read";
    QTest::newRow("Users may rewrite the list")
        << "O:MED:P(A;;FA;;;ME)(A;;WD;;;BU)" << true << "Users may read";
    QTest::newRow("a deny first does not excuse an allow")
        << "O:MED:P(D;;FA;;;BU)(A;;FA;;;ME)(A;;FR;;;BU)" << true << "Users may read";
    QTest::newRow("no access list at all")
        << "O:MED:NO_ACCESS_CONTROL" << true << "has no access list";
    QTest::newRow("owned by SYSTEM")
        << "O:SYD:P(A;;FA;;;ME)(A;;FA;;;SY)" << true << "belongs to another user";
}

void TstSecretFileWin::accessLists()
{
    QFETCH(QString, sddl);
    QFETCH(bool, needsLists);
    QFETCH(QString, reason);
    if (needsLists && !m_keepsLists)
        QSKIP("this system keeps no such access list");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("relay-password"));
    QVERIFY(writeFile(path, kSecret));
    const QString applied = applySddl(path, QString(sddl).replace(QLatin1String("ME"), m_me));
    QVERIFY2(applied.isEmpty(), qPrintable(applied));

    QString error;
    const auto secret = SecretFile::read(path, &error);
    if (reason.isEmpty()) {
        QVERIFY2(secret, qPrintable(error));
        QCOMPARE(*secret, QByteArray("s3cret pass"));
    } else {
        QVERIFY(!secret);
        QVERIFY2(error.startsWith(path + QLatin1String(": ")), qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY2(!error.contains(QLatin1String("s3cret")), qPrintable(error));
    }
    // Put back what lets the temporary folder be removed.
    applySddl(path, QStringLiteral("D:P(A;;FA;;;%1)").arg(m_me));
}

// A file made in a folder takes the folder's inheritable entries, as under C:\ or a shared
// folder where "Users: Read" comes down to every new file.
void TstSecretFileWin::inheritedFromFolder_data()
{
    QTest::addColumn<QString>("folderSddl");
    QTest::addColumn<QString>("reason");

    QTest::newRow("a profile-like folder") << "D:P(A;OICI;FA;;;ME)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                                           << "";
    QTest::newRow("Users read what is made here")
        << "D:P(A;OICI;FA;;;ME)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
        << "BUILTIN\\Users may read";
}

void TstSecretFileWin::inheritedFromFolder()
{
    QFETCH(QString, folderSddl);
    QFETCH(QString, reason);
    if (!m_keepsLists)
        QSKIP("this system keeps no access list to inherit");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("secrets"));
    QVERIFY(QDir().mkpath(folder));
    const QString applied
        = applySddl(folder, QString(folderSddl).replace(QLatin1String("ME"), m_me));
    QVERIFY2(applied.isEmpty(), qPrintable(applied));
    const QString path = folder + QLatin1String("/broker-password");
    QVERIFY(writeFile(path, kSecret));

    QString error;
    const auto secret = SecretFile::read(path, &error);
    if (reason.isEmpty())
        QVERIFY2(secret, qPrintable(error));
    else
        QVERIFY2(!secret && error.contains(reason), qPrintable(error));
}

QTEST_GUILESS_MAIN(TstSecretFileWin)
#include "tst_secret_file_win.moc"
