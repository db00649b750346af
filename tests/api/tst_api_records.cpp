// The message records' reading and writing rules, the failure texts, and the request helpers.
#include "api/decoding_error.h"
#include "api/http_host_api.h"
#include "api/transport_error.h"

#include <QTest>

// Checks how the API records are read from and written to JSON, what texts transport failures
// give, and how the request helpers pick a base URL and a reply type. Nothing here opens a
// connection: the input is literal text and the helpers are called directly. The larger tests are
// tables, where a function ending in _data lists the rows and the slot of the same name runs once
// per row. For the records, readAs turns both outcomes, a record or a decoding failure, into one
// string that a row can state.
class TestApiRecords : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the rows for a slot by this name, so renaming one of a pair without the other
    // would leave the slot without its data.
    void readingRules_data();
    void readingRules();
    void recordFields();
    void toJsonShapes();
    void kindTexts();
    void textForm_data();
    void textForm();
    void badResponseMessage_data();
    void badResponseMessage();
    void combineBaseUrls_data();
    void combineBaseUrls();
    void setStreamType_data();
    void setStreamType();
};

namespace {

// Reads text as the named record and gives the record's JSON, or "!" and the failure text.
QString readAs(const QString &record, const QByteArray &text)
{
    // Stands outside the try block, so the "!" form is kept for failures in reading a record; a
    // failure in parsing the text itself would not be caught here.
    const JsonObject json = Json::parse(text).toObject();
    try {
        // The record is read and written back at once, so one expected string checks both
        // directions.
        JsonObject out;
        if (record == QLatin1String("ApiResponse"))
            out = ApiResponse::fromJson(json).toJson();
        else if (record == QLatin1String("StatusResponse"))
            out = StatusResponse::fromJson(json).toJson();
        else if (record == QLatin1String("ClientInfoResponse"))
            out = ClientInfoResponse::fromJson(json).toJson();
        else if (record == QLatin1String("SelfGetResponse"))
            out = SelfGetResponse::fromJson(json).toJson();
        else
            return QStringLiteral("no such record");
        // Written from the record's own fields: keys the record does not know are gone, and the
        // key order is the writer's.
        return QString::fromUtf8(Json::serialize(out));
    } catch (const DecodingError &e) {
        // No JSON text starts with "!", so a failure cannot be mistaken for a record.
        return QLatin1Char('!') + e.toString();
    }
}

} // namespace

void TestApiRecords::readingRules_data()
{
    // expected: the record written back with toJson, or "!" and (a part of) the decoding
    // failure's text, which must name the first broken field and the mismatch.
    QTest::addColumn<QString>("record");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");
    const QString st = QStringLiteral("StatusResponse");
    const QString api = QStringLiteral("ApiResponse");
    const QString ci = QStringLiteral("ClientInfoResponse");
    const QString self = QStringLiteral("SelfGetResponse");
    // Takes plain literals and makes the column types. The stream must follow the order of the
    // columns: record, input, expected.
    auto row = [](const char *name, const QString &rec, const char *in, const char *out) {
        QTest::newRow(name) << rec << QByteArray(in) << QString::fromUtf8(out);
    };

    // StatusResponse and StatusData
    row("status 0: running", st, R"({"code":2000,"message":"ok","data":{"status":0}})",
        R"({"code":2000,"message":"ok","data":{"status":0}})");
    // Missing data is allowed in this record and is written as null, so the output has a key that
    // the input lacked.
    row("status without data", st, R"({"code":2000,"message":"ok"})",
        R"({"code":2000,"message":"ok","data":null})");
    row("status with data null", st, R"({"code":2000,"message":"ok","data":null})",
        R"({"code":2000,"message":"ok","data":null})");
    // An empty object is not the same as no data: the data is there, and just its status is null.
    row("status with empty data", st, R"({"code":2000,"message":"ok","data":{}})",
        R"({"code":2000,"message":"ok","data":{"status":null}})");
    row("status null", st, R"({"code":2000,"message":"ok","data":{"status":null}})",
        R"({"code":2000,"message":"ok","data":{"status":null}})");
    // The reader sets no lower limit, so -3 passes through unchanged, and so does the empty
    // message.
    row("status negative", st, R"({"code":2000,"message":"","data":{"status":-3}})",
        R"({"code":2000,"message":"","data":{"status":-3}})");
    // A fraction is accepted and cut off, not rounded: 2.7 gives 2, where rounding would give 3.
    row("status 2.7 truncates", st, R"({"code":2000,"message":"","data":{"status":2.7}})",
        R"({"code":2000,"message":"","data":{"status":2}})");
    // Cut toward zero, so -2.7 gives -2; rounding down would give -3.
    row("status -2.7 truncates toward zero", st,
        R"({"code":2000,"message":"","data":{"status":-2.7}})",
        R"({"code":2000,"message":"","data":{"status":-2}})");
    row("status -0.5 reads 0", st, R"({"code":2000,"message":"","data":{"status":-0.5}})",
        R"({"code":2000,"message":"","data":{"status":0}})");
    // 1e300 is far beyond 64 bits and is held at the largest value. A plain cast from double would
    // be undefined in C++ for such a number.
    row("status 1e300 saturates", st, R"({"code":2000,"message":"","data":{"status":1e300}})",
        R"({"code":2000,"message":"","data":{"status":9223372036854775807}})");
    // Text is refused even if it looks like a number. The failure names StatusData, the inner
    // record that owns the field, not the reply around it.
    row("status as text", st, R"({"code":2000,"message":"ok","data":{"status":"1"}})",
        R"(!StatusData: "status" must be a number or null, found string)");
    // A boolean is not taken as 0 or 1.
    row("status as boolean", st, R"({"code":2000,"message":"ok","data":{"status":true}})",
        R"(!StatusData: "status" must be a number or null, found boolean)");
    // Here the failure names StatusResponse, because "data" is that record's own field.
    row("status data as array", st, R"({"code":2000,"message":"ok","data":[]})",
        R"(!StatusResponse: "data" must be an object or null, found array)");
    row("status data as text", st, R"({"code":2000,"message":"ok","data":"x"})",
        R"(!StatusResponse: "data" must be an object or null, found string)");

    // The host's relay in StatusData: optional, but whole when there.
    row("relay reachable", st,
        R"({"code":2000,"message":"ok","data":{"status":2,"relay":{"reachable":true,"relayedAddress":"198.51.100.1:50830","problem":""}}})",
        R"({"code":2000,"message":"ok","data":{"status":2,"relay":{"reachable":true,"relayedAddress":"198.51.100.1:50830","problem":""}}})");
    // An unreachable relay is still a complete one: the address is an empty string and is written
    // back as such, not dropped.
    row("relay not reachable", st,
        R"({"code":2000,"message":"ok","data":{"status":0,"relay":{"reachable":false,"relayedAddress":"","problem":"the relay refused the allocation: 401 Unauthorized"}}})",
        R"({"code":2000,"message":"ok","data":{"status":0,"relay":{"reachable":false,"relayedAddress":"","problem":"the relay refused the allocation: 401 Unauthorized"}}})");
    // The input order does not matter. The output has status before relay, then reachable,
    // relayedAddress and problem; "extra" is not carried over.
    row("relay fields in another order, more ignored", st,
        R"({"code":2000,"message":"ok","data":{"relay":{"problem":"p","extra":[1],"relayedAddress":"a","reachable":false},"status":1}})",
        R"({"code":2000,"message":"ok","data":{"status":1,"relay":{"reachable":false,"relayedAddress":"a","problem":"p"}}})");
    // A null relay reads like an absent one and, unlike a null "data" or "status", leaves no key
    // in the output.
    row("relay null is none", st,
        R"({"code":2000,"message":"ok","data":{"status":1,"relay":null}})",
        R"({"code":2000,"message":"ok","data":{"status":1}})");
    row("relay as array", st, R"({"code":2000,"message":"ok","data":{"status":1,"relay":[]}})",
        R"(!StatusData: "relay" must be an object or null, found array)");
    row("relay as text", st,
        R"({"code":2000,"message":"ok","data":{"status":1,"relay":"198.51.100.1:50830"}})",
        R"(!StatusData: "relay" must be an object or null, found string)");
    // A relay that is present has to be complete. With all three fields missing, the first one
    // read is named.
    row("relay empty", st, R"({"code":2000,"message":"ok","data":{"status":1,"relay":{}}})",
        R"(!RelayStatus: "reachable" is missing; expected a boolean)");
    // The failure calls 1 an "integer", the word for a number written without fraction or
    // exponent.
    row("relay reachable as number", st,
        R"({"code":2000,"message":"ok","data":{"relay":{"reachable":1,"relayedAddress":"a","problem":""}}})",
        R"(!RelayStatus: "reachable" must be a boolean, found integer)");
    row("relay reachable as text", st,
        R"({"code":2000,"message":"ok","data":{"relay":{"reachable":"true","relayedAddress":"a","problem":""}}})",
        R"(!RelayStatus: "reachable" must be a boolean, found string)");
    // "reachable" is right here, so reading gets as far as the second field. A missing field has
    // its own wording, "is missing; expected", which the next row does not share.
    row("relay address missing", st,
        R"({"code":2000,"message":"ok","data":{"relay":{"reachable":true,"problem":""}}})",
        R"(!RelayStatus: "relayedAddress" is missing; expected a string)");
    // Null counts as present but of the wrong type, and so is not reported as missing.
    row("relay address null", st,
        R"({"code":2000,"message":"ok","data":{"relay":{"reachable":true,"relayedAddress":null,"problem":""}}})",
        R"(!RelayStatus: "relayedAddress" must be a string, found null)");
    // "problem" is the third field read, so the two before it have to be valid for it to be named.
    row("relay problem as object", st,
        R"({"code":2000,"message":"ok","data":{"relay":{"reachable":false,"relayedAddress":"","problem":{}}}})",
        R"(!RelayStatus: "problem" must be a string, found object)");
    // Both fields are broken and relay comes first in the text, yet status is named: the order of
    // reading is fixed by the record, not by the input.
    row("relay read after status", st,
        R"({"code":2000,"message":"ok","data":{"relay":[],"status":"x"}})",
        R"(!StatusData: "status" must be a number or null, found string)");

    // "code"
    row("code 2000.9 reads 2000", st, R"({"code":2000.9,"message":"ok"})",
        R"({"code":2000,"message":"ok","data":null})");
    // The code follows the same rule as the status: cut toward zero, so -1.5 gives -1 and not -2.
    row("code -1.5 reads -1", api, R"({"code":-1.5,"message":"m","data":{}})",
        R"({"code":-1,"message":"m","data":{}})");
    // A number with a negative exponent is below one and is cut to 0.
    row("code 1e-5 reads 0", api, R"({"code":1e-5,"message":"m","data":{}})",
        R"({"code":0,"message":"m","data":{}})");
    // A double cannot hold this number and would round it up by one, so the row shows that whole
    // numbers are not passed through a double.
    row("code int64 max exact", api, R"({"code":9223372036854775807,"message":"m","data":{}})",
        R"({"code":9223372036854775807,"message":"m","data":{}})");
    // The lower end of the range, which has no positive counterpart in 64 bits, also comes through
    // exactly.
    row("code int64 min exact", api, R"({"code":-9223372036854775808,"message":"m","data":{}})",
        R"({"code":-9223372036854775808,"message":"m","data":{}})");
    // One more than the largest value is held at the largest value rather than wrapping round to a
    // negative one.
    row("code above int64 saturates", api,
        R"({"code":9223372036854775808,"message":"m","data":{}})",
        R"({"code":9223372036854775807,"message":"m","data":{}})");
    // The same limit on the other side: the result is the smallest 64-bit value.
    row("code -1e300 saturates", api, R"({"code":-1e300,"message":"m","data":{}})",
        R"({"code":-9223372036854775808,"message":"m","data":{}})");
    row("code as text", st, R"({"code":"2000","message":"ok"})",
        R"(!StatusResponse: "code" must be a number, found string)");
    // Unlike the status, the code has to be there; the wording says "a number" and not "a number
    // or null".
    row("code missing", api, R"({"message":"ok","data":{}})",
        R"(!ApiResponse: "code" is missing; expected a number)");
    // A null code is refused too, even though the rest of the reply is valid.
    row("code null", self, R"({"code":null,"message":"ok","data":{"selfPeerID":"x"}})",
        R"(!SelfGetResponse: "code" must be a number, found null)");
    row("code as object", ci, R"({"code":{},"message":"ok","data":{"clients":{}}})",
        R"(!ClientInfoResponse: "code" must be a number, found object)");

    // "message"
    row("message missing on success", st, R"({"code":2000,"data":{"status":1}})",
        R"(!StatusResponse: "message" is missing; expected a string)");
    // The message is required whatever the code is; 2000 does not excuse its absence.
    row("message missing on start", api, R"({"code":2000,"data":{}})",
        R"(!ApiResponse: "message" is missing; expected a string)");
    // A number is not turned into text for a field that must be a string.
    row("message as number", self, R"({"code":2000,"message":5,"data":{"selfPeerID":"x"}})",
        R"(!SelfGetResponse: "message" must be a string, found integer)");
    row("message null", ci, R"({"code":2000,"message":null,"data":{"clients":{}}})",
        R"(!ClientInfoResponse: "message" must be a string, found null)");

    // Reading order: the first broken field is the one named.
    row("code read before message", api, R"({"message":1,"data":1,"code":"x"})",
        R"(!ApiResponse: "code" must be a number, found string)");
    // The keys stand in the order data, message, code. The code is valid, so the message is named,
    // although the data is wrong as well and comes earlier in the text.
    row("message read before data", api, R"({"data":1,"message":false,"code":1})",
        R"(!ApiResponse: "message" must be a string, found boolean)");
    // With code and message valid, the data is the first thing wrong. The empty message is a
    // string and passes.
    row("data read last", api, R"({"data":1,"message":"","code":1})",
        R"(!ApiResponse: "data" must be an object, found integer)");

    // ApiResponse "data"
    row("start data missing", api, R"({"code":2000,"message":"ok"})",
        R"(!ApiResponse: "data" is missing; expected an object)");
    // This record needs its data, where StatusResponse takes null or nothing.
    row("start data null", api, R"({"code":2000,"message":"ok","data":null})",
        R"(!ApiResponse: "data" must be an object, found null)");
    // An empty object is enough, as no key inside it is required.
    row("start data empty object", api, R"({"code":2000,"message":"ok","data":{}})",
        R"({"code":2000,"message":"ok","data":{}})");
    // The data is passed on as it came: nested values stay, "z" stays before "a", and 2.5 is not
    // cut, since the rules for numbers apply to named fields alone.
    row("start data kept in order", api,
        R"({"code":7,"message":"no","data":{"z":[1,2.5],"a":{"b":null}}})",
        R"({"code":7,"message":"no","data":{"z":[1,2.5],"a":{"b":null}}})");
    row("start data array", api, R"({"code":2000,"message":"ok","data":[]})",
        R"(!ApiResponse: "data" must be an object, found array)");
    // Unknown keys beside "data" are dropped, in contrast to keys inside it, which the row before
    // last keeps.
    row("extra keys ignored", api, R"({"extra":1,"code":2000,"message":"ok","data":{},"x":2})",
        R"({"code":2000,"message":"ok","data":{}})");

    // ClientInfoResponse and ClientInfoData
    row("clients empty", ci, R"({"code":2000,"message":"ok","data":{"clients":{}}})",
        R"({"code":2000,"message":"ok","data":{"clients":{}}})");
    // The clients stay in the order of the reply and are not sorted by name. Counts of zero and
    // below are accepted.
    row("clients in reply order", ci,
        R"({"code":2000,"message":"ok","data":{"clients":{"zeta":3,"alpha":-1,"mid":0}}})",
        R"({"code":2000,"message":"ok","data":{"clients":{"zeta":3,"alpha":-1,"mid":0}}})");
    // A client's count keeps the full 64-bit range without loss.
    row("clients count int64 max", ci,
        R"({"code":2000,"message":"ok","data":{"clients":{"a":9223372036854775807}}})",
        R"({"code":2000,"message":"ok","data":{"clients":{"a":9223372036854775807}}})");
    // Counts are strict where code and status cut: 1.5 is refused, not read as 1. Entry "a" is
    // valid, so the failure names "b".
    row("clients count 1.5", ci,
        R"({"code":2000,"message":"ok","data":{"clients":{"a":1,"b":1.5}}})",
        R"(!ClientInfoData: "clients" entry "b" must be an integer (no fraction or exponent, within 64 bits), found number 1.5)");
    // The value of 2.0 is whole, but it is written with a fraction, and the way it is written
    // decides. The failure quotes it as "2.0", not as "2".
    row("clients count 2.0", ci, R"({"code":2000,"message":"ok","data":{"clients":{"a":2.0}}})",
        R"(!ClientInfoData: "clients" entry "a" must be an integer (no fraction or exponent, within 64 bits), found number 2.0)");
    // 1e2 equals 100 but is written with an exponent. The expected text stops early, which
    // readingRules allows for failures.
    row("clients count with exponent", ci,
        R"({"code":2000,"message":"ok","data":{"clients":{"a":1e2}}})",
        R"(!ClientInfoData: "clients" entry "a" must be an integer)");
    // A count that is too large is a failure, while a code or status of the same size is held at
    // the limit.
    row("clients count above int64", ci,
        R"({"code":2000,"message":"ok","data":{"clients":{"a":9223372036854775808}}})",
        R"(!ClientInfoData: "clients" entry "a" must be an integer)");
    // A null count is not taken as zero.
    row("clients count null", ci, R"({"code":2000,"message":"ok","data":{"clients":{"a":null}}})",
        R"(!ClientInfoData: "clients" entry "a" must be an integer (no fraction or exponent, within 64 bits), found null)");
    row("clients count text", ci, R"({"code":2000,"message":"ok","data":{"clients":{"a":"3"}}})",
        R"(!ClientInfoData: "clients" entry "a" must be an integer (no fraction or exponent, within 64 bits), found string)");
    // A reply without clients has to say so with an empty object; leaving the key out is a
    // failure.
    row("clients missing", ci, R"({"code":2000,"message":"ok","data":{}})",
        R"(!ClientInfoData: "clients" is missing; expected an object)");
    row("clients as array", ci, R"({"code":2000,"message":"ok","data":{"clients":[]}})",
        R"(!ClientInfoData: "clients" must be an object, found array)");
    // As in ApiResponse, the data is required. The failure names the outer record here and the
    // inner one when just "clients" is missing.
    row("client info data missing", ci, R"({"code":2000,"message":"ok"})",
        R"(!ClientInfoResponse: "data" is missing; expected an object)");
    row("client info data null", ci, R"({"code":2000,"message":"ok","data":null})",
        R"(!ClientInfoResponse: "data" must be an object, found null)");

    // SelfGetResponse and SelfData
    row("self peer ID", self, R"({"code":2000,"message":"ok","data":{"selfPeerID":"123 456"}})",
        R"({"code":2000,"message":"ok","data":{"selfPeerID":"123 456"}})");
    // The type is checked and not the content, so an empty ID is a valid record.
    row("self peer ID empty", self, R"({"code":2000,"message":"ok","data":{"selfPeerID":""}})",
        R"({"code":2000,"message":"ok","data":{"selfPeerID":""}})");
    // Digits have to arrive as a string. A number is refused, not turned into text.
    row("self peer ID as number", self,
        R"({"code":2000,"message":"ok","data":{"selfPeerID":123456}})",
        R"(!SelfData: "selfPeerID" must be a string, found integer)");
    row("self peer ID missing", self, R"({"code":2000,"message":"ok","data":{}})",
        R"(!SelfData: "selfPeerID" is missing; expected a string)");
    // The wording differs from the missing case above: null is something found, of the wrong type.
    row("self peer ID null", self, R"({"code":2000,"message":"ok","data":{"selfPeerID":null}})",
        R"(!SelfData: "selfPeerID" must be a string, found null)");
    row("self data missing", self, R"({"code":2000,"message":"ok"})",
        R"(!SelfGetResponse: "data" is missing; expected an object)");
    // A code other than 2000 is no decoding failure. The record is returned whole, and judging the
    // code is left to whoever reads it.
    row("self failure code kept", self,
        R"({"code":4001,"message":"not logged in","data":{"selfPeerID":""}})",
        R"({"code":4001,"message":"not logged in","data":{"selfPeerID":""}})");
}

void TestApiRecords::readingRules()
{
    QFETCH(QString, record);
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    const QString got = readAs(record, input);
    // Failures are compared by their beginning, so a row may state just the first part of the
    // text. Records have to match in full, and startsWith would let trailing output slip through
    // there.
    if (expected.startsWith(QLatin1Char('!')))
        QVERIFY2(got.startsWith(expected), qPrintable(got));
    else
        QCOMPARE(got, expected);
}

// Looks at the typed fields, which the round trip through text cannot show, such as an optional
// that holds 0 as against one that holds nothing.
void TestApiRecords::recordFields()
{
    const auto status = StatusResponse::fromJson(
        Json::parse(R"({"code":2000,"message":"ok","data":{"status":0}})").toObject());
    QCOMPARE(status.code, 2000);
    QCOMPARE(status.message, QStringLiteral("ok"));
    // Checked before the data is dereferenced below; a failed QVERIFY leaves the function.
    QVERIFY(status.data.has_value());
    // Compared as an optional, so the value must be present and 0; an empty optional would not be
    // equal.
    QCOMPARE(status.data->status, std::optional<qint64>(0));

    QVERIFY(!status.data->relay.has_value());

    const auto noStatus
        = StatusResponse::fromJson(Json::parse(R"({"code":1,"message":"x","data":{}})").toObject());
    QVERIFY(noStatus.data.has_value());
    // An empty data object gives data that is present, with both of its fields absent.
    QVERIFY(!noStatus.data->status.has_value());
    QVERIFY(!noStatus.data->relay.has_value());

    const auto relayed = StatusResponse::fromJson(Json::parse(
        R"({"code":2000,"message":"ok","data":{"status":1,"relay":{"reachable":true,"relayedAddress":"198.51.100.1:50830","problem":""}}})")
                                                      .toObject());
    // Tests both levels, since the lines below go through data and relay without asking again.
    QVERIFY(relayed.data && relayed.data->relay);
    QCOMPARE(relayed.data->relay->reachable, true);
    QCOMPARE(relayed.data->relay->relayedAddress, QStringLiteral("198.51.100.1:50830"));
    QCOMPARE(relayed.data->relay->problem, QString());

    // The names are neither in ascending nor in descending order, so a sorted container would give
    // another sequence and fail the comparison.
    const auto info = ClientInfoResponse::fromJson(
        Json::parse(R"({"code":2000,"message":"","data":{"clients":{"b":2,"a":1,"b2":0}}})")
            .toObject());
    const ClientMap expected {
        {QStringLiteral("b"), 2}, {QStringLiteral("a"), 1}, {QStringLiteral("b2"), 0}};
    QCOMPARE(info.data.clients, expected);

    const auto self = SelfGetResponse::fromJson(
        Json::parse(R"({"code":2000,"message":"","data":{"selfPeerID":"p"}})").toObject());
    QCOMPARE(self.data.selfPeerID, QStringLiteral("p"));

    const auto start = ApiResponse::fromJson(
        Json::parse(R"({"code":3,"message":"m","data":{"k":[true]}})").toObject());
    QCOMPARE(start.code, 3);
    // The data keeps its JSON form: "k" still holds an array with the boolean in it.
    QCOMPARE(start.data, JsonObject({{QStringLiteral("k"), JsonArray {true}}}));

    // Ten thousand clients keep their order and every count.
    QByteArray text = R"({"code":2000,"message":"","data":{"clients":{)";
    // Counts down from 9999 to 0, so the order in the reply is not the order of names or counts.
    // The name carries its own count, and the comma is left out after the last entry, where i is
    // 0.
    for (int i = 9999; i >= 0; --i)
        text += "\"c" + QByteArray::number(i) + "\":" + QByteArray::number(i) + (i ? "," : "");
    text += "}}}";
    const auto many = ClientInfoResponse::fromJson(Json::parse(text).toObject());
    QCOMPARE(many.data.clients.size(), 10000);
    // Both ends are compared as pairs, so a name that lost its count would show up as well as a
    // changed order.
    QCOMPARE(many.data.clients.first(), qMakePair(QStringLiteral("c9999"), qint64(9999)));
    QCOMPARE(many.data.clients.last(), qMakePair(QStringLiteral("c0"), qint64(0)));
}

void TestApiRecords::toJsonShapes()
{
    // The quotation mark inside the password has to be escaped, or the request would not be valid
    // JSON.
    const HostStartRequest req {
        QStringLiteral("peer"), QStringLiteral("pa\"ss"), QStringLiteral("123456")};
    // Compared as bytes, so the order of the three keys is checked along with the escaping.
    QCOMPARE(Json::serialize(req.toJson()),
        QByteArray("{\"peerID\":\"peer\",\"password\":\"pa\\\"ss\",\"authorization\":\"123456\"}"));

    ClientInfoResponse info;
    info.code = 2000;
    info.message = QStringLiteral("ok");
    // "z" is put in before "a" and has to be written in that order.
    info.data.clients = {{QStringLiteral("z"), 1}, {QStringLiteral("a"), 2}};
    QCOMPARE(Json::serialize(info.toJson()),
        QByteArray(R"({"code":2000,"message":"ok","data":{"clients":{"z":1,"a":2}}})"));
    // Reading what was written gives the same clients in the same order.
    QCOMPARE(ClientInfoResponse::fromJson(info.toJson()).data.clients, info.data.clients);

    // A fresh record has code 0, an empty message and no data, and the missing data is written as
    // null.
    StatusResponse status;
    QCOMPARE(
        Json::serialize(status.toJson()), QByteArray(R"({"code":0,"message":"","data":null})"));
    // With a status but no relay, the output has no "relay" key at all, as in the reading rules.
    status.data = StatusData {5, std::nullopt};
    QCOMPARE(Json::serialize(status.toJson()),
        QByteArray(R"({"code":0,"message":"","data":{"status":5}})"));
    // Relies on the data assigned just above. The address is a null QString, which is written as
    // an empty string and not as JSON null, so it can be read back as a relay.
    status.data->relay = RelayStatus {false, QString(), QStringLiteral("no answer")};
    QCOMPARE(Json::serialize(status.toJson()),
        QByteArray(
            R"({"code":0,"message":"","data":{"status":5,"relay":{"reachable":false,"relayedAddress":"","problem":"no answer"}}})"));
}

// Checks both the wording of the kinds and their numeric values.
void TestApiRecords::kindTexts()
{
    using K = TransportError::Kind;
    const QList<QPair<K, QString>> expected {
        {K::ConnectionTimeout, QStringLiteral("connection timeout")},
        {K::SendTimeout, QStringLiteral("send timeout")},
        {K::ReceiveTimeout, QStringLiteral("receive timeout")},
        {K::BadCertificate, QStringLiteral("bad certificate")},
        {K::BadResponse, QStringLiteral("bad response")},
        {K::Cancelled, QStringLiteral("request cancelled")},
        {K::ConnectionError, QStringLiteral("connection error")},
        {K::Unknown, QStringLiteral("unknown")},
    };
    for (int i = 0; i < expected.size(); ++i) {
        // The position in the list is compared with the enum's value. A kind inserted in the
        // middle would shift those after it and fail here.
        QCOMPARE(int(expected[i].first), i); // the kinds stand in this order
        QCOMPARE(TransportError::kindText(expected[i].first), expected[i].second);
    }
}

void TestApiRecords::textForm_data()
{
    // The kind travels as its number, and textForm casts it back to the enum.
    QTest::addColumn<int>("kind");
    // A marker is needed because absent and empty give different texts, and a QString column
    // cannot tell them apart by itself.
    QTest::addColumn<QString>("message"); // "<none>" for absent
    QTest::addColumn<QString>("cause"); // "<none>" for absent
    QTest::addColumn<QString>("expected");
    using K = TransportError::Kind;
    // Without a cause the text is a single line: the kind in brackets, a colon and the message.
    QTest::newRow("message, no cause") << int(K::ReceiveTimeout) << "took too long"
                                       << "<none>"
                                       << "TransportError [receive timeout]: took too long";
    // An absent message prints as the word "null", and the cause follows on a line of its own
    // after "Error: ".
    QTest::newRow("no message, cause")
        << int(K::Unknown) << "<none>"
        << "JSON syntax error at byte 0: x"
        << "TransportError [unknown]: null\nError: JSON syntax error at byte 0: x";
    QTest::newRow("neither") << int(K::Cancelled) << "<none>"
                             << "<none>"
                             << "TransportError [request cancelled]: null";
    // The message is made by connectionErrorMessage from the short reason, while the expected text
    // is written out in full, so this row checks that helper's wording too.
    QTest::newRow("connection error")
        << int(K::ConnectionError) << TransportError::connectionErrorMessage("Connection refused")
        << "Socket error: Connection refused"
        << "TransportError [connection error]: The connection errored: Connection refused This "
           "indicates an error which most likely cannot be solved by the library.\nError: Socket "
           "error: Connection refused";
    // An empty message leaves the space after the colon with nothing behind it, where an absent
    // one would print "null".
    QTest::newRow("empty message is not null") << int(K::SendTimeout) << ""
                                               << "<none>"
                                               << "TransportError [send timeout]: ";
}

void TestApiRecords::textForm()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(QString, cause);
    QFETCH(QString, expected);
    auto opt = [](const QString &s) {
        return s == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(s);
    };
    // The third argument is left absent in this table, so these texts are the ones given without
    // it.
    const TransportError e(TransportError::Kind(kind), opt(message), std::nullopt, opt(cause));
    QCOMPARE(e.toString(), expected);
    // The text given by what(), read as UTF-8, has to match toString, for code that knows just
    // std::exception.
    QCOMPARE(QString::fromUtf8(e.what()), expected);
    // failureText gets an exception_ptr, which hides the type, and still has to arrive at the same
    // text.
    QCOMPARE(failureText(std::make_exception_ptr(e)), expected);
}

// The rows sit on both sides of the limits between the groups, where a wrong comparison would
// show.
void TestApiRecords::badResponseMessage_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("meaning");
    const QString info = QStringLiteral(
        "This is an informational response - the request was received, continuing processing");
    const QString redirect = QStringLiteral(
        "Redirection: further action needs to be taken in order to complete the request");
    const QString client
        = QStringLiteral("Client error - the request contains bad syntax or cannot be fulfilled");
    const QString server
        = QStringLiteral("Server error - the server failed to fulfil an apparently valid request");
    const QString other = QStringLiteral(
        "A response with a status code that is not within the range of inclusive 100 to "
        "exclusive 600is a non-standard response, possibly due to the server's software");
    // 99 is just below the first group, and the next row, 100, is the first number inside it.
    QTest::newRow("99") << 99 << other;
    QTest::newRow("100") << 100 << info;
    QTest::newRow("199") << 199 << info;
    // The 2xx statuses have no meaning of their own in the table, so 200 gets the same text as a
    // number out of range.
    QTest::newRow("200 is not in the table") << 200 << other;
    QTest::newRow("300") << 300 << redirect;
    QTest::newRow("399") << 399 << redirect;
    // 399 is the last redirect and 400 the first client error, so these two rows pin the limit
    // between them.
    QTest::newRow("400") << 400 << client;
    QTest::newRow("404") << 404 << client;
    QTest::newRow("499") << 499 << client;
    QTest::newRow("500") << 500 << server;
    QTest::newRow("599") << 599 << server;
    // The upper limit is exclusive: 599 is still a server error, and 600 falls to the general
    // text.
    QTest::newRow("600") << 600 << other;
    QTest::newRow("0") << 0 << other;
}

void TestApiRecords::badResponseMessage()
{
    QFETCH(int, status);
    QFETCH(QString, meaning);
    const QString s = QString::number(status);
    // The number appears twice, first in the reason and then in front of its meaning, so both
    // places are checked.
    const QString expected = "This exception was thrown because the response has a status code of "
        + s + " and validateStatus was configured to throw for this status code.\n"
        + "The status code of " + s + " has the following meaning: \"" + meaning + "\"\n"
        + "Read more about status codes at "
          "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status\n"
        + "In order to resolve this exception you typically have either to verify and fix your "
          "request code or you have to fix the server code.\n";
    QCOMPARE(TransportError::badResponseMessage(status), expected);
    // The meaning is also checked by itself, which tells a wrong meaning from a wrong sentence
    // around it.
    QCOMPARE(TransportError::statusMeaning(status), meaning);
}

void TestApiRecords::combineBaseUrls_data()
{
    QTest::addColumn<QString>("client");
    // Tells an absent API base from an empty one; when it is false, the api column is not used.
    QTest::addColumn<bool>("hasApi");
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("expected");
    // With an empty client base, the absolute API base is taken as it is.
    QTest::newRow("app's wiring") << "" << true << "https://127.0.0.1:60703/"
                                  << "https://127.0.0.1:60703/";
    // With no API base the client's own URL is the result, unchanged.
    QTest::newRow("absent api base") << "http://a.test/x/" << false << ""
                                     << "http://a.test/x/";
    QTest::newRow("empty api base") << "http://a.test/x/" << true << ""
                                    << "http://a.test/x/";
    // An API base of nothing but spaces, tabs and newlines counts as empty, so the client's URL is
    // kept.
    QTest::newRow("blank api base") << "http://a.test/x/" << true << " \t\n "
                                    << "http://a.test/x/";
    QTest::newRow("absent api, empty client") << "" << false << ""
                                              << "";
    // An absolute URL replaces the client's base completely and keeps its own port, path and
    // query.
    QTest::newRow("absolute wins") << "http://a.test/x/" << true << "https://b.test:8443/p?q=1"
                                   << "https://b.test:8443/p?q=1";
    // The last segment of the base is replaced: "/b/c" loses "c", and "d/e" is put after "/b/".
    QTest::newRow("relative path merges") << "http://a.test/b/c" << true << "d/e"
                                          << "http://a.test/b/d/e";
    // The slash at the end makes "b" a directory, so it stays. Without that slash "b" would be
    // replaced by "d".
    QTest::newRow("relative to directory") << "http://a.test/b/" << true << "d"
                                           << "http://a.test/b/d";
    // A leading slash drops the whole path of the base and keeps its scheme and host.
    QTest::newRow("absolute path") << "http://a.test/b/c" << true << "/x"
                                   << "http://a.test/x";
    // "d" is dropped first, which gives "/b/c/../g", and the two dots then take away "c", leaving
    // "/b/g".
    QTest::newRow("dot segments") << "http://a.test/b/c/d" << true << "../g"
                                  << "http://a.test/b/g";
    // Two slashes bring a new host with them; what remains of the base is the scheme.
    QTest::newRow("network path") << "http://a.test/b/c" << true << "//h.test/p"
                                  << "http://h.test/p";
    // The path stays whole, including its last segment, and the query "q" is replaced by "y".
    QTest::newRow("query only") << "http://a.test/b/c?q" << true << "?y"
                                << "http://a.test/b/c?y";
    // There is no base to resolve against, so the relative path comes back as it was.
    QTest::newRow("relative with empty client") << "" << true << "rel/path"
                                                << "rel/path";
}

void TestApiRecords::combineBaseUrls()
{
    QFETCH(QString, client);
    QFETCH(bool, hasApi);
    QFETCH(QString, api);
    QFETCH(QString, expected);
    // Both branches are spelled out as optionals to give the conditional one type. An empty string
    // wrapped in an optional stays present, which keeps the "empty" and "absent" rows apart.
    QCOMPARE(HttpHostApi::combineBaseUrls(
                 client, hasApi ? std::optional<QString>(api) : std::optional<QString>()),
        expected);
}

void TestApiRecords::setStreamType_data()
{
    // A template argument cannot be stored in a row, so a number stands for the result type and
    // setStreamType picks the matching call.
    QTest::addColumn<int>("result"); // 0: untyped JsonValue, 1: QString, 2: a record
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    const int json = int(ReplyType::Json), plain = int(ReplyType::Plain),
              bytes = int(ReplyType::Bytes), stream = int(ReplyType::Stream);
    // An untyped result fits whatever reply type was set, so the three untyped rows expect no
    // change.
    QTest::newRow("untyped keeps json") << 0 << json << json;
    QTest::newRow("untyped keeps plain") << 0 << plain << plain;
    QTest::newRow("untyped keeps bytes") << 0 << bytes << bytes;
    // Text wants the body as it is, so the JSON setting is changed to plain.
    QTest::newRow("text asks for plain") << 1 << json << plain;
    // A stream was asked for on purpose by the caller's options and is left alone, for text here
    // and for a record below.
    QTest::newRow("text keeps stream") << 1 << stream << stream;
    // The reverse of the text row: a record has to be built from JSON, so plain is changed.
    QTest::newRow("record asks for json") << 2 << plain << json;
    // Raw bytes are left as they are too, so among the rows for a record just plain is changed.
    QTest::newRow("record keeps bytes") << 2 << bytes << bytes;
    QTest::newRow("record keeps stream") << 2 << stream << stream;
    QTest::newRow("record json stays json") << 2 << json << json;
}

void TestApiRecords::setStreamType()
{
    QFETCH(int, result);
    QFETCH(int, before);
    QFETCH(int, after);
    RequestOptions options;
    options.replyType = ReplyType(before);
    // The type has to be known when compiling, so there is one branch per type; any number other
    // than 0 and 1 is run as a record.
    if (result == 0)
        HttpHostApi::setStreamType<JsonValue>(options);
    else if (result == 1)
        HttpHostApi::setStreamType<QString>(options);
    else
        HttpHostApi::setStreamType<StatusResponse>(options);
    QCOMPARE(int(options.replyType), after);
}

// Gives a main function with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestApiRecords)
#include "tst_api_records.moc"
