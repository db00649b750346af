#include "common/console.h"

#include <cstdio>

namespace {

Console::Sink &sink()
{
    static Console::Sink s;
    return s;
}

void writeLine(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

namespace Console {

void line(const QString &text)
{
    if (sink())
        sink()(text);
    else
        writeLine(stdout, text);
}

void errorLine(const QString &text)
{
    writeLine(stderr, text);
}

void setSink(Sink s)
{
    sink() = std::move(s);
}

} // namespace Console

QString printable(QStringView text, qsizetype maxChars)
{
    QString out;
    out.reserve(qMin(text.size(), maxChars) + 2);
    out += u'"';
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (count == maxChars) {
            out += u"...";
            break;
        }
        ++count;
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            // One character beyond the BMP: cut before or after it, never inside.
            out += c;
            out += text[++i];
        } else if (c == u'"' || c == u'\\') {
            out += u'\\';
            out += c;
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSurrogate()
            || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph) {
            // A lone surrogate has no UTF-8 form: shown escaped, not turned into '?'.
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0'));
        } else {
            out += c;
        }
    }
    out += u'"';
    return out;
}
