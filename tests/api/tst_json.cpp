// The ordered JSON codec: what it accepts, what it refuses, and what it writes.
#include "common/json.h"

#include <QTest>
#include <cmath>
#include <limits>

// QTest stores table cells by meta type, so both types are declared before they are used as
// columns: the type in parse_data and the value in serialize_data.
Q_DECLARE_METATYPE(JsonValue::Type)
Q_DECLARE_METATYPE(JsonValue)

class TestJson : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void stringsDecode_data();
    void stringsDecode();
    void nestingLimit();
    void duplicateKeysInLargeObject();
    void objectInsertFindAndSharing();
    void serialize_data();
    void serialize();
    void roundTrip_data();
    void roundTrip();
};

// The bare word error is not JSON, so no accepted input can serialize to it and the marker cannot
// be mistaken for a result.
static const QString kError = QStringLiteral("error");

void TestJson::parse_data()
{
    // expected: the compact re-serialization, or "error" (then offset is where it is reported,
    // -1 when not checked). type: the top-level value's type for accepted input.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<JsonValue::Type>("type");
    QTest::addColumn<int>("offset");
    using T = JsonValue::Type;

    QTest::newRow("null") << QByteArray("null") << "null" << T::Null << -1;
    QTest::newRow("true") << QByteArray("true") << "true" << T::Bool << -1;
    QTest::newRow("false") << QByteArray("false") << "false" << T::Bool << -1;
    QTest::newRow("white space around")
        << QByteArray(" \t\r\n[ 1 ,\n2 ]\r\n") << "[1,2]" << T::Array << -1;
    QTest::newRow("integer") << QByteArray("2") << "2" << T::Integer << -1;
    // A decimal point or an exponent makes a number a double even if it is whole. It is written
    // back with ".0", so reading it again gives a double and not an integer.
    QTest::newRow("2.0 stays a double") << QByteArray("2.0") << "2.0" << T::Double << -1;
    QTest::newRow("exponent is a double") << QByteArray("1e2") << "100.0" << T::Double << -1;
    QTest::newRow("capital exponent, sign")
        << QByteArray("-1.5E+3") << "-1500.0" << T::Double << -1;
    // An integer has no negative zero, so the sign is lost here. As a double, -0.0 keeps it, as
    // the serialize table shows.
    QTest::newRow("minus zero integer") << QByteArray("-0") << "0" << T::Integer << -1;
    QTest::newRow("int64 max") << QByteArray("9223372036854775807") << "9223372036854775807"
                               << T::Integer << -1;
    QTest::newRow("int64 min") << QByteArray("-9223372036854775808") << "-9223372036854775808"
                               << T::Integer << -1;
    // One above the largest qint64, this is 2 to the power of 63, which a double holds exactly.
    QTest::newRow("above int64 is a double")
        << QByteArray("9223372036854775808") << "9223372036854775808.0" << T::Double << -1;
    // One below the smallest qint64 has no exact double. It rounds to the nearest one, so the last
    // digit changes from 9 to 8.
    QTest::newRow("below int64 is a double")
        << QByteArray("-9223372036854775809") << "-9223372036854775808.0" << T::Double << -1;
    QTest::newRow("beyond uint64 is a double")
        << QByteArray("123456789012345678901234") << "1.2345678901234569e+23" << T::Double << -1;
    // A number too small for a double becomes zero, while one that is too large, such as 1e400
    // below, is refused.
    QTest::newRow("tiny reads as zero") << QByteArray("1e-400") << "0.0" << T::Double << -1;
    QTest::newRow("fraction") << QByteArray("0.1") << "0.1" << T::Double << -1;
    QTest::newRow("key order kept") << QByteArray(R"({"b":1,"a":2,"c":{"z":[],"y":{}}})")
                                    << R"({"b":1,"a":2,"c":{"z":[],"y":{}}})" << T::Object << -1;
    // The repeated "a" keeps its first place, before "b", and takes the last value, 3.
    QTest::newRow("duplicate key: first place, last value")
        << QByteArray(R"({"a":1,"b":2,"a":3})") << R"({"a":3,"b":2})" << T::Object << -1;
    QTest::newRow("key three times")
        << QByteArray(R"({"a":1,"a":2,"b":0,"a":3})") << R"({"a":3,"b":0})" << T::Object << -1;
    // Nine members are read, but the second "1" replaces the value of the first, which leaves
    // eight with 9 in front.
    QTest::newRow("repeat shrinks a large object")
        << QByteArray(R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"1":9})")
        << R"({"1":9,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8})" << T::Object << -1;
    QTest::newRow("empty key") << QByteArray(R"({"":0})") << R"({"":0})" << T::Object << -1;
    QTest::newRow("string") << QByteArray(R"("hi")") << R"("hi")" << T::String << -1;

    QTest::newRow("empty input") << QByteArray("") << kError << T::Null << 0;
    // When the input ends too early, the offset is its length: 2 for two spaces, 0 for empty
    // input.
    QTest::newRow("only space") << QByteArray("  ") << kError << T::Null << 2;
    // A number may not go on after a leading zero, so the zero ends it and the digit at byte 1 is
    // what is refused. 0x10 below fails at the same place for the same reason.
    QTest::newRow("leading zero") << QByteArray("01") << kError << T::Null << 1;
    QTest::newRow("plus sign") << QByteArray("+1") << kError << T::Null << 0;
    QTest::newRow("bare minus") << QByteArray("-") << kError << T::Null << 1;
    QTest::newRow("dot without digits") << QByteArray("1.") << kError << T::Null << 2;
    QTest::newRow("leading dot") << QByteArray(".5") << kError << T::Null << 0;
    QTest::newRow("exponent without digits") << QByteArray("1e+") << kError << T::Null << 3;
    // The spelling is valid and only the size is wrong, so the offset points to the start of the
    // number and not to a character inside it.
    QTest::newRow("too large for a double") << QByteArray("1e400") << kError << T::Null << 0;
    QTest::newRow("huge integer digits")
        << QByteArray(QByteArray(400, '9')) << kError << T::Null << 0;
    QTest::newRow("NaN") << QByteArray("NaN") << kError << T::Null << 0;
    // The minus sign is accepted as the start of a number, so the error is reported at the letter
    // after it.
    QTest::newRow("Infinity") << QByteArray("-Infinity") << kError << T::Null << 1;
    QTest::newRow("hex") << QByteArray("0x10") << kError << T::Null << 1;
    // A misspelled literal is reported at its first byte, wherever the difference lies.
    QTest::newRow("truncated literal") << QByteArray("nul") << kError << T::Null << 0;
    QTest::newRow("capital literal") << QByteArray("True") << kError << T::Null << 0;
    QTest::newRow("two values") << QByteArray("true false") << kError << T::Null << 5;
    QTest::newRow("trailing comma in array") << QByteArray("[1,]") << kError << T::Null << 3;
    // The comma is at byte 6. After it another key must follow, so the error is at the closing
    // brace at byte 7.
    QTest::newRow("trailing comma in object")
        << QByteArray(R"({"a":1,})") << kError << T::Null << 7;
    QTest::newRow("unquoted key") << QByteArray("{a:1}") << kError << T::Null << 1;
    QTest::newRow("single quotes") << QByteArray("'x'") << kError << T::Null << 0;
    QTest::newRow("missing colon") << QByteArray(R"({"a" 1})") << kError << T::Null << 5;
    QTest::newRow("missing value") << QByteArray(R"({"a":})") << kError << T::Null << 5;
    QTest::newRow("unclosed array") << QByteArray("[1") << kError << T::Null << 2;
    QTest::newRow("unclosed object") << QByteArray(R"({"a":1)") << kError << T::Null << 6;
    QTest::newRow("unclosed string") << QByteArray(R"("abc)") << kError << T::Null << 4;
    QTest::newRow("comment") << QByteArray("[1]//c") << kError << T::Null << 3;
    // JSON allows only space, tab, line feed and carriage return as white space.
    QTest::newRow("form feed is no white space") << QByteArray("\f1") << kError << T::Null << 0;
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{}") << kError << T::Null << 0;
    QTest::newRow("raw tab in string") << QByteArray("\"a\tb\"") << kError << T::Null << 2;
    QTest::newRow("raw newline in string") << QByteArray("\"a\nb\"") << kError << T::Null << 2;
    QTest::newRow("unknown escape") << QByteArray(R"("\x")") << kError << T::Null << 1;
    // The closing quote comes before four digits are there, and the error points to the first
    // digit, at byte 3. In the next row four characters follow the u, and the error points to the
    // wrong one, g at byte 5.
    QTest::newRow("short unicode escape") << QByteArray(R"("\u12")") << kError << T::Null << 3;
    QTest::newRow("bad hex in escape") << QByteArray(R"("\u12g4")") << kError << T::Null << 5;
    QTest::newRow("invalid UTF-8 byte") << QByteArray("\"a\xff\"") << kError << T::Null << 2;
    // These two bytes would encode the slash, which needs only one. For invalid UTF-8 the offset
    // is the first byte of the sequence, not the byte that breaks it.
    QTest::newRow("overlong UTF-8") << QByteArray("\"\xc0\xaf\"") << kError << T::Null << 1;
    QTest::newRow("UTF-8 encoded surrogate")
        << QByteArray("\"\xed\xa0\x80\"") << kError << T::Null << 1;
    QTest::newRow("UTF-8 above U+10FFFF")
        << QByteArray("\"\xf4\x90\x80\x80\"") << kError << T::Null << 1;
    QTest::newRow("truncated UTF-8") << QByteArray("\"\xe2\x82\"") << kError << T::Null << 1;
    // The length is given because the constructor would otherwise stop at the NUL and the input
    // would be a valid array.
    QTest::newRow("NUL byte") << QByteArray("[1]\0", 4) << kError << T::Null << 3;
}

void TestJson::parse()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    QFETCH(JsonValue::Type, type);
    QFETCH(int, offset);
    if (expected == kError) {
        // QFAIL returns from the test, so an input accepted by mistake ends here and shows what it
        // was read as.
        try {
            const JsonValue v = Json::parse(input);
            QFAIL(qPrintable("accepted: " + QString::fromUtf8(Json::serialize(v))));
        } catch (const JsonSyntaxError &e) {
            QVERIFY(!e.message().isEmpty());
            // A negative offset in a row switches this check off.
            if (offset >= 0)
                QCOMPARE(e.offset(), qsizetype(offset));
            QVERIFY(QByteArray(e.what()).startsWith("JSON syntax error at byte "));
        }
        return;
    }
    const JsonValue v = Json::parse(input);
    QCOMPARE(v.type(), type);
    QCOMPARE(QString::fromUtf8(Json::serialize(v)), expected);
    if (v.isObject()) {
        // Lookups agree with the entries, whatever the object's size.
        for (const JsonObject::Entry &e : v.toObject().entries())
            QCOMPARE(*v.toObject().find(e.first), e.second);
    }
}

void TestJson::stringsDecode_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("simple escapes")
        << QByteArray("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"") << QStringLiteral("\"\\/\b\f\n\r\t");
    // The hexadecimal digits of an escape may be in lower or upper case.
    QTest::newRow("unicode escape, both cases")
        << QByteArray(R"("\u00e9\u00C9")") << QStringLiteral("éÉ");
    // The explicit length of 3 keeps the text after the NUL, which would otherwise end the string.
    QTest::newRow("escaped NUL") << QByteArray(R"("a\u0000b")")
                                 << QString::fromUtf16(u"a\u0000b", 3);
    QTest::newRow("surrogate pair")
        << QByteArray(R"("\ud83d\ude00")") << QString::fromUtf8("\xf0\x9f\x98\x80");
    // A surrogate without its partner is kept as a single unit. The expected text is put together
    // from QChars because UTF-8 has no form for it.
    QTest::newRow("lone high surrogate kept")
        << QByteArray(R"("\ud800x")") << QString(QList<QChar> {QChar(0xd800), u'x'}.data(), 2);
    QTest::newRow("lone low surrogate kept") << QByteArray(R"("\udc00")") << QString(QChar(0xdc00));
    // The second escape is no low surrogate, so it must not be joined to the first. It is read as
    // a letter of its own.
    QTest::newRow("high then non-low escape")
        << QByteArray(R"("\ud800\u0041")") << QString(QList<QChar> {QChar(0xd800), u'A'}.data(), 2);
    QTest::newRow("raw UTF-8, 2 to 4 bytes")
        << QByteArray("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"")
        << QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    QTest::newRow("ASCII then escape then UTF-8")
        << QByteArray("\"abc\\n\xc3\xa9z\"") << QString::fromUtf8("abc\n\xc3\xa9z");
    // The ban on raw control characters ends at U+001F, so U+007F may stand in a string without an
    // escape.
    QTest::newRow("DEL is allowed raw") << QByteArray("\"\x7f\"") << QStringLiteral("\x7f");
}

void TestJson::stringsDecode()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    const JsonValue v = Json::parse(input);
    QVERIFY(v.isString());
    QCOMPARE(v.toString(), expected);
    // Written back and read again it is the same text, lone surrogates included.
    QCOMPARE(Json::parse(Json::serialize(v)).toString(), expected);
}

void TestJson::nestingLimit()
{
    const int limit = Json::kMaxDepth;
    QCOMPARE(limit, 256);
    // 256 arrays inside each other are exactly the limit and still accepted. One more level is
    // refused.
    const QByteArray ok = QByteArray(limit, '[') + QByteArray(limit, ']');
    QCOMPARE(Json::serialize(Json::parse(ok)), ok);
    const QByteArray tooDeep = QByteArray(limit + 1, '[') + QByteArray(limit + 1, ']');
    QVERIFY_THROWS_EXCEPTION(JsonSyntaxError, (void)Json::parse(tooDeep));
    QByteArray objects;
    // The loop runs limit + 1 times, giving 257 nested objects. All of them are closed below, so
    // the depth is the only reason to refuse the text.
    for (int i = 0; i <= limit; ++i)
        objects += "{\"a\":";
    objects += "1" + QByteArray(limit + 1, '}');
    QVERIFY_THROWS_EXCEPTION(JsonSyntaxError, (void)Json::parse(objects));
    // Far deeper than any stack would take: refused, not a crash.
    const QByteArray hostile(1'000'000, '[');
    try {
        (void)Json::parse(hostile);
        QFAIL("accepted");
    } catch (const JsonSyntaxError &e) {
        // The parser stops at the first bracket over the limit, which is number 257 and thus byte
        // 256. The offset also shows that it did not read on to the missing closing brackets at
        // the end.
        QCOMPARE(e.offset(), qsizetype(limit));
    }
}

void TestJson::duplicateKeysInLargeObject()
{
    // Past the size where the object keeps an index, duplicates follow the same rule.
    QByteArray text = "{";
    for (int i = 0; i < 20; ++i)
        text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    // Repeats one key from the middle and the last one, so the size stays 20 and k3 remains fourth
    // with its new value.
    text += R"("k3":"again","k19":null})";
    const JsonObject o = Json::parse(text).toObject();
    QCOMPARE(o.size(), 20);
    QCOMPARE(o.entries().at(3).first, QStringLiteral("k3"));
    QCOMPARE(o.entries().at(3).second, JsonValue("again"));
    // A member holding null is found, while a missing key gives a null pointer. Callers can tell
    // the two apart.
    QVERIFY(o.find(QStringLiteral("k19"))->isNull());
    QCOMPARE(o.find(QStringLiteral("k7"))->toInteger(), 7);
    QVERIFY(!o.find(QStringLiteral("k20")));
}

void TestJson::objectInsertFindAndSharing()
{
    // The initializer list follows the rule for duplicates used by the parser: x stays first and
    // ends up as 3.
    JsonObject a {{QStringLiteral("x"), 1}, {QStringLiteral("y"), 2}, {QStringLiteral("x"), 3}};
    QCOMPARE(a.size(), 2);
    QCOMPARE(a.find(QStringLiteral("x"))->toInteger(), 3);
    QVERIFY(a.contains(QStringLiteral("y")));
    QVERIFY(!a.contains(QStringLiteral("z")));
    QVERIFY(!a.find(QStringLiteral("z")));

    JsonObject b = a; // shares until written
    // Replaces one value and then adds a key, so both ways of writing have to separate b from a
    // before changing anything.
    b.insert(QStringLiteral("x"), QStringLiteral("changed"));
    b.insert(QStringLiteral("z"), nullptr);
    QCOMPARE(Json::serialize(a), QByteArray(R"({"x":3,"y":2})"));
    QCOMPARE(Json::serialize(b), QByteArray(R"({"x":"changed","y":2,"z":null})"));
    QVERIFY(!(a == b));

    // Order matters for equality: the order is part of the value.
    const JsonObject c {{QStringLiteral("y"), 2}, {QStringLiteral("x"), 3}};
    QVERIFY(!(a == c));
    // How an object came about does not count: a was built with a repeated key and still equals
    // one written without it.
    QVERIFY(a == JsonObject({{QStringLiteral("x"), 3}, {QStringLiteral("y"), 2}}));

    // Large objects: the index follows copies and replacements.
    JsonObject big;
    for (int i = 0; i < 100; ++i)
        big.insert(QString::number(i), i);
    JsonObject copy = big;
    // One replacement and one new key in the copy. If the two objects still shared entries or
    // index, the lookups in the original below would see them.
    copy.insert(QStringLiteral("50"), -1);
    copy.insert(QStringLiteral("100"), 100);
    QCOMPARE(big.find(QStringLiteral("50"))->toInteger(), 50);
    QCOMPARE(copy.find(QStringLiteral("50"))->toInteger(), -1);
    // Key "50" was inserted as the 51st, and its replacement must stay at that place.
    QCOMPARE(copy.entries().at(50).second.toInteger(), -1);
    QCOMPARE(copy.size(), 101);
    QCOMPARE(big.size(), 100);
    QVERIFY(!big.find(QStringLiteral("100")));
    QCOMPARE(copy.find(QStringLiteral("100"))->toInteger(), 100);

    QVERIFY(JsonValue().isNull());
    QCOMPARE(JsonValue(qint64(5)).toDouble(), 5.0);
    QCOMPARE(JsonValue(2.5).toDouble(), 2.5);
    // Integer and double are different values even when the numbers are equal, just as 2 and 2.0
    // are different texts.
    QVERIFY(!(JsonValue(2) == JsonValue(2.0)));
}

void TestJson::serialize_data()
{
    QTest::addColumn<JsonValue>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("control characters")
        << JsonValue(QString::fromUtf16(u"\u0001\u001f\b\f\n\r\t\"\\/", 10))
        << QByteArray("\"\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\"");
    QTest::newRow("non-ASCII as UTF-8") << JsonValue(QString::fromUtf8("\xc3\xa9\xe2\x82\xac"))
                                        << QByteArray("\"\xc3\xa9\xe2\x82\xac\"");
    // A single surrogate cannot be written as UTF-8, so it is written as an escape that the parser
    // reads back.
    QTest::newRow("lone surrogate escaped")
        << JsonValue(QString(QChar(0xdbff))) << QByteArray(R"("\udbff")");
    QTest::newRow("integer min") << JsonValue(std::numeric_limits<qint64>::min())
                                 << QByteArray("-9223372036854775808");
    QTest::newRow("whole double") << JsonValue(2.0) << QByteArray("2.0");
    QTest::newRow("minus zero") << JsonValue(-0.0) << QByteArray("-0.0");
    QTest::newRow("large double") << JsonValue(1e300) << QByteArray("1e+300");
    // The sum differs from 0.3 in its last bits. The writer uses the fewest digits that still read
    // back as the same double, and here that takes 17.
    QTest::newRow("shortest form") << JsonValue(0.1 + 0.2) << QByteArray("0.30000000000000004");
    // JSON has no notation for NaN or infinity. Both are written as null, so these values do not
    // survive being written and read again.
    QTest::newRow("NaN has no JSON form") << JsonValue(std::nan("")) << QByteArray("null");
    QTest::newRow("infinity has no JSON form")
        << JsonValue(std::numeric_limits<double>::infinity()) << QByteArray("null");
    QTest::newRow("nested, compact, ordered") << JsonValue(JsonObject {
        {QStringLiteral("z"), JsonArray {1, true, nullptr}}, {QStringLiteral("a"), JsonObject {}}})
                                              << QByteArray(R"({"z":[1,true,null],"a":{}})");
}

void TestJson::serialize()
{
    QFETCH(JsonValue, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(Json::serialize(value), expected);
}

void TestJson::roundTrip_data()
{
    QTest::addColumn<QByteArray>("text");
    // Mixes an escape, a negative zero, a null and keys that are not in alphabetical order.
    QTest::newRow("mixed") << QByteArray(
        R"({"code":2000,"message":"ok \u00e9","data":{"b":[1,2.5,-0.0,"x"],"a":null}})");
    QTest::newRow("numbers") << QByteArray("[0,-1,1.0,1e-07,123456789.125,-9223372036854775808]");
}

void TestJson::roundTrip()
{
    QFETCH(QByteArray, text);
    const JsonValue v = Json::parse(text);
    QCOMPARE(Json::parse(Json::serialize(v)), v);
}

// The codec needs neither windows nor a display, so the test program runs with a plain
// QCoreApplication.
QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
