// The STUN codec against RFC 5769's test vectors, its own round trips and hostile input; the
// relay URLs the settings and the client tool take.
#include "turn/relay_url.h"
#include "turn/stun_message.h"

#include <QTest>

namespace {
// Drops the spaces before decoding, so a literal can be grouped by attribute: "00080004 01020304"
// gives eight bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// RFC 5769, 2.1 to 2.4.
const QByteArray kRequest = hex("000100582112a442b7e7a701bc34d686fa87dfae"
                                "802200105354554e20746573742063 6c69656e74"
                                "002400046e0001ff"
                                "80290008932ff9b151263b36"
                                "000600096576746a3a68367659202020"
                                "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
                                "80280004e57a3bcf");
// The header's length 0x003c is 60, which leaves out the 20-byte header: 80 bytes in all. The
// address value undoes to port 0xa147 ^ 0x2112 = 0x8055 = 32853 and to e112a643 ^ 2112a442 =
// c0000201, or 192.0.2.1.
const QByteArray kResponseV4 = hex("0101003c2112a442b7e7a701bc34d686fa87dfae"
                                   "8022000b7465737420766563746f7220"
                                   "002000080001a147e112a643"
                                   "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
                                   "80280004c07d4c96");
// An IPv6 address is XORed with the magic cookie followed by the transaction ID, so the whole
// header is needed to read it back. Its first four bytes give 0113a9fa ^ 2112a442 = 20010db8.
const QByteArray kResponseV6 = hex("010100482112a442b7e7a701bc34d686fa87dfae"
                                   "8022000b7465737420766563746f7220"
                                   "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
                                   "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
                                   "80280004c8fb0b4c");
// Ends with MESSAGE-INTEGRITY and has no FINGERPRINT. Its padding is zero bytes, where the vectors
// above pad with spaces, so this is the one that an encoder writing zeros can reproduce byte for
// byte.
const QByteArray kLongTermRequest = hex("000100602112a44278ad3433c6ad72c029da412e"
                                        "00060012e3839ee38388e383aae38383e382afe382b90000"
                                        "0015001c662f2f3439396b39353464364f4c33346f4c3946"
                                        "5354767936347341"
                                        "0014000b6578616d706c652e6f726700"
                                        "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666");
// A short-term password is the HMAC key as it stands; long-term credentials go through
// Stun::longTermKey() first.
const QByteArray kShortTermKey = "VOkJxbRl1RmTxUk/WvJxBt";
// Six characters of three UTF-8 bytes each: the 18 (0x0012) that the long-term request gives as
// its USERNAME length.
const QString kMatrix = QString::fromUtf8("\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9");

// A message of our own with an attribute of every kind the relay client uses.
Stun::Message sample()
{
    Stun::Message m = Stun::Message::request(Stun::Connect);
    // Has to stay the first attribute: other tests patch it by offset. After the 20-byte header
    // come its type at 20, its length at 22 and its eight-byte value at 24 to 31.
    m.addAddress(Stun::XorPeerAddress, {QHostAddress(QStringLiteral("203.0.113.9")), 49152});
    m.addAddress(Stun::XorRelayedAddress, {QHostAddress(QStringLiteral("2001:db8::7")), 3478});
    m.addU32(Stun::Lifetime, 600);
    m.add(Stun::ConnectionId, hex("0a0b0c0d"));
    // Ten bytes, so the encoder has to add two bytes of padding that the decoder must not hand
    // back as part of the value.
    m.add(Stun::Username, "odd-length");
    return m;
}

// Overwrites the header's length field, high byte first: 300 becomes 01 2C. The field counts what
// follows the header, so callers pass the total size less 20. The array must already hold those
// bytes.
void setLength(QByteArray &bytes, int length)
{
    bytes[2] = char(length >> 8);
    bytes[3] = char(length & 0xFF);
}
} // namespace

// Qt Test runs the private slots. A slot with the suffix _data fills a table, and the slot of the
// same name without it then runs once for each row. The class has no fields, so no test depends on
// what another left behind.
class TestStunMessage : public QObject
{
    Q_OBJECT

private slots:
    // An empty "mapped" marks a request: the checks on the class, the address and SOFTWARE are
    // then left out.
    void rfc5769Vectors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("fingerprint");
        QTest::addColumn<QString>("mapped");
        QTest::newRow("request") << kRequest << kShortTermKey << true << QString();
        QTest::newRow("IPv4 response") << kResponseV4 << kShortTermKey << true << "192.0.2.1:32853";
        QTest::newRow("IPv6 response") << kResponseV6 << kShortTermKey << true
                                       << "[2001:db8:1234:5678:11:2233:4455:6677]:32853";
        QTest::newRow("long-term request")
            << kLongTermRequest
            << Stun::longTermKey(
                   kMatrix, QStringLiteral("example.org"), QStringLiteral("TheMatrIX"))
            << false << QString();
    }

    void rfc5769Vectors()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, key);
        QFETCH(bool, fingerprint);
        QFETCH(QString, mapped);
        // The size comes from the header's length field plus the 20 bytes of the header, and must
        // cover the vector exactly.
        QCOMPARE(Stun::messageSize(bytes), bytes.size());
        const Stun::Decoded d = Stun::decode(bytes);
        QVERIFY2(d.message, qPrintable(d.error));
        // fingerprintAt is an offset into the bytes; a negative one means that the message has no
        // FINGERPRINT.
        QCOMPARE(d.fingerprintAt >= 0, fingerprint);
        QVERIFY(Stun::integrityMatches(bytes, d, key));
        // The same message with a slightly different key must fail, or a check that accepts
        // everything would pass the line above.
        QVERIFY(!Stun::integrityMatches(bytes, d, key + "x"));
        if (!mapped.isEmpty()) {
            QCOMPARE(d.message->cls, Stun::Class::Success);
            QCOMPARE(d.message->address(Stun::XorMappedAddress)->toString(), mapped);
            QCOMPARE(d.message->value(Stun::Software), QByteArray("test vector"));
        }
    }

    // Compares whole messages, so the attributes must go in in the vector's order and each byte of
    // padding counts. The class is left at its default, which has to be the request for the type
    // to come out as 0x0001.
    void encodesTheLongTermVector()
    {
        Stun::Message m;
        m.method = Stun::Binding;
        m.transactionId = hex("78ad3433c6ad72c029da412e");
        m.add(Stun::Username, kMatrix.toUtf8());
        m.add(Stun::Nonce, "f//499k954d6OL34oL9FSTvy64sA");
        m.add(Stun::Realm, "example.org");
        QCOMPARE(m.encode(Stun::longTermKey(
                     kMatrix, QStringLiteral("example.org"), QStringLiteral("TheMatrIX"))),
            kLongTermRequest);
    }

    // Only the attribute's value is compared here: the response vectors pad SOFTWARE with a space,
    // so the whole messages are no match for an encoder that pads with zeros.
    void encodesTheVectorsAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("IPv4") << "192.0.2.1" << hex("0001a147e112a643");
        QTest::newRow("IPv6") << "2001:db8:1234:5678:11:2233:4455:6677"
                              << hex("0002a1470113a9faa5d3f179bc25f4b5bed2b9d9");
    }

    void encodesTheVectorsAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, value);
        Stun::Message m;
        m.cls = Stun::Class::Success;
        // Set before the address is added, because the last twelve bytes of an IPv6 value are
        // XORed with this ID. For IPv4 the cookie alone is used.
        m.transactionId = hex("b7e7a701bc34d686fa87dfae");
        m.addAddress(Stun::XorMappedAddress, {QHostAddress(address), 32853});
        QCOMPARE(*m.value(Stun::XorMappedAddress), value);
    }

    // The four pairings of key and fingerprint. An empty key means that no MESSAGE-INTEGRITY is
    // written.
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("fingerprint");
        QTest::newRow("plain") << QByteArray() << false;
        QTest::newRow("signed") << Stun::longTermKey("u", "r", "p") << false;
        QTest::newRow("signed with a fingerprint") << Stun::longTermKey("u", "r", "p") << true;
        QTest::newRow("fingerprint only") << QByteArray() << true;
    }

    void roundTrip()
    {
        QFETCH(QByteArray, key);
        QFETCH(bool, fingerprint);
        const Stun::Message m = sample();
        const QByteArray bytes = m.encode(key, fingerprint);
        QCOMPARE(bytes.size() % 4, 0);
        const Stun::Decoded d = Stun::decode(bytes);
        QVERIFY2(d.message, qPrintable(d.error));
        QCOMPARE(d.message->method, quint16(Stun::Connect));
        QCOMPARE(d.message->cls, Stun::Class::Request);
        QCOMPARE(d.message->transactionId, m.transactionId);
        // Equal lists also show that the padding is gone from the values and that
        // MESSAGE-INTEGRITY and FINGERPRINT, which encode() adds, are not listed as attributes.
        QCOMPARE(d.message->attributes, m.attributes);
        QCOMPARE(d.message->address(Stun::XorPeerAddress)->toString(), "203.0.113.9:49152");
        QCOMPARE(d.message->address(Stun::XorRelayedAddress)->toString(), "[2001:db8::7]:3478");
        QCOMPARE(d.message->u32(Stun::Lifetime), 600u);
        QCOMPARE(d.fingerprintAt >= 0, fingerprint);
        // In the rows without a key both the key and the tag are absent, and that must count as no
        // match.
        QCOMPARE(Stun::integrityMatches(bytes, d, key), !key.isEmpty());
    }

    // The type field has the two class bits in the midst of the twelve method bits, at bits 4 and
    // 8: a Binding success is 0x0101. Method 0xFFF sets each method bit, so a class bit that lands
    // on one of them shows up. Eight methods by four classes make 32 rows.
    void methodsAndClassesSurviveTheTypeField_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<int>("cls");
        const QList<int> methods {Stun::Binding, Stun::Allocate, Stun::Refresh,
            Stun::CreatePermission, Stun::Connect, Stun::ConnectionBind, Stun::ConnectionAttempt,
            0xFFF};
        for (const int method : methods) {
            for (int cls = 0; cls < 4; ++cls)
                QTest::addRow("0x%03x/%d", method, cls) << method << cls;
        }
    }

    void methodsAndClassesSurviveTheTypeField()
    {
        QFETCH(int, method);
        QFETCH(int, cls);
        Stun::Message m = Stun::Message::request(quint16(method));
        m.cls = Stun::Class(cls);
        const Stun::Decoded d = Stun::decode(m.encode());
        QVERIFY(d.message);
        QCOMPARE(d.message->method, quint16(method));
        QCOMPARE(d.message->cls, Stun::Class(cls));
    }

    // Each row spoils one thing and keeps the rest plausible, so that the intended check is the
    // one that refuses it. "error" is a part of the expected text, not the whole.
    void malformedInputIsRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        const QByteArray good = sample().encode(Stun::longTermKey("u", "r", "p"), true);
        QTest::newRow("empty") << QByteArray() << "shorter than a STUN header";
        QTest::newRow("truncated header") << good.left(12) << "shorter than a STUN header";
        // Four bytes go, and four are added in the next row, so the size stays a multiple of 4 and
        // only disagrees with the header's length.
        QTest::newRow("truncated body") << good.chopped(4) << "does not match";
        QTest::newRow("trailing bytes") << good + QByteArray(4, '\0') << "does not match";
        QByteArray cookie = good;
        // Byte 5 lies in the magic cookie, which takes up bytes 4 to 7.
        cookie[5] = char(cookie[5] ^ 1);
        QTest::newRow("bad magic cookie") << cookie << "not a STUN message";
        QByteArray topBits = good;
        // The two highest bits of a STUN message are zero; 0x80 sets the first of them.
        topBits[0] = char(0x80);
        QTest::newRow("top bits set") << topBits << "not a STUN message";
        QByteArray unaligned = good;
        // Lowers the length by two and cuts two bytes off below, so that header and size agree and
        // only the alignment is wrong.
        setLength(unaligned, good.size() - 20 - 2);
        QTest::newRow("length not a multiple of 4") << unaligned.chopped(2) << "not a STUN message";
        QByteArray huge = hex("000100002112a442000000000000000000000000");
        // The body alone is kMaxMessageBytes long, so the header takes the message 20 bytes over.
        // The value has to fit in the 16-bit length field for this row to work.
        setLength(huge, Stun::kMaxMessageBytes);
        huge += QByteArray(Stun::kMaxMessageBytes, '\0');
        QTest::newRow("too long") << huge << "not a STUN message";
        // The first attribute claims more than the message holds.
        QByteArray past = good;
        // Makes the length 0x0100 = 256 instead of 8, far more than the 120 bytes of the whole
        // message. The fingerprint no longer fits either, yet the bad length is what must be
        // reported.
        past[22] = char(0x01);
        past[23] = char(0x00);
        QTest::newRow("attribute past the end") << past << "runs past the end";
        const QByteArray paddingPast
            = hex("000100082112a442000000000000000000000000 00060005 41424344");
        QTest::newRow("padding past the end") << paddingPast << "runs past the end";
        QByteArray crc = good;
        // The message ends with the CRC, so this flips one bit of the CRC itself and leaves the
        // rest as it was.
        crc[crc.size() - 1] = char(crc[crc.size() - 1] ^ 0x40);
        QTest::newRow("wrong fingerprint") << crc << "FINGERPRINT does not match";
        QByteArray afterFingerprint = good + hex("80220000");
        // Counts the four added bytes in the header's length; otherwise the row would fail as a
        // size mismatch before the order of attributes is looked at.
        setLength(afterFingerprint, afterFingerprint.size() - 20);
        QTest::newRow("attribute after the fingerprint")
            << afterFingerprint << "follows FINGERPRINT";
        // The tag is an HMAC-SHA1 of 20 bytes, and this one claims and holds four.
        QByteArray shortIntegrity
            = hex("000100082112a442000000000000000000000000 00080004 01020304");
        QTest::newRow("short integrity") << shortIntegrity << "malformed MESSAGE-INTEGRITY";
    }

    void malformedInputIsRefused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        const Stun::Decoded d = Stun::decode(bytes);
        QVERIFY(!d.message);
        QVERIFY2(d.error.contains(error), qPrintable(d.error));
    }

    // Encoded without a fingerprint on purpose: decode() would refuse the changed bytes for their
    // CRC, and integrityMatches() would not be reached.
    void integrityIsChecked_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("key");
        const QByteArray key = Stun::longTermKey("u", "r", "p");
        const QByteArray good = sample().encode(key);
        QTest::newRow("intact") << good << key;
        QTest::newRow("wrong key") << good << Stun::longTermKey("u", "r", "q");
        QByteArray changed = good;
        // Byte 30 is the third octet of the peer address, which now reads 112 instead of 113. The
        // message is still well formed.
        changed[30] = char(changed[30] ^ 1); // inside XOR-PEER-ADDRESS
        QTest::newRow("changed attribute") << changed << key;
        QByteArray tag = good;
        tag[tag.size() - 1] = char(tag[tag.size() - 1] ^ 1);
        QTest::newRow("changed tag") << tag << key;
        QTest::newRow("no integrity at all") << sample().encode() << key;
        QTest::newRow("empty key") << good << QByteArray();
    }

    void integrityIsChecked()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, key);
        const Stun::Decoded d = Stun::decode(bytes);
        QVERIFY(d.message);
        // The row's name decides what is expected, so renaming "intact" makes that row fail.
        QCOMPARE(Stun::integrityMatches(bytes, d, key),
            QTest::currentDataTag() == QLatin1String("intact"));
    }

    void attributesAfterIntegrityAreIgnored()
    {
        const QByteArray key = Stun::longTermKey("u", "r", "p");
        // Adds a NONCE behind the tag. The HMAC does not cover it, so anyone on the way could have
        // put it there: the message decodes, but the attribute must not appear.
        QByteArray bytes = sample().encode(key) + hex("00150004 41424344");
        setLength(bytes, bytes.size() - 20);
        const Stun::Decoded d = Stun::decode(bytes);
        QVERIFY(d.message);
        QVERIFY(!d.message->value(Stun::Nonce));
    }

    void unknownAttributesAreSorted()
    {
        Stun::Message m = sample();
        m.add(0x7ABC, "x"); // comprehension-required
        m.add(0xC123, "y"); // optional
        const Stun::Decoded d = Stun::decode(m.encode());
        QVERIFY(d.message);
        // Types below 0x8000 have to be understood by the receiver, so 0x7ABC is listed and 0xC123
        // is not. The attributes that sample() adds are known and stay out of the list too.
        QCOMPARE(d.unknownRequired, QList<quint16> {0x7ABC});
    }

    // The framing is right in these rows, so decode() accepts the message and the typed getters
    // have to refuse the value.
    void malformedAttributeValuesGiveNothing_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("address too short") << int(Stun::XorPeerAddress) << hex("0001a147e112a6");
        QTest::newRow("address of family 3")
            << int(Stun::XorPeerAddress) << hex("0003a147e112a643");
        // Family 2 needs a value of 20 bytes, and this one has the eight of IPv4.
        QTest::newRow("IPv6 family, IPv4 length")
            << int(Stun::XorPeerAddress) << hex("0002a147e112a643");
        QTest::newRow("lifetime of 3 bytes") << int(Stun::Lifetime) << hex("000258");
        // The third byte is the hundreds and the fourth the rest: 02 00 is 200, below the error
        // range. In the next row 04 64 has 100 as the rest, which may be at most 99.
        QTest::newRow("error code 200") << int(Stun::ErrorCode) << hex("00000200");
        QTest::newRow("error code 4100") << int(Stun::ErrorCode) << hex("00000464");
    }

    void malformedAttributeValuesGiveNothing()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, value);
        Stun::Message m = Stun::Message::request(Stun::Allocate);
        m.add(quint16(type), value);
        const Stun::Decoded d = Stun::decode(m.encode());
        QVERIFY(d.message);
        QVERIFY(!d.message->address(quint16(type)));
        // Asks for no number only in the lifetime row: the error values are four bytes long, so
        // they may well read as one.
        QVERIFY(!d.message->u32(quint16(type)) || type != Stun::Lifetime);
        QVERIFY(!d.message->error());
    }

    void errorCodeIsRead()
    {
        Stun::Message m = Stun::Message::request(Stun::Allocate);
        m.cls = Stun::Class::Error;
        // 04 26 is 4 * 100 + 0x26 = 438, and the reason phrase follows as text.
        m.add(Stun::ErrorCode, hex("00000426") + "Stale Nonce");
        const Stun::Decoded d = Stun::decode(m.encode());
        QCOMPARE(d.message->error()->first, 438);
        QCOMPARE(d.message->error()->second, "Stale Nonce");
    }

    void messageSizeFramesAStream()
    {
        const QByteArray bytes = sample().encode();
        // One byte short of a header gives 0, which asks the caller to read on. With 20 bytes the
        // full size, here 88, is known before the body has arrived, and bytes of a next message do
        // not change it.
        QCOMPARE(Stun::messageSize(bytes.left(19)), 0);
        QCOMPARE(Stun::messageSize(bytes.left(20)), bytes.size());
        QCOMPARE(Stun::messageSize(bytes + "more"), bytes.size());
        // A first byte that cannot begin a STUN message gives -1 at once, without waiting for the
        // other 19.
        QCOMPARE(Stun::messageSize("\x80"), -1);
    }

    // Against Python's hmac and hashlib.
    void credentialsAreDerived()
    {
        // The secret comes first, then the user name. The result is Base64 text: 28 characters for
        // a 20-byte digest.
        QCOMPARE(Stun::sharedSecretPassword("north-wind", QStringLiteral("1700000000:alice")),
            "Oko4dt8u/EbTRjRUJWQDFm/zTCc=");
        QCOMPARE(Stun::longTermKey(
                     QStringLiteral("user"), QStringLiteral("example.org"), QStringLiteral("pass"))
                     .toHex(),
            "abca35356f4b00fbc33e2d8c2c43b9d6");
        // The usual check value of CRC-32. FINGERPRINT XORs the CRC with a constant, and that step
        // is not part of crc32().
        QCOMPARE(Stun::crc32("123456789"), 0xCBF43926u);
    }

    // "parsed" is the normal form that toString() writes: the port and the transport are spelled
    // out even where the text leaves them to the defaults, 3478 for turn: and 5349 for turns:.
    void relayUrls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("parsed"); // empty: refused
        QTest::newRow("full") << "turn:relay.example.com:3478?transport=tcp"
                              << "turn:relay.example.com:3478?transport=tcp";
        QTest::newRow("default port") << "turn:relay.example.com?transport=tcp"
                                      << "turn:relay.example.com:3478?transport=tcp";
        QTest::newRow("no query") << "turn:192.0.2.1:80"
                                  << "turn:192.0.2.1:80?transport=tcp";
        QTest::newRow("IPv6") << "turn:[2001:db8::1]:3479?transport=tcp"
                              << "turn:[2001:db8::1]:3479?transport=tcp";
        QTest::newRow("IPv6, default port") << "turn:[2001:db8::1]"
                                            << "turn:[2001:db8::1]:3478?transport=tcp";
        QTest::newRow("udp") << "turn:relay.example.com:3478?transport=udp" << QString();
        QTest::newRow("turns") << "turns:relay.example.com:443?transport=tcp"
                               << "turns:relay.example.com:443?transport=tcp";
        QTest::newRow("turns, default port") << "turns:relay.example.com"
                                             << "turns:relay.example.com:5349?transport=tcp";
        QTest::newRow("stun") << "stun:relay.example.com:3478" << QString();
        QTest::newRow("port 0") << "turn:relay.example.com:0" << QString();
        QTest::newRow("port too big") << "turn:relay.example.com:65536" << QString();
        QTest::newRow("no host") << "turn::3478" << QString();
        // Without brackets the colons of the address cannot be told from the one before a port.
        QTest::newRow("bare IPv6") << "turn:2001:db8::1" << QString();
        QTest::newRow("user part") << "turn:me@relay.example.com:3478" << QString();
    }

    void relayUrls()
    {
        QFETCH(QString, text);
        QFETCH(QString, parsed);
        QString error;
        const auto url = RelayUrl::parse(text, &error);
        QCOMPARE(url ? url->toString() : QString(), parsed);
        // The error text is filled exactly when the URL is refused, so a caller can rely on having
        // something to show.
        QCOMPARE(error.isEmpty(), !parsed.isEmpty());
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below is
// there because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestStunMessage)
#include "tst_stun_message.moc"
