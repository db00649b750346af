/*
 * Checks the text lines a tunnel's two ends exchange while connecting, along with address
 * splitting, client ID rules and the constant-time comparison. Most message tests send a value
 * through an encoder, drop the closing newline as a line reader would, parse the rest and compare
 * the fields. Others feed hand-written lines to the parsers and expect a refusal or a fallback
 * value. The parsers return a result whose value is empty on failure, with the reason in its error
 * text, so tests check the value before they read through it. No state passes from one test to the
 * next.
 */
#include "client_id.h"
#include "common/constant_time.h"
#include "handshake.h"
#include "srp_exchange.h"

#include <QTest>

// Qt Test calls the private slots by name. A slot ending in _data fills a table first, and the
// slot of the same name without that ending then runs once per row.
class TestHandshake : public QObject
{
    Q_OBJECT

private slots:
    void hello()
    {
        // The encoder ends the line with a newline but the checker takes it without one, hence
        // chopped(1). An empty string from checkHello means accepted; other text is the reason for
        // refusal.
        const QByteArray line = Handshake::encodeHello();
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(Handshake::checkHello(line.chopped(1)), QString());
        // The plain hello of earlier versions is no longer accepted.
        QVERIFY(!Handshake::checkHello(
            R"({"peerID":"alice","authorization":"c0de","clientID":"laptop"})")
                     .isEmpty());
        QVERIFY(!Handshake::checkHello(R"({"protocol":"vantorelle-tunnel-srp6a-0"})").isEmpty());
        QVERIFY(Handshake::checkHello("GET / HTTP/1.1").contains("JSON object"));
        // Spaces are not a JSON object either, so "too long" here shows that the length verdict
        // comes before the JSON one.
        QVERIFY(Handshake::checkHello(QByteArray(5000, ' ')).contains("too long"));
    }

    void messagesRoundTrip()
    {
        // The salt starts with a zero byte, so its length is given explicitly; read as a C string
        // it would be empty. The zero and 0xff bytes also show that binary values survive the trip
        // through text.
        const QByteArray salt("\x00\x01\xff", 3), b(384, '\x7f'), a(384, '\x01'), m(32, 'm');
        const auto challenge
            = Handshake::parseChallenge(Handshake::encodeChallenge({salt, b}).chopped(1));
        // QVERIFY leaves the test function on failure, so the lines below never read through an
        // empty value.
        QVERIFY(challenge.value);
        QCOMPARE(challenge.value->salt, salt);
        QCOMPARE(challenge.value->serverPublic, b);

        const auto proof = Handshake::parseProof(Handshake::encodeProof({a, m}).chopped(1));
        QVERIFY(proof.value);
        QCOMPARE(proof.value->clientPublic, a);
        QCOMPARE(proof.value->proof, m);

        // parseAnswer reads either of two lines: the server's proof, or a reply that refuses.
        // Which one came shows in whether refusal is set, so callers must look at that before
        // using serverProof.
        const auto answer = Handshake::parseAnswer(Handshake::encodeServerProof(m).chopped(1));
        QVERIFY(answer.value && !answer.value->refusal);
        QCOMPARE(answer.value->serverProof, m);
        const auto refusal = Handshake::parseAnswer(
            Handshake::encodeReply({4010, QStringLiteral("no")}).chopped(1));
        QVERIFY(refusal.value && refusal.value->refusal);
        QCOMPARE(refusal.value->refusal->code, 4010);

        // The quote, the newline and the non-ASCII letter each need correct escaping or encoding
        // to come back unchanged.
        const QString id = QStringLiteral("Jürgen's \"laptop\"\n");
        // Unlike the other messages, the open request is parsed exactly as encoded, with nothing
        // chopped off.
        const auto open = Handshake::parseOpen(Handshake::encodeOpen({id}));
        QVERIFY(open.value);
        QCOMPARE(open.value->clientId, id);
        QVERIFY(!open.value->endRecords);
        // End records are offered with a plain true, and only that counts.
        QVERIFY(Handshake::parseOpen(Handshake::encodeOpen({id, true})).value->endRecords);
        // The value is still there to read: a wrong type turns the option off but does not refuse
        // the request.
        QVERIFY(!Handshake::parseOpen(R"({"clientID":"a","endRecord":"yes"})").value->endRecords);
        QVERIFY(Handshake::parseReply(
            Handshake::encodeReply({2000, QStringLiteral("Connected."), true}).chopped(1))
                    .value->endRecords);
        // The number 1 does not count as true in a reply either, and the reply itself stays valid.
        QVERIFY(!Handshake::parseReply(R"({"code":2000,"message":"","endRecord":1})")
                     .value->endRecords);

        const auto reply = Handshake::parseReply(
            Handshake::encodeReply({4010, QStringLiteral("wrong pairing code")}).chopped(1));
        QVERIFY(reply.value);
        QCOMPARE(reply.value->code, 4010);
        QCOMPARE(reply.value->message, QStringLiteral("wrong pairing code"));
        // The one newline counted is the line's end. The message's own must be escaped, or a
        // reader that splits at newlines would see two lines.
        QCOMPARE(Handshake::encodeReply({1, QStringLiteral("a\nb")}).count('\n'), 1);
    }

    // Each row goes to all the parsers that malformed() calls, so a line carries the fields of
    // both the challenge and the proof, and its error text must fit both.
    void malformed_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("not json") << QByteArray("hello") << "JSON object";
        QTest::newRow("array") << QByteArray("[1]") << "JSON object";
        // An absent field gives the same error as one that does not decode, so no separate wording
        // is expected.
        QTest::newRow("missing fields") << QByteArray(R"({"x":"AA=="})") << "base64";
        QTest::newRow("not base64")
            << QByteArray(R"({"salt":"A*A","B":"A*A","A":"A*A","proof":"A*A"})") << "base64";
        // An empty string is valid base64 for no bytes, yet a field without bytes must be refused.
        QTest::newRow("empty value")
            << QByteArray(R"({"salt":"","B":"","A":"","proof":""})") << "base64";
        QTest::newRow("number") << QByteArray(R"({"salt":7,"B":7,"A":7,"proof":7})") << "base64";
        // 4096 bytes are already too many, before any newline is counted.
        QTest::newRow("oversized") << QByteArray(4096, ' ') << "too long";
    }

    void malformed()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, errorPart);
        const auto challenge = Handshake::parseChallenge(line);
        QVERIFY(!challenge.value);
        QVERIFY2(challenge.error.contains(errorPart), qPrintable(challenge.error));
        const auto proof = Handshake::parseProof(line);
        QVERIFY(!proof.value);
        QVERIFY2(proof.error.contains(errorPart), qPrintable(proof.error));
        // For the remaining parsers only the refusal is checked, not its wording.
        QVERIFY(!Handshake::parseAnswer(line).value);
        QVERIFY(!Handshake::parseReply(line).value);
        QVERIFY(!Handshake::parseOpen(line).value);
    }

    void openRequestLimits()
    {
        // A clientID of the wrong type refuses the whole request, where an optional field of the
        // wrong type only falls back to its default.
        QVERIFY(!Handshake::parseOpen(R"({"clientID":7})").value);
        QVERIFY(!Handshake::parseOpen(R"({"client":"x"})").value);
        // 257 characters is one past the limit, so this fails if the comparison is off by one.
        const QByteArray tooLong = "{\"clientID\":\"" + QByteArray(257, 'x') + "\"}";
        QVERIFY(Handshake::parseOpen(tooLong).error.contains("longer than 256"));
        QVERIFY(!Handshake::parseReply(R"({"code":"2000","message":""})").value);
    }

    void lanesOfferedAndGranted()
    {
        // An offer outside 1..8 or not a whole number is one lane, as from an end without them.
        const auto lanesOf
            = [](const char *json) { return Handshake::parseOpen(json).value->lanes; };
        // 16 comes back as offered, while 17 below falls back to 1: the upper edge lies between
        // them.
        QCOMPARE(Handshake::parseOpen(Handshake::encodeOpen({QStringLiteral("a"), true, 16}))
                     .value->lanes,
            16);
        QCOMPARE(lanesOf(R"({"clientID":"a"})"), 1);
        QCOMPARE(lanesOf(R"({"clientID":"a","lanes":17})"), 1);
        // A fraction is not rounded to 2 or 3; it counts as no offer.
        QCOMPARE(lanesOf(R"({"clientID":"a","lanes":2.5})"), 1);
        QCOMPARE(lanesOf(R"({"clientID":"a","lanes":"4"})"), 1);
        // An offer of one lane leaves the field out. That loses nothing, since the parser reads a
        // missing field as 1.
        QVERIFY(!Handshake::encodeOpen({QStringLiteral("a"), true, 1}).contains("lanes"));

        const Handshake::LaneGrant grant = Handshake::newLaneGrant(4);
        QCOMPARE(grant.tunnel.size(), Handshake::kLaneIdBytes);
        QCOMPARE(grant.key.size(), Handshake::kLaneKeyBytes);
        // Two grants for the same number of lanes must still differ in their tunnel id, as joins
        // name the tunnel by it.
        QVERIFY(grant.tunnel != Handshake::newLaneGrant(4).tunnel);
        const auto reply = Handshake::parseReply(
            Handshake::encodeReply({2000, QStringLiteral("Connected."), true, grant}).chopped(1));
        QVERIFY(reply.value);
        QCOMPARE(reply.value->grant.lanes, 4);
        QCOMPARE(reply.value->grant.tunnel, grant.tunnel);
        QCOMPARE(reply.value->grant.key, grant.key);
        // A grant whose id or key is not of its size is a malformed reply, not one lane.
        QVERIFY(!Handshake::parseReply(R"({"code":2000,"message":"","lanes":2,"tunnel":"AAAA",)"
                                       R"("laneKey":"AAAA"})")
                     .value);
        // A refusal carries no grant, whatever it says.
        QCOMPARE(
            Handshake::parseReply(R"({"code":4010,"message":"","lanes":2})").value->grant.lanes, 1);
    }

    void joins()
    {
        const Handshake::LaneGrant grant = Handshake::newLaneGrant(3);
        // The token is computed from the key, the tunnel id and the lane number. The checks below
        // change one of the three at a time and expect another token.
        const QByteArray token = Handshake::laneToken(grant.key, grant.tunnel, 2);
        QCOMPARE(token.size(), 32);
        // The token is bound to its lane, its tunnel and its key.
        QVERIFY(token != Handshake::laneToken(grant.key, grant.tunnel, 1));
        QVERIFY(token != Handshake::laneToken(Handshake::newLaneGrant(3).key, grant.tunnel, 2));
        QVERIFY(token != Handshake::laneToken(grant.key, Handshake::newLaneGrant(3).tunnel, 2));

        const QByteArray line = Handshake::encodeJoin({grant.tunnel, 2, token});
        QVERIFY(line.endsWith('\n'));
        // The result has two layers: the outer one is empty when the line is not a join at all,
        // the inner value is empty when it is a join but a malformed one. Both must be checked
        // before the fields are read.
        const auto join = Handshake::parseJoin(line.chopped(1));
        QVERIFY(join && join->value);
        QCOMPARE(join->value->tunnel, grant.tunnel);
        QCOMPARE(join->value->lane, 2);
        QCOMPARE(join->value->token, token);

        // A hello is no join; a join that is malformed says why.
        QVERIFY(!Handshake::parseJoin(Handshake::encodeHello().chopped(1)));
        // With a real id in the later lines, the id cannot be why they are refused.
        const QByteArray id = grant.tunnel.toBase64();
        for (const QByteArray &bad : {
                 // The explicit QByteArray gives the list its element type; a bare literal would
                 // not match the concatenated entries after it.
                 QByteArray(R"({"join":"AAAA","lane":1,"token":"AAAA"})"),
                 R"({"join":")" + id + R"(","lane":0,"token":"AAAA"})",
                 R"({"join":")" + id + R"(","lane":16,"token":"AAAA"})",
                 R"({"join":")" + id + R"(","lane":"1","token":"AAAA"})",
                 R"({"join":")" + id + R"(","lane":1})",
             }) {
            const auto parsed = Handshake::parseJoin(bad);
            QVERIFY2(parsed && !parsed->value && !parsed->error.isEmpty(), bad.constData());
        }
    }

    void splitAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("ipv4") << "192.0.2.10:60704" << true << "192.0.2.10" << 60704;
        QTest::newRow("name") << "myhost.local:60704" << true << "myhost.local" << 60704;
        // The brackets only mark where the address ends, so they are not part of the host
        // returned.
        QTest::newRow("ipv6 bracketed") << "[2001:db8::10]:5" << true << "2001:db8::10" << 5;
        QTest::newRow("any") << "*:60704" << true << "*" << 60704;
        // Without brackets the last group could belong to the address or be a port, so the text is
        // refused rather than guessed at.
        QTest::newRow("ipv6 bare") << "2001:db8::10:5" << false << "" << 0;
        QTest::newRow("no port") << "myhost" << false << "" << 0;
        QTest::newRow("port 0") << "myhost:0" << false << "" << 0;
        // 65536 does not fit in a quint16 and would wrap to 0 if it were converted without a range
        // check.
        QTest::newRow("port too big") << "myhost:65536" << false << "" << 0;
        QTest::newRow("no host") << ":80" << false << "" << 0;
        QTest::newRow("empty brackets") << "[]:80" << false << "" << 0;
        QTest::newRow("stray bracket") << "a]:80" << false << "" << 0;
    }

    void splitAddress()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, host);
        QFETCH(int, port);
        QString gotHost;
        quint16 gotPort = 0;
        QCOMPARE(Handshake::splitAddress(text, &gotHost, &gotPort), ok);
        // The host and port are compared only on success; what they hold after a refusal is not
        // laid down here.
        if (ok) {
            QCOMPARE(gotHost, host);
            // The cast matches the int column, since QCOMPARE wants both sides of one type.
            QCOMPARE(int(gotPort), port);
        }
    }

    void clientIdRules_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("problemPart"); // empty: accepted
        QTest::newRow("plain") << "laptop"
                               << "";
        QTest::newRow("spaces and punctuation") << "Ana's laptop (2)"
                                                << "";
        QTest::newRow("accents and scripts") << QStringLiteral("Jürgen 東京 Ωμέγα") << "";
        QTest::newRow("64 characters") << QString(64, QLatin1Char('x')) << "";
        // The limit counts code points, not UTF-16 units: each of these takes two units, so
        // counting units would give 128 and refuse an ID of 64 characters.
        QTest::newRow("64 emoji, 128 UTF-16 units")
            << QString::fromUcs4(std::u32string(64, char32_t(0x1F600)).c_str(), 64) << "";
        QTest::newRow("65 characters") << QString(65, QLatin1Char('x')) << "longer than 64";
        QTest::newRow("empty") << ""
                               << "empty";
        QTest::newRow("newline") << "a\nb"
                                 << "U+000A";
        QTest::newRow("tab") << "a\tb"
                             << "U+0009";
        QTest::newRow("escape") << "a\x1b[31mb"
                                << "U+001B";
        QTest::newRow("delete") << "a\x7f"
                                << "U+007F";
        // Built from a QChar, because a lone 0x85 byte in a narrow literal is not valid UTF-8 and
        // would not decode to U+0085.
        QTest::newRow("C1 control") << QString(QChar(0x85)) << "U+0085";
        QTest::newRow("right-to-left override") << QStringLiteral("a\u202Eb") << "U+202E";
        QTest::newRow("bidi isolate") << QStringLiteral("a\u2067b") << "U+2067";
        QTest::newRow("zero-width space") << QStringLiteral("a\u200Bb") << "U+200B";
        QTest::newRow("zero-width joiner") << QStringLiteral("a\u200Db") << "U+200D";
        QTest::newRow("byte order mark") << QStringLiteral("\uFEFFa") << "U+FEFF";
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << "U+2028";
        QTest::newRow("private use") << QStringLiteral("a\uE000") << "U+E000";
        QTest::newRow("unassigned") << QStringLiteral("a\u0378") << "U+0378";
        QTest::newRow("hangul filler") << QStringLiteral("\u3164") << "U+3164";
        // Surrogates are built from QChar values, as a universal character name in a literal may
        // not name one. This half is followed by a letter instead of its partner.
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "a"
                                        << "U+D800";
        QTest::newRow("lone low surrogate") << "a" + QString(QChar(0xDC00)) << "U+DC00";
        // Spaces are allowed in an ID, as an earlier row shows, but something visible must stand
        // among them.
        QTest::newRow("spaces only") << "   "
                                     << "shows nothing";
        QTest::newRow("braille blanks") << QStringLiteral("\u2800\u2800") << "shows nothing";
        QTest::newRow("ideographic and thin spaces")
            << QStringLiteral("\u3000\u2009\u00A0") << "shows nothing";
        QTest::newRow("combining marks only") << QStringLiteral("\u0301\u0308") << "shows nothing";
        QTest::newRow("blanks and a mark") << QStringLiteral(" \u2800\u20DD") << "shows nothing";
        // Five marks on one letter, one more than allowed.
        QTest::newRow("marks heaped on a letter")
            << QStringLiteral("a\u0301\u0302\u0303\u0304\u0305") << "more than 4 combining";
        QTest::newRow("vietnamese, two marks a letter") << QStringLiteral("Vie\u0323\u0302t") << "";
        // Five marks in all, but the count starts again at the b: four, then one.
        QTest::newRow("four marks, then a letter")
            << QStringLiteral("a\u0301\u0302\u0303\u0304b\u0301") << "";
        // One visible character is enough to make the blank beside it acceptable.
        QTest::newRow("braille with a dot") << QStringLiteral("\u2800\u2801") << "";
    }

    void clientIdRules()
    {
        QFETCH(QString, id);
        QFETCH(QString, problemPart);
        const QString problem = ClientId::problem(id);
        // The empty case needs its own branch: every string contains the empty string, so
        // contains() alone would pass whatever problem was reported.
        if (problemPart.isEmpty())
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        else
            QVERIFY2(problem.contains(problemPart), qPrintable(problem));
    }

    // These rows cover only the verdict, not the time taken. The prefix pair appears in both
    // orders, so a comparison that stops at the end of either side is caught.
    void constantTimeEquals_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << "c0de"
                              << "c0de" << true;
        QTest::newRow("differs") << "c0de"
                                 << "c0df" << false;
        QTest::newRow("prefix") << "c0de"
                                << "c0" << false;
        QTest::newRow("longer") << "c0"
                                << "c0de" << false;
        QTest::newRow("both empty") << ""
                                    << "" << true;
        // The nul is appended as a QChar because a literal would end at it. The UTF-8 forms are 2
        // and 3 bytes long, and a comparison that stops at a nul would call them equal.
        QTest::newRow("trailing nul") << QString("ab") << QString("ab") + QChar(0) << false;
    }

    void constantTimeEquals()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QCOMPARE(ConstantTime::equals(a.toUtf8(), b.toUtf8()), equal);
    }
};

// This main creates a QCoreApplication, so the tests need no display. The moc output is included
// below because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestHandshake)
#include "tst_handshake.moc"
