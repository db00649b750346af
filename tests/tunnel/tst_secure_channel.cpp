// The key exchange and the record layer on their own: what each side accepts and refuses.
#include "secure_channel.h"
#include "srp_exchange.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>

namespace {
// Both names are fixed so that a refusal row can change exactly one of them: the rows use "bob"
// for the account, or a code that is one digit or only letter case away from this one.
const QString kAccount = QStringLiteral("alice");
const QString kCode = QStringLiteral("pair-7731");

// What one exchange left on both sides. The defaults are those of a refusal, so a run that stops
// early never reads as accepted.
struct Run
{
    // When this stays false the client turned down the salt or the public value, and the fields
    // below keep their defaults.
    bool clientResponded = false;
    Srp::ServerExchange::Outcome outcome = Srp::ServerExchange::Outcome::WrongProof;
    bool clientAcceptsServer = false;
    Srp::Keys server;
    Srp::Keys client;
};

// One whole exchange; `tamper` may change what the client receives.
Run exchange(const QString &hostCode, const QString &clientCode,
    const QString &clientAccount = kAccount,
    const std::function<void(QByteArray &salt, QByteArray &b)> &tamper = {})
{
    Run run;
    Srp::ServerExchange host(Srp::Verifier::create(kAccount, hostCode));
    // Local copies: `tamper` changes what the client computes from, while the host goes on with
    // its own values.
    QByteArray salt = host.salt(), b = host.publicValue();
    if (tamper)
        tamper(salt, b);
    Srp::ClientExchange client;
    QString why;
    run.clientResponded = client.respond(clientAccount, clientCode, salt, b, &why);
    if (!run.clientResponded)
        return run;
    // The order is that of the protocol: the host judges the client's proof first, and only then
    // is its own proof put to the client.
    run.outcome = host.verify(client.publicValue(), client.proof());
    run.clientAcceptsServer = client.serverProofMatches(host.serverProof());
    // Read whatever the outcome, so that a refused run can show that the host holds no keys.
    run.server = host.keys();
    run.client = client.keys();
    return run;
}

QByteArray randomBytes(qsizetype n)
{
    // Left uninitialized because the loop writes each byte; bounded(256) excludes its bound and so
    // gives 0 to 255.
    QByteArray out(n, Qt::Uninitialized);
    for (char &c : out)
        c = char(QRandomGenerator::global()->bounded(256));
    return out;
}

// Feeds `wire` to an opener in pieces of the given sizes (repeating), returns the plaintext.
std::optional<QByteArray> openInPieces(
    RecordOpener &opener, const QByteArray &wire, const QList<int> &sizes)
{
    QByteArray plain;
    qsizetype at = 0;
    for (int i = 0; at < wire.size(); ++i) {
        // The sizes are used in turn and start over: {3, 7, 1, 250} cuts at 3, 10, 11, 261, 264
        // and so on. The last piece is clamped to what is left of the wire.
        const qsizetype n = std::min<qsizetype>(sizes[i % sizes.size()], wire.size() - at);
        QList<QByteArray> pieces;
        // The opener itself keeps the part of a record that has arrived, so each call passes new
        // bytes only. A wire that ends inside a record is no failure here; the caller asks
        // midRecord() for that.
        if (!opener.open(wire.mid(at, n), pieces))
            return std::nullopt;
        for (const QByteArray &p : pieces)
            plain += p;
        at += n;
    }
    return plain;
}

// The same through the in-place forms, as the relay reads: what a piece leaves of a record still
// arriving is put in front of the next piece.
std::optional<QByteArray> openInPlaceInPieces(
    RecordOpener &opener, const QByteArray &wire, const QList<int> &sizes)
{
    // Here the caller keeps the unfinished record. With a one-byte record of 21 bytes fed byte by
    // byte, `carried` grows to 20 bytes before the last byte completes it.
    QByteArray plain, carried;
    qsizetype at = 0;
    for (int i = 0; at < wire.size(); ++i) {
        const qsizetype n = std::min<qsizetype>(sizes[i % sizes.size()], wire.size() - at);
        QByteArray buffer = carried + wire.mid(at, n);
        std::vector<SecureRecord::Piece> pieces;
        qsizetype used = -1;
        if (!opener.openInPlace(buffer.data(), buffer.size(), pieces, &used))
            return std::nullopt;
        // A piece is only a pointer and a size, so its bytes are copied out while `buffer` still
        // exists.
        for (const SecureRecord::Piece &p : pieces)
            plain += QByteArray(p.data, p.size);
        // `used` counts the bytes the opener is done with; the rest must come back in front of the
        // next piece, or the record's start would be lost.
        carried = buffer.mid(used);
        at += n;
    }
    // Bytes left over mean the wire stopped inside a record, which this form reports as a failure.
    if (!carried.isEmpty())
        return std::nullopt;
    return plain;
}

// Builds the wire that seal() would give from the in-place form, which hands out headers and tags
// apart from the data. `plain` is taken by value because it is encrypted where it lies, and the
// caller still needs its plaintext.
QByteArray sealedInPlace(RecordSealer &sealer, QByteArray plain)
{
    std::vector<SecureRecord::Frame> frames(size_t(SecureRecord::recordsFor(plain.size())));
    sealer.sealInPlace(plain.data(), plain.size(), frames.data());
    QByteArray wire;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Ciphertext is as long as its plaintext, so record i starts at i full records. For 65537
        // bytes there are two frames: the second starts at 65536, and mid() cuts it to the one
        // byte left.
        const qsizetype from = qsizetype(i) * SecureRecord::kMaxRecordBytes;
        wire += QByteArray(frames[i].header, SecureRecord::kHeaderBytes);
        wire += plain.mid(from, SecureRecord::kMaxRecordBytes);
        wire += QByteArray(frames[i].tag, SecureRecord::kTagBytes);
    }
    return wire;
}

// Keys are fixed because several tests need two sealers, or a sealer and an opener, that agree
// from the first record on.
const QByteArray kKeyA(32, 'a');
const QByteArray kKeyB(32, 'b');
} // namespace

// Each slot builds its own exchanges, sealers and openers, since all of these carry state: an
// exchange judges one proof, and a sealer and its opener count records in step. A test that shared
// them would depend on the order of the slots.
class TestSecureChannel : public QObject
{
    Q_OBJECT

private slots:
    void rightCodeGivesBothSidesTheSameKeys()
    {
        const Run run = exchange(kCode, kCode);
        QVERIFY(run.clientResponded);
        QCOMPARE(run.outcome, Srp::ServerExchange::Outcome::Accepted);
        QVERIFY(run.clientAcceptsServer);
        QCOMPARE(run.server.clientToServer, run.client.clientToServer);
        QCOMPARE(run.server.serverToClient, run.client.serverToClient);
        QCOMPARE(run.client.clientToServer.size(), Srp::kKeyBytes);
        // One key per direction: with a single key, a record sent back to its sender could open
        // there under the same record number.
        QVERIFY(run.client.clientToServer != run.client.serverToClient);
        // Every exchange has keys of its own.
        QVERIFY(exchange(kCode, kCode).client.clientToServer != run.client.clientToServer);
    }

    // Each row spoils a single input, so a failing row points at its cause.
    void refusals_data()
    {
        QTest::addColumn<QString>("clientCode");
        QTest::addColumn<QString>("clientAccount");
        QTest::addColumn<int>("tamper"); // 0 none, 1 salt, 2 B
        QTest::newRow("wrong code") << "pair-7732" << kAccount << 0;
        QTest::newRow("code differs in case") << "PAIR-7731" << kAccount << 0;
        QTest::newRow("wrong account") << kCode << "bob" << 0;
        QTest::newRow("salt changed on the way") << kCode << kAccount << 1;
        QTest::newRow("B changed on the way") << kCode << kAccount << 2;
    }

    void refusals()
    {
        QFETCH(QString, clientCode);
        QFETCH(QString, clientAccount);
        QFETCH(int, tamper);
        const Run run
            = exchange(kCode, clientCode, clientAccount, [&](QByteArray &s, QByteArray &b) {
                  // One flipped bit is enough: the salt goes into the client's computation, so its
                  // proof no longer fits the host's verifier.
                  if (tamper == 1)
                      s[0] = char(s[0] ^ 1);
                  if (tamper == 2)
                      b[b.size() - 1] = char(b[b.size() - 1] ^ 1);
              });
        // The client cannot notice the mismatch by itself and still answers; the refusal comes
        // from the host's check of the proof.
        QVERIFY(run.clientResponded);
        QCOMPARE(run.outcome, Srp::ServerExchange::Outcome::WrongProof);
        QVERIFY(!run.clientAcceptsServer);
        QVERIFY(run.server.clientToServer.isEmpty());
    }

    void invalidPublicValuesAreRefused()
    {
        const Srp::Verifier verifier = Srp::Verifier::create(kAccount, kCode);
        // Its content does not matter: the public value has to be refused before a proof is
        // weighed, hence BadKeyExchange below and not WrongProof.
        const QByteArray proof(32, 'p');
        // A public value of zero makes the SRP shared secret zero whatever the code is, so a peer
        // could derive the keys without knowing it. 384 bytes are 3072 bits.
        const QByteArray zero(384, '\0');
        {
            Srp::ServerExchange probe(verifier);
            QCOMPARE(probe.publicValue().size(), 384); // the 3072-bit group's width
        }
        // Zero, the wrong width, and a value at or above the prime.
        for (const QByteArray &a :
            {zero, QByteArray(383, '\x01'), QByteArray(385, '\x01'), QByteArray(384, '\xff')}) {
            // A new exchange for each value, because a refused one would turn down the next value
            // for that reason alone.
            Srp::ServerExchange host(verifier);
            QCOMPARE(host.verify(a, proof), Srp::ServerExchange::Outcome::BadKeyExchange);
            QVERIFY(host.serverProof().isEmpty());
        }
        Srp::ClientExchange client;
        QString why;
        QVERIFY(!client.respond(kAccount, kCode, verifier.salt(), zero, &why));
        // 384 bytes of 0xff are the largest 3072-bit number, so they are above the prime whatever
        // its digits.
        QVERIFY(!client.respond(kAccount, kCode, verifier.salt(), QByteArray(384, '\xff'), &why));
        // This public value is in range, with a leading 0x01 far below a 3072-bit prime, so the
        // empty salt is what gets refused.
        QVERIFY(!client.respond(kAccount, kCode, QByteArray(), QByteArray(384, '\x01'), &why));
        QVERIFY(!why.isEmpty());
    }

    void oneProofPerExchange()
    {
        Srp::ServerExchange host(Srp::Verifier::create(kAccount, kCode));
        // Both clients answer the same salt and public value, so the right one's proof would have
        // passed had it come first.
        Srp::ClientExchange wrong, right;
        QString why;
        QVERIFY(wrong.respond(
            kAccount, QStringLiteral("guess"), host.salt(), host.publicValue(), &why));
        QVERIFY(right.respond(kAccount, kCode, host.salt(), host.publicValue(), &why));
        // The wrong guess uses the exchange up. This is what holds a guesser to one try per
        // exchange.
        QCOMPARE(host.verify(wrong.publicValue(), wrong.proof()),
            Srp::ServerExchange::Outcome::WrongProof);
        // A second try on the same exchange is refused even with the right code.
        QCOMPARE(host.verify(right.publicValue(), right.proof()),
            Srp::ServerExchange::Outcome::WrongProof);
    }

    void impostorHostTestsOneGuessAndLearnsNothingElse()
    {
        // Someone who poses as the host runs the host's side with a verifier of its guess.
        Srp::ServerExchange impostor(Srp::Verifier::create(kAccount, QStringLiteral("guess")));
        Srp::ClientExchange client;
        QString why;
        QVERIFY(client.respond(kAccount, kCode, impostor.salt(), impostor.publicValue(), &why));
        QVERIFY(!client.proof().contains(kCode.toUtf8()));
        // The impostor's verifier comes from another code, so it learns only that its one guess
        // was wrong.
        QCOMPARE(impostor.verify(client.publicValue(), client.proof()),
            Srp::ServerExchange::Outcome::WrongProof);
        QVERIFY(!client.serverProofMatches(impostor.serverProof()));
        // A host without a proof might send filler of the right length; zeros must not match
        // either.
        QVERIFY(!client.serverProofMatches(QByteArray(32, '\0')));
        QVERIFY(!client.serverProofMatches(client.proof())); // a reflected proof does not pass
    }

    void freshSaltAndVerifierEachTime()
    {
        const Srp::Verifier a = Srp::Verifier::create(kAccount, kCode);
        const Srp::Verifier b = Srp::Verifier::create(kAccount, kCode);
        // The verifier's value is derived from the salt, so a fresh salt makes two verifiers of
        // the same code differ.
        QVERIFY(a.salt() != b.salt());
        QVERIFY(a.value() != b.value());
        QVERIFY(!a.value().contains(kCode.toUtf8()));
    }

    void recordsRoundTripCutAnywhere_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<QList<int>>("pieces");
        // Pieces of 1 MiB exceed the wire, so everything arrives in one call.
        QTest::newRow("one byte, whole") << qsizetype(1) << QList<int> {1 << 20};
        QTest::newRow("one byte, byte by byte") << qsizetype(1) << QList<int> {1};
        QTest::newRow("1000 bytes, odd pieces") << qsizetype(1000) << QList<int> {3, 7, 1, 250};
        // A full record takes 4 + 65536 + 16 = 65556 bytes on the wire, so reads of 4096 complete
        // it only on the 17th.
        QTest::newRow("exactly one full record")
            << SecureRecord::kMaxRecordBytes << QList<int> {4096};
        QTest::newRow("several records, whole")
            << qsizetype(5 * SecureRecord::kMaxRecordBytes + 17) << QList<int> {1 << 22};
        // A read of 262144 bytes holds three full records (196668 bytes) and ends 80 bytes short
        // of the fourth's end.
        QTest::newRow("several records, 256 KiB reads")
            << qsizetype(9 * SecureRecord::kMaxRecordBytes + 5) << QList<int> {256 * 1024};
        // The cuts fall at 2, inside the first header; at 65548, eight bytes into its tag; and at
        // 65559, three bytes into the second header. Each round of sizes is 8 bytes longer than a
        // record, so later cuts shift.
        QTest::newRow("several records, cut in headers and tags")
            << qsizetype(3 * SecureRecord::kMaxRecordBytes + 1)
            << QList<int> {2, int(SecureRecord::kMaxRecordBytes) + 10, 11, 5};
    }

    void recordsRoundTripCutAnywhere()
    {
        QFETCH(qsizetype, size);
        QFETCH(QList<int>, pieces);
        RecordSealer sealer(kKeyA);
        RecordOpener opener(kKeyA);
        // The second length is at least 1, because sealing nothing gives no record at all.
        const QByteArray first = randomBytes(size), second = randomBytes(size / 2 + 1);
        QByteArray wire = sealer.seal(first); // in order: each record takes the next number
        wire += sealer.seal(second);
        // Plaintext must not show on the wire. Under 8 bytes the check is waived, since so short a
        // run can turn up in ciphertext by chance.
        QVERIFY(!wire.contains(first.left(std::min<qsizetype>(size, 16))) || size < 8);
        const auto plain = openInPieces(opener, wire, pieces);
        QVERIFY(plain);
        QCOMPARE(plain->size(), first.size() + second.size());
        QVERIFY(*plain == first + second);
        // openInPieces() does not notice a wire that ends inside a record, so this has to be asked
        // separately.
        QVERIFY(!opener.midRecord());
    }

    // The relay's forms: the same bytes on the wire, the same plaintext out, cut anywhere.
    void inPlaceFormsMatchTheCopyingOnes_data() { recordsRoundTripCutAnywhere_data(); }

    void inPlaceFormsMatchTheCopyingOnes()
    {
        QFETCH(qsizetype, size);
        QFETCH(QList<int>, pieces);
        // Same key and both at their first record, so the two wires must agree byte for byte as
        // long as both seal in the same order.
        RecordSealer copying(kKeyA), inPlace(kKeyA);
        const QByteArray first = randomBytes(size), second = randomBytes(size / 2 + 1);
        QByteArray wire = copying.seal(first); // in order: each record takes the next number
        wire += copying.seal(second);
        QByteArray wireInPlace = sealedInPlace(inPlace, first);
        wireInPlace += sealedInPlace(inPlace, second);
        QCOMPARE(wireInPlace, wire);
        RecordOpener opener(kKeyA);
        const auto plain = openInPlaceInPieces(opener, wire, pieces);
        QVERIFY(plain);
        QVERIFY(*plain == first + second);
    }

    // The end record comes last, cut anywhere like the rest, and says the stream is whole.
    void endRecordEndsTheStream_data() { recordsRoundTripCutAnywhere_data(); }

    void endRecordEndsTheStream()
    {
        QFETCH(qsizetype, size);
        QFETCH(QList<int>, pieces);
        RecordSealer sealer(kKeyA);
        const QByteArray plain = randomBytes(size);
        const QByteArray data = sealer.seal(plain);
        // Sealed by the same sealer after the data, so the end record takes the number that
        // follows the last data record.
        const QByteArray wire = data + sealer.sealEnd();
        for (const bool inPlace : {false, true}) {
            RecordOpener opener(kKeyA);
            // Must come before the end record is opened: an opener that was not told to expect one
            // fails on it.
            opener.acceptEnd();
            const auto open = inPlace ? openInPlaceInPieces : openInPieces;
            // All data has opened, yet the stream does not count as ended: this is how a
            // connection cut between records differs from a finished one.
            QCOMPARE(open(opener, data, pieces), plain);
            QVERIFY(!opener.ended());
            // The same opener goes on, as it holds the record count. An empty result means the end
            // record opened and carried no data; a failure would give no value.
            QCOMPARE(open(opener, wire.mid(data.size()), pieces), QByteArray());
            QVERIFY(opener.ended());
        }
    }

    void endRecordFailsUnlessAgreedAuthenticAndLast_data()
    {
        QTest::addColumn<int>("what");
        QTest::newRow("not agreed") << 0;
        QTest::newRow("tag changed") << 1;
        QTest::newRow("moved: sealed as another record") << 2;
        QTest::newRow("a record after it") << 3;
        QTest::newRow("another end after it") << 4;
    }

    void endRecordFailsUnlessAgreedAuthenticAndLast()
    {
        QFETCH(int, what);
        RecordSealer sealer(kKeyA);
        QByteArray wire = sealer.seal(QByteArray("data"));
        // The opener has taken one record by then and expects the second, so a genuine end record
        // with the first number must fail.
        if (what == 2)
            wire += RecordSealer(kKeyA).sealEnd(); // numbered as the first record
        else
            wire += sealer.sealEnd();
        if (what == 1)
            wire[wire.size() - 1] = char(wire[wire.size() - 1] ^ 1);
        if (what == 3)
            wire += sealer.seal(QByteArray("more"));
        if (what == 4)
            wire += sealer.sealEnd();
        for (const bool inPlace : {false, true}) {
            RecordOpener opener(kKeyA);
            if (what != 0)
                opener.acceptEnd();
            // Each pass gets a buffer of its own, because openInPlace() works on the bytes it is
            // given.
            QByteArray buffer = wire;
            QList<QByteArray> out;
            std::vector<SecureRecord::Piece> pieces;
            qsizetype used = 0;
            QVERIFY(inPlace ? !opener.openInPlace(buffer.data(), buffer.size(), pieces, &used)
                            : !opener.open(buffer, out));
            QVERIFY(opener.failed());
            // In the first three rows the end record itself is refused. In the other two a valid
            // end comes before the offending record, so ended() is left unchecked.
            if (what < 3)
                QVERIFY(!opener.ended());
        }
    }

    void recordsAreCappedInSize()
    {
        RecordSealer sealer(kKeyA);
        // One byte over the cap: 65537 bytes of data plus two headers and tags of 20 bytes make
        // 65577 on the wire.
        const QByteArray wire = sealer.seal(QByteArray(SecureRecord::kMaxRecordBytes + 1, 'x'));
        // Two records: a full one and one of a single byte.
        QCOMPARE(wire.size(),
            SecureRecord::kMaxRecordBytes + 1
                + 2 * (SecureRecord::kHeaderBytes + SecureRecord::kTagBytes));
        // The header is the length of the ciphertext without the tag, high byte first: 0x00010000
        // is 65536.
        QCOMPARE(wire.left(4), QByteArray("\x00\x01\x00\x00", 4));
        QVERIFY(sealer.seal(QByteArray()).isEmpty());
    }

    void anyChangeFailsAndHandsOnNothing_data()
    {
        QTest::addColumn<int>("what");
        QTest::newRow("header byte") << 0;
        QTest::newRow("first ciphertext byte") << 1;
        QTest::newRow("last ciphertext byte") << 2;
        QTest::newRow("tag byte") << 3;
        QTest::newRow("record repeated") << 4;
        QTest::newRow("records swapped") << 5;
        QTest::newRow("record dropped") << 6;
        QTest::newRow("other key") << 7;
        QTest::newRow("length zero") << 8;
        QTest::newRow("length over the cap") << 9;
    }

    void anyChangeFailsAndHandsOnNothing()
    {
        QFETCH(int, what);
        RecordSealer sealer(kKeyA);
        const QByteArray r1 = sealer.seal(QByteArray("first record"));
        const QByteArray r2 = sealer.seal(QByteArray("second record"));
        // Most rows damage the second record and leave the first good, so the test can see whether
        // the good one leaks out.
        QByteArray wire = r1 + r2;
        switch (what) {
        case 0:
            // The lowest length byte: 13 for "second record" becomes 12. The shorter record is all
            // there, so the opener must refuse it now; a larger length would only make it wait for
            // more.
            wire[r1.size() + 3] = char(wire[r1.size() + 3] ^ 1);
            break;
        case 1:
            wire[r1.size() + 4] = char(wire[r1.size() + 4] ^ 1);
            break;
        case 2:
            // The tag is the last 16 bytes, so the 17th from the end is the last of the
            // ciphertext.
            wire[wire.size() - 17] = char(wire[wire.size() - 17] ^ 0x80);
            break;
        case 3:
            wire[wire.size() - 1] = char(wire[wire.size() - 1] ^ 1);
            break;
        case 4:
            // The copy is genuine but comes where the second record is due; the record number is
            // what gives it away.
            wire = r1 + r1;
            break;
        case 5:
            wire = r2 + r1;
            break;
        case 6:
            wire = r2;
            break;
        case 7:
            // Text and number are right here, so only the key can make it fail.
            wire = RecordSealer(kKeyB).seal(QByteArray("first record"));
            break;
        case 8:
            // Sixteen filler bytes stand where a tag would, so the opener has nothing to wait for
            // and must decide on the length.
            wire = r1 + QByteArray(4, '\0') + QByteArray(16, 'x');
            break;
        case 9:
            // The length is 65537, one over the cap. The 70000 bytes behind it would cover such a
            // record and its tag, so the refusal is due to the length and not to missing bytes.
            wire = r1 + QByteArray("\x00\x01\x00\x01", 4) + QByteArray(70000, 'x');
            break;
        }
        RecordOpener opener(kKeyA);
        QList<QByteArray> out;
        QVERIFY(!opener.open(wire, out));
        QVERIFY(opener.failed());
        // In one piece: not even the good first record of that piece is handed on.
        QVERIFY(out.isEmpty());
        // Failure is final: a new opener would take this record, properly sealed as the first, but
        // this one must not.
        QVERIFY(!opener.open(RecordSealer(kKeyA).seal(QByteArray("later")), out));

        // In place, the same: and what did not authenticate is not left readable.
        RecordOpener inPlace(kKeyA);
        std::vector<SecureRecord::Piece> pieces;
        qsizetype used = 0;
        QByteArray buffer = wire;
        QVERIFY(!inPlace.openInPlace(buffer.data(), buffer.size(), pieces, &used));
        QVERIFY(inPlace.failed());
        // Decrypting in place puts plaintext where the ciphertext was, so a refused record must
        // not leave its text behind in the buffer.
        QVERIFY(!buffer.contains("second record"));
        QByteArray later = RecordSealer(kKeyA).seal(QByteArray("later"));
        QVERIFY(!inPlace.openInPlace(later.data(), later.size(), pieces, &used));
    }

    void takeRecordWaitsForAWholeRecord()
    {
        RecordSealer sealer(kKeyA);
        RecordOpener opener(kKeyA);
        QByteArray wire = sealer.seal(QByteArray("{\"clientID\":\"x\"}"));
        wire += sealer.seal(QByteArray("next"));
        QBuffer device;
        device.open(QIODevice::ReadWrite);
        // Ten bytes are the header and 6 of the 16 ciphertext bytes; the whole record takes 36.
        device.write(wire.left(10));
        device.seek(0);
        bool failed = false;
        QVERIFY(!opener.takeRecord(&device, 4096, &failed));
        QVERIFY(!failed);
        QCOMPARE(device.bytesAvailable(), 10); // nothing consumed
        // A QBuffer has one position for reading and writing, so it is saved, moved to the end to
        // append, and put back for the opener.
        const qint64 at = device.pos();
        device.seek(device.size());
        device.write(wire.mid(10));
        device.seek(at);
        const auto record = opener.takeRecord(&device, 4096, &failed);
        QVERIFY(record);
        QCOMPARE(*record, QByteArray("{\"clientID\":\"x\"}"));
        // The next record stays for the relay, in order.
        QList<QByteArray> rest;
        // The same opener must go on here, since it now expects the second record.
        QVERIFY(opener.open(device.readAll(), rest));
        QCOMPARE(rest, QList<QByteArray> {"next"});

        RecordOpener strict(kKeyA);
        QBuffer big;
        // 5000 bytes are well under the record cap but over the 4096 the caller allows. The record
        // is complete, and waiting would not make it smaller, so this is a failure, unlike the
        // short read above.
        big.setData(RecordSealer(kKeyA).seal(QByteArray(5000, 'x')));
        big.open(QIODevice::ReadOnly);
        QVERIFY(!strict.takeRecord(&big, 4096, &failed));
        QVERIFY(failed);
    }
};

QTEST_GUILESS_MAIN(TestSecureChannel)
#include "tst_secure_channel.moc"
