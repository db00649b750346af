/*
 * Cuts the bytes of a connection into whole requests. Fed bytes collect in one buffer, where
 * next() looks for the empty line that ends the head, has parseHead() check the head and fix the
 * body length, then waits until that many bytes are there. Its place is kept between calls, so a
 * request may arrive in pieces of any size, and bytes beyond it stay buffered for the following
 * call. A refusal is final: later calls to next() fail too.
 */
#include "http_request_parser.h"

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView s)
{
    // Without this the loop below would accept an empty name.
    if (s.isEmpty())
        return false;
    for (const char c : s) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool isFieldValue(QByteArrayView s)
{
    for (const char c : s) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the test for
        // control characters; unsigned, they pass.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

QByteArrayView trimmed(QByteArrayView s)
{
    while (!s.isEmpty() && (s.front() == ' ' || s.front() == '\t'))
        s = s.sliced(1);
    while (!s.isEmpty() && (s.back() == ' ' || s.back() == '\t'))
        s.chop(1);
    return s;
}

// Looks through comma-separated lists spread over repeated headers: "Upgrade, Close" holds the
// token "close".
bool hasToken(const QList<QByteArray> &values, QByteArrayView token)
{
    for (const QByteArray &value : values) {
        for (const QByteArray &part : value.split(',')) {
            if (trimmed(part).compare(token, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

// The comparison is exact, so the name must be given in lower case, as parseHead() stores it.
QList<QByteArray> HttpRequest::values(QByteArrayView name) const
{
    QList<QByteArray> out;
    for (const auto &header : headers) {
        if (header.first == name)
            out.append(header.second);
    }
    return out;
}

HttpRequestParser::Result HttpRequestParser::fail(HttpParseError *error, int status, QString reason)
{
    m_failed = true;
    m_buffer.clear();
    error->status = status;
    error->reason = std::move(reason);
    return Result::Error;
}

HttpRequestParser::Result HttpRequestParser::next(HttpRequest *request, HttpParseError *error)
{
    // Whatever the first refusal's status was, repeated calls answer 400.
    if (m_failed)
        return fail(error, 400, QStringLiteral("the connection cannot be read any further"));

    if (!m_inBody) {
        // Blank lines between requests are allowed.
        qsizetype skip = 0;
        while (skip < m_buffer.size() && (m_buffer[skip] == '\r' || m_buffer[skip] == '\n'))
            ++skip;
        if (skip > 0) {
            m_buffer.remove(0, skip);
            m_scanned = 0;
        }

        // The head ends at the first empty line; lines end in LF, optionally after CR.
        qsizetype headEnd = -1;
        qsizetype bodyStart = -1;
        // Starting at 1 loses nothing, as the first byte is not a line end after the skipping
        // above, and it keeps i - 1 from being -1, which lastIndexOf() takes as the last byte.
        for (qsizetype i = qMax<qsizetype>(m_scanned, 1); i < m_buffer.size(); ++i) {
            if (m_buffer[i] != '\n')
                continue;
            const qsizetype lineStart = [&] {
                // The search goes back past m_scanned, so a line that came in several pieces is
                // still measured whole. With no earlier LF the result is -1 and the line starts at
                // 0.
                qsizetype p = m_buffer.lastIndexOf('\n', i - 1);
                return p + 1;
            }();
            const qsizetype lineLength = i - lineStart;
            if (lineLength == 0 || (lineLength == 1 && m_buffer[lineStart] == '\r')) {
                // The head keeps the LF of its last line but not the empty line: for "GET /
                // HTTP/1.1" CR LF CR LF, headEnd is 16 and bodyStart 18.
                headEnd = lineStart;
                bodyStart = i + 1;
                break;
            }
        }
        if (headEnd < 0) {
            m_scanned = m_buffer.size();
            // A head at the limit may still end with the CR LF of its empty line: refuse only a
            // head that can no longer end within it, however its bytes arrive.
            if (m_buffer.size() > kMaxHeadBytes + 1)
                return fail(error, 431, QStringLiteral("the request head is larger than 16 KiB"));
            return Result::NeedMore;
        }
        // A large head that arrives together with its empty line never meets the check above.
        if (headEnd > kMaxHeadBytes)
            return fail(error, 431, QStringLiteral("the request head is larger than 16 KiB"));

        m_current = HttpRequest {};
        // The head is a view into m_buffer, so the bytes may be removed only once parseHead() has
        // copied what it keeps.
        if (!parseHead(QByteArrayView(m_buffer).first(headEnd), error))
            return fail(error, error->status, error->reason);
        m_buffer.remove(0, bodyStart);
        m_scanned = 0;
        m_inBody = true;
    }

    // Without a body the length is 0 and the request is complete at once.
    if (m_buffer.size() < m_bodyLength)
        return Result::NeedMore;
    m_current.body = m_buffer.first(m_bodyLength);
    m_buffer.remove(0, m_bodyLength);
    m_inBody = false;
    m_bodyLength = 0;
    *request = std::move(m_current);
    m_current = HttpRequest {};
    return Result::Request;
}

bool HttpRequestParser::parseHead(QByteArrayView head, HttpParseError *error)
{
    auto refuse = [error](int status, QString reason) {
        error->status = status;
        error->reason = std::move(reason);
        return false;
    };

    QList<QByteArrayView> lines;
    qsizetype start = 0;
    while (start < head.size()) {
        qsizetype end = head.indexOf('\n', start);
        if (end < 0)
            end = head.size();
        QByteArrayView line = head.sliced(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = end + 1;
    }
    if (lines.isEmpty())
        return refuse(400, QStringLiteral("the request line is missing"));

    // Request line: method SP origin-form target SP HTTP/1.x
    const QByteArrayView requestLine = lines.takeFirst();
    const qsizetype sp1 = requestLine.indexOf(' ');
    const qsizetype sp2 = sp1 < 0 ? -1 : requestLine.indexOf(' ', sp1 + 1);
    // Exactly two spaces are allowed, so "GET /a b HTTP/1.1" is refused rather than guessed at.
    if (sp1 <= 0 || sp2 < 0 || requestLine.indexOf(' ', sp2 + 1) >= 0)
        return refuse(400, QStringLiteral("the request line is malformed"));
    const QByteArrayView method = requestLine.first(sp1);
    const QByteArrayView target = requestLine.sliced(sp1 + 1, sp2 - sp1 - 1);
    const QByteArrayView version = requestLine.sliced(sp2 + 1);
    if (!isToken(method))
        return refuse(400, QStringLiteral("the request method is malformed"));
    // isFieldValue() lets tabs through, hence the separate test.
    if (target.isEmpty() || target.front() != '/' || !isFieldValue(target) || target.contains('\t'))
        return refuse(400, QStringLiteral("the request target is not a path"));
    // "HTTP/2" has the wrong length and gets 400, while "HTTP/2.0" passes here and gets 505 below.
    if (version.size() != 8 || !version.startsWith("HTTP/"))
        return refuse(400, QStringLiteral("the protocol version is malformed"));
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refuse(505, QStringLiteral("only HTTP/1.0 and HTTP/1.1 are served"));

    m_current.method = method.toByteArray();
    m_current.target = target.toByteArray();
    const qsizetype query = target.indexOf('?');
    m_current.path = (query < 0 ? target : target.first(query)).toByteArray();
    m_current.minorVersion = version.back() - '0';

    for (const QByteArrayView line : std::as_const(lines)) {
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refuse(400, QStringLiteral("folded header lines are not accepted"));
        const qsizetype colon = line.indexOf(':');
        // The token test also refuses a space before the colon, as in "Host : a".
        if (colon <= 0 || !isToken(line.first(colon)))
            return refuse(400, QStringLiteral("a header line is malformed"));
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        if (!isFieldValue(value))
            return refuse(400, QStringLiteral("a header value holds control characters"));
        m_current.headers.append({line.first(colon).toByteArray().toLower(), value.toByteArray()});
    }

    if (m_current.hasHeader("transfer-encoding"))
        return refuse(411, QStringLiteral("send the body with a Content-Length, not chunked"));

    qint64 length = 0;
    const QList<QByteArray> lengths = m_current.values("content-length");
    for (qsizetype i = 0; i < lengths.size(); ++i) {
        const QByteArray &text = lengths[i];
        // Eighteen digits always fit a qint64, so the conversion cannot overflow; signs and lists
        // such as "5, 5" are refused.
        bool digits = !text.isEmpty() && text.size() <= 18;
        for (const char c : text)
            digits = digits && c >= '0' && c <= '9';
        // Repeated headers must agree as numbers: "5" and "05" pass, "5" and "6" do not.
        if (!digits || (i > 0 && text.toLongLong() != length))
            return refuse(400, QStringLiteral("the Content-Length is malformed"));
        length = text.toLongLong();
    }
    if (length > kMaxBodyBytes)
        return refuse(413, QStringLiteral("the request body is larger than 64 KiB"));
    m_bodyLength = length;

    const QList<QByteArray> connection = m_current.values("connection");
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless asked to stay.
    m_current.keepAlive = m_current.minorVersion == 1 ? !hasToken(connection, "close")
                                                      : hasToken(connection, "keep-alive");
    return true;
}
