// Feeds arbitrary bytes to the backend's HTTP request reader, as a hostile local client would,
// cut into pieces the way a socket might deliver them, and reads every request it accepts as a
// control request.
//
// Input: one mode byte, then (mode & 15) piece-size bytes, then the stream. Mode bit 4 expands
// 0xff, n (two bytes), b in the stream to n times b, so that the 16 KiB head limit and the
// 64 KiB body limit are in reach of short inputs. Mode bit 5 adds an empty feed after each
// piece. Mode bit 6 reads the stream as head NUL body NUL head NUL body...; each head gets the
// Content-Length of its body and the empty line, so that bodies can change length freely.
#include "control_reply.h"
#include "control_request.h"
#include "http_request_parser.h"
#include "reply_codes.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The Host values in checkControlRequest() spell this port out, so the two must change together.
constexpr quint16 kPort = 60703;
constexpr QByteArrayView kSecret = "fuzz-control-secret-0123456789abcdef";
// Above the head and body limits together (16 + 64 = 80 KiB), so one stream can exceed either of
// them.
constexpr qsizetype kMaxStream = 128 * 1024;

// The message goes out before the trap, so the crash log names the property that failed.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}

// Unlike assert(), this stays active in builds with NDEBUG.
void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

// What one pass over a stream gave. The entry point makes two, one from the stream in one piece
// and one from it cut up, and compares them.
struct Outcome
{
    QList<HttpRequest> requests;
    // Runs in step with `requests`: the same index means the same request.
    QList<qsizetype> ends; // where each request ends in the stream
    HttpRequestParser::Result last = HttpRequestParser::Result::NeedMore;
    // Filled only when `last` is Error.
    HttpParseError error;
    // Filled only when the parser waits for more; after an error it stays 0.
    qsizetype buffered = 0;
};

// Headers are compared in order, so a reordering counts as a difference too.
bool sameRequest(const HttpRequest &a, const HttpRequest &b)
{
    return a.method == b.method && a.target == b.target && a.path == b.path
        && a.minorVersion == b.minorVersion && a.headers == b.headers && a.body == b.body
        && a.keepAlive == b.keepAlive;
}

// Takes requests until the parser wants more or fails, as the connection does after each read.
bool drain(HttpRequestParser &parser, qsizetype fed, Outcome &out)
{
    // One feed can complete several requests, so this goes on until the parser has no further one
    // to give.
    for (;;) {
        HttpRequest request;
        HttpParseError error;
        const auto result = parser.next(&request, &error);
        out.last = result;
        if (result == HttpRequestParser::Result::Request) {
            out.requests.append(std::move(request));
            // What is fed but no longer buffered has been consumed: with 100 bytes fed and 30
            // still held, the request ended at 70. This makes the ends comparable between
            // different cuts.
            out.ends.append(fed - parser.bufferedBytes());
            continue;
        }
        if (result == HttpRequestParser::Result::Error) {
            out.error = error;
            // Once failed, the stream stays failed and keeps nothing.
            check(parser.bufferedBytes() == 0, "a failed parser holds bytes");
            HttpParseError again;
            // A complete, valid request is the hardest test here: a parser that had forgotten its
            // failure would accept it.
            parser.feed("GET / HTTP/1.1\r\n\r\n");
            check(parser.next(&request, &again) == HttpRequestParser::Result::Error,
                "a failed parser reads on");
            check(parser.bufferedBytes() == 0, "a failed parser keeps what it is fed");
            return false;
        }
        out.buffered = parser.bufferedBytes();
        return true;
    }
}

// Feeds the stream in pieces whose sizes repeat in turn: sizes 3 and 5 cut 10 bytes at 3, 8 and
// 10. Without sizes it all goes in at once. Every size must be at least 1, or the loop would not
// advance.
Outcome parse(QByteArrayView stream, const std::vector<qsizetype> &pieces, bool emptyFeeds)
{
    HttpRequestParser parser;
    Outcome out;
    qsizetype fed = 0;
    std::size_t k = 0;
    while (fed < stream.size()) {
        const qsizetype n = pieces.empty() ? stream.size()
                                           : qMin(pieces[k++ % pieces.size()], stream.size() - fed);
        parser.feed(stream.sliced(fed, n));
        fed += n;
        // After a failure the rest of the stream is not fed, so the outcome describes the first
        // error.
        if (!drain(parser, fed, out))
            return out;
        // A feed without bytes must not change anything, so its requests and state are collected
        // like those of any other.
        if (emptyFeeds) {
            parser.feed({});
            if (!drain(parser, fed, out))
                return out;
        }
    }
    // An empty stream never enters the loop; it is drained once so that its outcome also comes
    // from the parser.
    if (stream.isEmpty())
        drain(parser, 0, out);
    return out;
}

// Strips spaces and tabs only. QByteArray::trimmed() would remove other white space as well and
// could hide a difference in a header value.
QByteArrayView trimmed(QByteArrayView s)
{
    while (!s.isEmpty() && (s.front() == ' ' || s.front() == '\t'))
        s = s.sliced(1);
    while (!s.isEmpty() && (s.back() == ' ' || s.back() == '\t'))
        s.chop(1);
    return s;
}

// The request as read matches the bytes it was read from.
void checkAgainstBytes(const HttpRequest &request, QByteArrayView bytes)
{
    // Empty lines before the request line are counted to this request's bytes, since its span
    // starts where the one before ended.
    while (!bytes.isEmpty() && (bytes.front() == '\r' || bytes.front() == '\n'))
        bytes = bytes.sliced(1);
    // The span ends where the request ends, so the body must be its last part and whatever
    // precedes it is the head.
    check(bytes.endsWith(request.body), "the body is not the end of the request's bytes");
    QByteArrayView head = bytes.chopped(request.body.size());
    // The head ends in an empty line; it is within the limit without it.
    if (head.endsWith("\r\n"))
        head.chop(2);
    else if (head.endsWith("\n"))
        head.chop(1);
    else
        fail("the head does not end in an empty line");
    check(head.size() <= HttpRequestParser::kMaxHeadBytes, "a head over the limit is accepted");
    // Without this the search for '\n' below could return -1 on the last line.
    check(head.endsWith('\n'), "the head's last line has no end");

    QList<QByteArrayView> lines;
    for (qsizetype start = 0; start < head.size();) {
        const qsizetype end = head.indexOf('\n', start);
        QByteArrayView line = head.sliced(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = end + 1;
    }
    check(!lines.isEmpty(), "no request line");
    const QByteArray requestLine = request.method + ' ' + request.target + " HTTP/1."
        + QByteArray::number(request.minorVersion);
    check(lines.front() == requestLine, "the request line differs from the bytes");
    check(request.minorVersion == 0 || request.minorVersion == 1, "an unserved version");
    check(request.target.startsWith('/'), "a target that is not a path");
    // For the target "/a?b=1" the path must be "/a": a prefix, followed by '?', with no '?' of its
    // own. Without a query the two are equally long.
    check(request.target.startsWith(request.path)
            && (request.target.size() == request.path.size()
                || request.target[request.path.size()] == '?')
            && !request.path.contains('?'),
        "the path is not the target up to '?'");

    // Each line gives exactly one header, so a value continued on a second line would break the
    // count.
    check(request.headers.size() == lines.size() - 1, "header count differs from header lines");
    // -1 means that no Content-Length was seen, which differs from a length of 0.
    qint64 length = -1;
    for (qsizetype i = 0; i < request.headers.size(); ++i) {
        const auto &[name, value] = request.headers[i];
        const QByteArrayView line = lines[i + 1];
        check(!name.isEmpty() && name == name.toLower(), "a header name is not lower case");
        // The size is compared first, so that the ':' is not looked up beyond the line's end.
        check(line.size() > name.size() && line[name.size()] == ':'
                && line.first(name.size()).compare(name, Qt::CaseInsensitive) == 0,
            "a header name differs from its line");
        check(trimmed(line.sliced(name.size() + 1)) == value, "a header value differs");
        for (const char c : value)
            check(c != '\r' && c != '\n' && c != '\0', "a control character in a header value");
        check(name != "transfer-encoding", "a chunked body is accepted");
        if (name == "content-length") {
            bool digits = !value.isEmpty();
            for (const char c : value)
                digits = digits && c >= '0' && c <= '9';
            const qint64 n = value.toLongLong();
            // Repeated lengths are allowed only when they agree: 5 and 5 pass, 5 and 6 do not.
            check(digits && (length < 0 || n == length), "an accepted length is malformed");
            length = n;
        }
    }
    // A request without Content-Length must have an empty body, hence the lower bound of 0.
    check(request.body.size() == qMax<qint64>(length, 0), "the body is not Content-Length long");
    check(request.body.size() <= HttpRequestParser::kMaxBodyBytes, "a body over the limit");

    bool close = false;
    bool keepAlive = false;
    // Connection may appear more than once and each value may list several tokens, so all are
    // gathered before deciding.
    for (const QByteArray &value : request.values("connection")) {
        for (const QByteArray &token : value.split(',')) {
            close = close || token.trimmed().compare("close", Qt::CaseInsensitive) == 0;
            keepAlive
                = keepAlive || token.trimmed().compare("keep-alive", Qt::CaseInsensitive) == 0;
        }
    }
    // HTTP/1.1 stays open unless "close" is named, even beside "keep-alive"; HTTP/1.0 stays open
    // only when "keep-alive" is named.
    check(request.keepAlive == (request.minorVersion == 1 ? !close : keepAlive),
        "keep-alive does not follow the version and Connection");
}

// The reply envelope is JSON that reads back as what was meant.
void checkEnvelope(int code, const QString &message)
{
    const QByteArray json = ControlReply::envelope(code, message);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Text that does not parse gives a null document, which is no object, so this check covers
    // syntax errors too.
    check(doc.isObject(), "a reply is not a JSON object");
    const QJsonObject o = doc.object();
    check(o.value(u"code").toInt() == code, "a reply's code does not read back");
    check(o.value(u"message").toString() == message, "a reply's message does not read back");
    check(o.value(u"data").isObject(), "a reply's data is not an object");
}

// The message and the extra headers are left out; only kind, status and code must agree.
bool sameRefusal(const ControlRequest &a, const ControlRequest &b)
{
    return a.kind == b.kind && a.httpStatus == b.httpStatus && a.code == b.code;
}

// Checks how ControlRequest::read() judges a parsed request. `plain` is the reading as sent,
// `asked` the one with a secret in place. The refusal rules come first and return; what follows
// holds for served requests only.
void checkControlRequest(const HttpRequest &request)
{
    // Read as sent and, when it names no secret, as sent with the right one, so that inputs
    // without the header still reach the body's checks.
    const ControlRequest plain = ControlRequest::read(request, kPort, kSecret);
    const bool named = request.hasHeader("authorization");
    HttpRequest authorized = request;
    if (!named)
        authorized.headers.append({QByteArray("authorization"), "Bearer " + kSecret.toByteArray()});
    // A request that names a secret, right or wrong, keeps it: a second header would change what
    // is being tested.
    const ControlRequest asked = named ? plain : ControlRequest::read(authorized, kPort, kSecret);
    if (!named) {
        // Without the secret nothing is served; refusals found before the check stay as they are.
        const bool beforeCheck = asked.kind == ControlRequest::Kind::Refused
            && QList<int> {403, 404, 405, 415}.contains(asked.httpStatus);
        // A refusal found even with the right secret, such as 404 for an unknown path, must look
        // the same without it. If the right secret leads to a served request or to a complaint
        // about the body, such as 400, the reading without it must be 401, so that nothing about
        // the body is told.
        check(beforeCheck ? sameRefusal(plain, asked)
                          : plain.kind == ControlRequest::Kind::Refused && plain.httpStatus == 401
                    && plain.code == ReplyCode::Unauthorized,
            "a request without the secret is not refused with 401, or before its earlier checks");
    } else if (asked.kind != ControlRequest::Kind::Refused) {
        // The scheme is compared without regard to case, the secret exactly. qMin keeps first()
        // and sliced() in range for values shorter than six bytes.
        const QByteArray value = request.values("authorization").value(0);
        check(request.values("authorization").size() == 1
                && value.first(qMin<qsizetype>(6, value.size())).toLower() == "bearer"
                && value.sliced(qMin<qsizetype>(6, value.size())).trimmed() == kSecret,
            "served with another secret");
    }
    const QList<QByteArray> hosts = request.values("host");
    // Exactly one Host is required, with the port. A missing or repeated one counts as not
    // addressed.
    const bool addressed = hosts.size() == 1
        && (hosts[0].toLower() == "127.0.0.1:60703" || hosts[0].toLower() == "localhost:60703");
    // Browsers send Origin with requests that scripts of a page make to another origin, so its
    // presence is enough to refuse, whatever its value.
    const bool fromPage = request.hasHeader("origin");
    if (!addressed || fromPage) {
        check(asked.kind == ControlRequest::Kind::Refused && asked.httpStatus == 403
                && asked.code == ReplyCode::Forbidden,
            "a request not addressed to the service is not refused with 403");
    }

    if (asked.kind == ControlRequest::Kind::Refused) {
        // Pairs of HTTP status and reply code. The two field refusals travel with HTTP 200, so
        // there only the code tells that something was refused.
        static const QList<QPair<int, int>> documented {{400, ReplyCode::Malformed},
            {401, ReplyCode::Unauthorized}, {403, ReplyCode::Forbidden}, {404, ReplyCode::NotFound},
            {405, ReplyCode::MethodNotAllowed}, {415, ReplyCode::UnsupportedMediaType},
            {200, ReplyCode::FieldMissing}, {200, ReplyCode::FieldTooLong}};
        check(documented.contains(qMakePair(asked.httpStatus, asked.code)),
            "a refusal that is not documented");
        check(!asked.message.isEmpty(), "a refusal says not why");
        // Both sides are truth values: the list is empty exactly when the status is neither 405
        // nor 401.
        check(asked.extraHeaders.isEmpty() == (asked.httpStatus != 405 && asked.httpStatus != 401),
            "Allow or WWW-Authenticate missing from a 405 or 401, or added to another refusal");
        if (asked.httpStatus == 401) {
            check(asked.extraHeaders.size() == 1
                    && asked.extraHeaders.front().startsWith("WWW-Authenticate: Bearer "),
                "a malformed WWW-Authenticate header");
        }
        if (asked.httpStatus == 405) {
            check(asked.extraHeaders == QList<QByteArray> {"Allow: GET"}
                    || asked.extraHeaders == QList<QByteArray> {"Allow: POST"},
                "a malformed Allow header");
        }
        if (asked.httpStatus == 415)
            check(request.method == "POST" && !request.body.isEmpty(), "415 for no body");
        checkEnvelope(asked.code, asked.message);
        return;
    }

    check(addressed && !fromPage, "a request not addressed to the service is served");
    struct Route
    {
        ControlRequest::Kind kind;
        const char *path;
        const char *method;
    };
    // A served kind without a row here leaves `routed` false and fails, so a new kind needs its
    // row.
    static const Route routes[] = {
        {ControlRequest::Kind::Status, "/host/status", "GET"},
        {ControlRequest::Kind::Start, "/host/start", "POST"},
        {ControlRequest::Kind::Stop, "/host/stop", "POST"},
        {ControlRequest::Kind::Self, "/host/self", "GET"},
        {ControlRequest::Kind::ClientInfo, "/host/clientInfo", "GET"},
    };
    bool routed = false;
    for (const Route &route : routes) {
        if (route.kind == asked.kind)
            routed = request.path == route.path && request.method == route.method;
    }
    check(routed, "served on the wrong route or method");

    // Parameters behind ';' are ignored: "application/json; charset=utf-8" passes. A POST without
    // a body needs no type.
    if (request.method == "POST" && !request.body.isEmpty()) {
        const QList<QByteArray> types = request.values("content-type");
        check(types.size() == 1
                && types[0].toLower().split(';').front().trimmed() == "application/json",
            "a body served without the JSON type");
    }
    if (asked.kind != ControlRequest::Kind::Start) {
        // isNull() is stricter than isEmpty(): a field set to an empty string would fail as well.
        check(asked.peerId.isNull() && asked.password.isNull() && asked.pairingCode.isNull(),
            "fields taken from a request that is not a start");
        return;
    }
    // A body that is not a JSON object gives an empty object here, and the field checks below then
    // fail.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString fields[3] = {asked.peerId, asked.password, asked.pairingCode};
    // The order must match `fields`. The pairing code comes from the body's "authorization", which
    // is not the header of that name.
    const char *names[3] = {"peerID", "password", "authorization"};
    for (int i = 0; i < 3; ++i) {
        check(body.value(QLatin1String(names[i])).toString() == fields[i],
            "a start field is not the body's");
        // The length counts code points, not UTF-16 units: an emoji stored as a surrogate pair
        // counts once.
        check(!fields[i].isEmpty() && fields[i].toUcs4().size() <= ControlRequest::kMaxFieldChars,
            "a start field is empty or too long");
        // Stored, hashed and sent back as UTF-8: a field must be text that survives it.
        check(QString::fromUtf8(fields[i].toUtf8()) == fields[i], "a start field is not text");
    }
}

// Expands the run-length escapes of mode bit 4: 0xff, two bytes of count (big-endian), byte.
QByteArray expand(QByteArrayView in)
{
    QByteArray out;
    for (qsizetype i = 0; i < in.size() && out.size() < kMaxStream; ++i) {
        // An escape needs three bytes after it; 0xff nearer to the end is copied as it is.
        if (uchar(in[i]) == 0xff && i + 3 < in.size()) {
            // The bytes ff 40 00 61 give 0x40 * 256 + 0 = 16384 times 'a', which is 16 KiB from
            // four bytes of input.
            const qsizetype count = uchar(in[i + 1]) * 256 + uchar(in[i + 2]);
            // The run is shortened to the room left, so the result never exceeds kMaxStream.
            out.append(qMin(count, kMaxStream - out.size()), in[i + 3]);
            i += 3;
        } else {
            out.append(in[i]);
        }
    }
    return out;
}

// Parts at even positions are heads, those at odd positions their bodies. "GET / HTTP/1.1\r\n",
// NUL, "abc" becomes that head, "Content-Length: 3", an empty line and "abc". A head has to bring
// its own line ends.
QByteArray frame(QByteArrayView in)
{
    QList<QByteArrayView> parts;
    for (qsizetype start = 0;;) {
        const qsizetype end = in.indexOf('\0', start);
        // The text after the last NUL is a part too, so there is at least one, even for empty
        // input.
        parts.append(in.sliced(start, (end < 0 ? in.size() : end) - start));
        if (end < 0)
            break;
        start = end + 1;
    }
    QByteArray out;
    for (qsizetype i = 0; i < parts.size() && out.size() < kMaxStream; i += 2) {
        // A last head without a body part gets length 0.
        const QByteArrayView body = i + 1 < parts.size() ? parts[i + 1] : QByteArrayView();
        out += parts[i];
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        out += body;
    }
    // The loop tests the size only before each pair, so the last pair may run over the cap and is
    // cut here, possibly in the middle of its body.
    return out.left(kMaxStream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Without a mode byte there is nothing to read.
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    // Limited to the bytes present: mode 5 with two bytes after it takes two sizes and leaves an
    // empty stream.
    const std::size_t pieceCount = qMin<std::size_t>(mode & 15, size - 1);
    std::vector<qsizetype> pieces;
    for (std::size_t i = 0; i < pieceCount; ++i) {
        const uint8_t s = data[1 + i];
        // Small values give fine cuts, 0 to 0xef meaning 1 to 240 bytes. From 0xf0 on the steps
        // are whole KiB, 0xf0 giving 1 KiB and 0xff 16 KiB. No value gives 0, which parse() relies
        // on.
        pieces.push_back(s < 0xf0 ? s + 1 : (s - 0xef) * 1024);
    }
    const QByteArrayView raw(
        reinterpret_cast<const char *>(data + 1 + pieceCount), qsizetype(size - 1 - pieceCount));
    QByteArray stream
        = (mode & 0x10) ? expand(raw) : raw.first(qMin(raw.size(), kMaxStream)).toByteArray();
    // Framing comes after expansion, so Content-Length counts the expanded body, and an expanded
    // run of NULs separates parts as well.
    if (mode & 0x40)
        stream = frame(stream);

    // The uncut reading is the reference; the later checks use it alone, since the cut one must
    // equal it.
    const Outcome whole = parse(stream, {}, false);
    const Outcome cut = parse(stream, pieces, (mode & 0x20) != 0);

    // However the bytes arrive, they read as the same requests and end the same way.
    check(whole.requests.size() == cut.requests.size(), "pieces change the number of requests");
    // The counts were found equal above, so the index is valid in both lists.
    for (qsizetype i = 0; i < whole.requests.size(); ++i) {
        check(sameRequest(whole.requests[i], cut.requests[i]), "pieces change a request");
        check(whole.ends[i] == cut.ends[i], "pieces change where a request ends");
    }
    check(whole.last == cut.last, "pieces change how the stream ends");
    if (whole.last == HttpRequestParser::Result::Error) {
        check(whole.error.status == cut.error.status && whole.error.reason == cut.error.reason,
            "pieces change the refusal");
        static const QList<int> documented {400, 411, 413, 431, 505};
        check(documented.contains(whole.error.status), "a refusal status that is not documented");
        check(!whole.error.reason.isEmpty(), "a refusal says not why");
        // The connection answers with the status's reply code.
        checkEnvelope(whole.error.status * 10, whole.error.reason);
    } else {
        // Compared only here because a failed outcome does not record what was buffered.
        check(whole.buffered == cut.buffered, "pieces change what stays buffered");
        // What waits for more is at most one head or one body.
        check(whole.buffered
                <= qMax(HttpRequestParser::kMaxHeadBytes + 1, HttpRequestParser::kMaxBodyBytes),
            "the parser buffers beyond one request");
    }

    // For reading a single input by hand: what it read as.
    static const bool trace = qEnvironmentVariableIsSet("FUZZ_REQUEST_TRACE");
    // The variable is looked up once per process, not for each input.
    if (trace) {
        for (const HttpRequest &request : whole.requests) {
            const ControlRequest asked = ControlRequest::read(request, kPort, kSecret);
            std::fprintf(stderr, "request %s %s: kind %d, %d %d %s\n", request.method.constData(),
                request.target.constData(), int(asked.kind), asked.httpStatus, asked.code,
                qPrintable(asked.message));
        }
        std::fprintf(stderr, "end: %s %d %s, %lld bytes buffered\n",
            whole.last == HttpRequestParser::Result::Error ? "refused" : "waiting",
            whole.error.status, qPrintable(whole.error.reason), qlonglong(whole.buffered));
    }

    // Each request's bytes start where the previous one ended: ends of 70 and 130 give the spans 0
    // to 70 and 70 to 130. Bytes after the last end belong to no accepted request and are not
    // looked at.
    qsizetype start = 0;
    for (qsizetype i = 0; i < whole.requests.size(); ++i) {
        checkAgainstBytes(
            whole.requests[i], QByteArrayView(stream).sliced(start, whole.ends[i] - start));
        // Runs after the comparison with the bytes, so the control checks can rely on the parsed
        // fields.
        checkControlRequest(whole.requests[i]);
        start = whole.ends[i];
    }
    return 0;
}
