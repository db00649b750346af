/*
 * Builds the theme on first use and hands out that one object. The first instance() call runs the
 * constructor, which turns the scheme's packed colours into QColor members, settles the font
 * family, derives the text styles from it and installs the password field fix-up. Font lookup and
 * ownership both depend on the application object, so it must exist before that first call.
 */
#include "theme.h"

#include "password_field_accessible.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QJSEngine>
#include <QPointer>

namespace {

QColor toColor(QRgb argb)
{
    // fromRgba keeps the alpha byte, which the QColor(QRgb) constructor would drop: 0x80FF0000
    // becomes red 255 at alpha 128, not opaque red.
    return QColor::fromRgba(argb);
}

// Sizes are in pixels, so a style keeps its proportion to the pixel line heights in theme.h.
// Letter spacing is absolute too: 0.5 adds half a pixel after each letter, where percentage
// spacing would read it as half a percent.
QFont typeStyle(const QString &family, int pixelSize, int weight, qreal letterSpacing)
{
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

} // namespace

Theme::Theme(QObject *parent)
    : QObject(parent)
    , m_scheme(material::ColorScheme::app())
{
    const auto &s = m_scheme;
    m_primary = toColor(s.primary);
    m_onPrimary = toColor(s.onPrimary);
    m_primaryContainer = toColor(s.primaryContainer);
    m_onPrimaryContainer = toColor(s.onPrimaryContainer);
    m_secondary = toColor(s.secondary);
    m_onSecondary = toColor(s.onSecondary);
    m_secondaryContainer = toColor(s.secondaryContainer);
    m_onSecondaryContainer = toColor(s.onSecondaryContainer);
    m_tertiary = toColor(s.tertiary);
    m_onTertiary = toColor(s.onTertiary);
    m_tertiaryContainer = toColor(s.tertiaryContainer);
    m_onTertiaryContainer = toColor(s.onTertiaryContainer);
    m_error = toColor(s.error);
    m_onError = toColor(s.onError);
    m_errorContainer = toColor(s.errorContainer);
    m_onErrorContainer = toColor(s.onErrorContainer);
    m_background = toColor(s.background);
    m_onBackground = toColor(s.onBackground);
    m_surface = toColor(s.surface);
    m_onSurface = toColor(s.onSurface);
    m_surfaceVariant = toColor(s.surfaceVariant);
    m_onSurfaceVariant = toColor(s.onSurfaceVariant);
    m_surfaceDim = toColor(s.surfaceDim);
    m_surfaceBright = toColor(s.surfaceBright);
    m_surfaceContainerLowest = toColor(s.surfaceContainerLowest);
    m_surfaceContainerLow = toColor(s.surfaceContainerLow);
    m_surfaceContainer = toColor(s.surfaceContainer);
    m_surfaceContainerHigh = toColor(s.surfaceContainerHigh);
    m_surfaceContainerHighest = toColor(s.surfaceContainerHighest);
    m_outline = toColor(s.outline);
    m_outlineVariant = toColor(s.outlineVariant);
    m_inverseSurface = toColor(s.inverseSurface);
    m_inverseOnSurface = toColor(s.inverseOnSurface);
    m_inversePrimary = toColor(s.inversePrimary);
    m_shadow = toColor(s.shadow);
    m_scrim = toColor(s.scrim);
    m_surfaceTint = toColor(s.surfaceTint);

    // The family has to be settled before the styles, since each one copies the name into its
    // font.
    m_fontFamily = platformFontFamily();
    m_headlineLarge = typeStyle(m_fontFamily, 32, 400, 0);
    m_headlineSmall = typeStyle(m_fontFamily, 24, 400, 0);
    m_titleLarge = typeStyle(m_fontFamily, 22, 400, 0);
    m_bodyLarge = typeStyle(m_fontFamily, 16, 400, 0.5);
    m_bodyMedium = typeStyle(m_fontFamily, 14, 400, 0.25);
    m_labelLarge = typeStyle(m_fontFamily, 14, 500, 0.1);
    // Every control takes the theme, so its accessibility fix-up goes in with it.
    PasswordFieldAccessible::install();
}

Theme &Theme::instance()
{
    // Parented to the application so that it goes before the font database does.
    static QPointer<Theme> theme;
    // The QPointer turns null when the application deletes the theme, so a stale pointer is not
    // handed out.
    if (!theme)
        theme = new Theme(QCoreApplication::instance());
    return *theme;
}

QString Theme::platformFontFamily()
{
    // The Windows package brings Roboto beside the executable; Linux has it from the system's
    // fonts-roboto, which the package depends on.
    const QDir bundled(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    if (bundled.exists()) {
        const QStringList files = bundled.entryList({QStringLiteral("*.ttf")}, QDir::Files);
        for (const QString &file : files)
            QFontDatabase::addApplicationFont(bundled.filePath(file));
    }
    const QString roboto = QStringLiteral("Roboto");
    // This check decides, not the loading above: a bundled file that fails to load is passed over,
    // and an installed Roboto counts just as well.
    if (QFontDatabase::hasFamily(roboto))
        return roboto;
    // The system's sans (Segoe UI on Windows) where Roboto is missing.
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}
