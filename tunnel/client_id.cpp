#include "client_id.h"

namespace {
bool printable(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format: // bidi overrides and isolates, zero-width joiners and spaces
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        break;
    }
    // Letters by category that show as nothing at all.
    switch (c) {
    case 0x115F: // Hangul choseong filler
    case 0x1160: // Hangul jungseong filler
    case 0x3164: // Hangul filler
    case 0xFFA0: // halfwidth Hangul filler
    case 0x180E: // Mongolian vowel separator, a format character before Unicode 6.3
        return false;
    default:
        return true;
    }
}

bool mark(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

// Shows as nothing on its own: spaces of every width, the blank Braille pattern, combining
// marks (and the variation selectors and joiners among them).
bool blank(char32_t c)
{
    return c == 0x2800 || QChar::category(c) == QChar::Separator_Space || mark(c);
}

QString codePoint(char32_t c)
{
    return QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0'));
}
} // namespace

QString ClientId::problem(const QString &id)
{
    if (id.isEmpty())
        return QStringLiteral("The client ID is empty.");
    qsizetype count = 0;
    qsizetype marksInARow = 0;
    bool visible = false;
    for (qsizetype i = 0; i < id.size(); ++i) {
        char32_t c = id.at(i).unicode();
        // A lone surrogate is no character at all.
        if (QChar::isHighSurrogate(c) && i + 1 < id.size() && id.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(id.at(i), id.at(i + 1));
            ++i;
        }
        if (++count > kMaxCharacters)
            return QStringLiteral("The client ID is longer than %1 characters.")
                .arg(kMaxCharacters);
        if (!printable(c))
            return QStringLiteral("The client ID contains a character that cannot be shown "
                                  "(U+%1); use printable characters only.")
                .arg(codePoint(c));
        // Marks piled on one character spill over the lines around it on the dashboard.
        marksInARow = mark(c) ? marksInARow + 1 : 0;
        if (marksInARow > kMaxMarksInARow)
            return QStringLiteral("The client ID heaps more than %1 combining marks on one "
                                  "character (U+%2); use printable characters only.")
                .arg(kMaxMarksInARow)
                .arg(codePoint(c));
        visible = visible || !blank(c);
    }
    if (!visible)
        return QStringLiteral("The client ID shows nothing: it has only blanks or combining "
                              "marks; use at least one visible character.");
    return {};
}
