/*
 * Gives QML and C++ one shared set of colours, fonts and line heights. Theme fills its members
 * while it is constructed and exposes them to QML as constant properties; C++ code can also read
 * the scheme and the font family through getters. ThemeForeign registers Theme with the QML type
 * system and answers an engine's request for the singleton with Theme::instance(), so both sides
 * see the same object.
 */
#pragma once

#include "color_scheme.h"
#include "platform/runtime/qml_bridge.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QtQml/qqml.h>

class QQmlEngine;
class QJSEngine;

// The app's light Material 3 theme for QML: the colour roles of its scheme, the font family and
// the type scale. The same theme whatever the system prefers; nothing changes during a run.
class Theme : public QObject
{
    Q_OBJECT

    Q_PROPERTY(QColor primary MEMBER m_primary CONSTANT)
    Q_PROPERTY(QColor onPrimary MEMBER m_onPrimary CONSTANT)
    Q_PROPERTY(QColor primaryContainer MEMBER m_primaryContainer CONSTANT)
    Q_PROPERTY(QColor onPrimaryContainer MEMBER m_onPrimaryContainer CONSTANT)
    Q_PROPERTY(QColor secondary MEMBER m_secondary CONSTANT)
    Q_PROPERTY(QColor onSecondary MEMBER m_onSecondary CONSTANT)
    Q_PROPERTY(QColor secondaryContainer MEMBER m_secondaryContainer CONSTANT)
    Q_PROPERTY(QColor onSecondaryContainer MEMBER m_onSecondaryContainer CONSTANT)
    Q_PROPERTY(QColor tertiary MEMBER m_tertiary CONSTANT)
    Q_PROPERTY(QColor onTertiary MEMBER m_onTertiary CONSTANT)
    Q_PROPERTY(QColor tertiaryContainer MEMBER m_tertiaryContainer CONSTANT)
    Q_PROPERTY(QColor onTertiaryContainer MEMBER m_onTertiaryContainer CONSTANT)
    Q_PROPERTY(QColor error MEMBER m_error CONSTANT)
    Q_PROPERTY(QColor onError MEMBER m_onError CONSTANT)
    Q_PROPERTY(QColor errorContainer MEMBER m_errorContainer CONSTANT)
    Q_PROPERTY(QColor onErrorContainer MEMBER m_onErrorContainer CONSTANT)
    Q_PROPERTY(QColor background MEMBER m_background CONSTANT)
    Q_PROPERTY(QColor onBackground MEMBER m_onBackground CONSTANT)
    Q_PROPERTY(QColor surface MEMBER m_surface CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER m_onSurface CONSTANT)
    Q_PROPERTY(QColor surfaceVariant MEMBER m_surfaceVariant CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant MEMBER m_onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor surfaceDim MEMBER m_surfaceDim CONSTANT)
    Q_PROPERTY(QColor surfaceBright MEMBER m_surfaceBright CONSTANT)
    Q_PROPERTY(QColor surfaceContainerLowest MEMBER m_surfaceContainerLowest CONSTANT)
    Q_PROPERTY(QColor surfaceContainerLow MEMBER m_surfaceContainerLow CONSTANT)
    Q_PROPERTY(QColor surfaceContainer MEMBER m_surfaceContainer CONSTANT)
    Q_PROPERTY(QColor surfaceContainerHigh MEMBER m_surfaceContainerHigh CONSTANT)
    Q_PROPERTY(QColor surfaceContainerHighest MEMBER m_surfaceContainerHighest CONSTANT)
    Q_PROPERTY(QColor outline MEMBER m_outline CONSTANT)
    Q_PROPERTY(QColor outlineVariant MEMBER m_outlineVariant CONSTANT)
    Q_PROPERTY(QColor inverseSurface MEMBER m_inverseSurface CONSTANT)
    Q_PROPERTY(QColor inverseOnSurface MEMBER m_inverseOnSurface CONSTANT)
    Q_PROPERTY(QColor inversePrimary MEMBER m_inversePrimary CONSTANT)
    Q_PROPERTY(QColor shadow MEMBER m_shadow CONSTANT)
    Q_PROPERTY(QColor scrim MEMBER m_scrim CONSTANT)
    Q_PROPERTY(QColor surfaceTint MEMBER m_surfaceTint CONSTANT)

    Q_PROPERTY(QString fontFamily MEMBER m_fontFamily CONSTANT)
    Q_PROPERTY(QFont headlineLarge MEMBER m_headlineLarge CONSTANT)
    Q_PROPERTY(QFont headlineSmall MEMBER m_headlineSmall CONSTANT)
    Q_PROPERTY(QFont titleLarge MEMBER m_titleLarge CONSTANT)
    Q_PROPERTY(QFont bodyLarge MEMBER m_bodyLarge CONSTANT)
    Q_PROPERTY(QFont bodyMedium MEMBER m_bodyMedium CONSTANT)
    Q_PROPERTY(QFont labelLarge MEMBER m_labelLarge CONSTANT)
    Q_PROPERTY(int headlineLargeLineHeight MEMBER m_headlineLargeLineHeight CONSTANT)
    Q_PROPERTY(int headlineSmallLineHeight MEMBER m_headlineSmallLineHeight CONSTANT)
    Q_PROPERTY(int titleLargeLineHeight MEMBER m_titleLargeLineHeight CONSTANT)
    Q_PROPERTY(int bodyLargeLineHeight MEMBER m_bodyLargeLineHeight CONSTANT)
    Q_PROPERTY(int bodyMediumLineHeight MEMBER m_bodyMediumLineHeight CONSTANT)
    Q_PROPERTY(int labelLargeLineHeight MEMBER m_labelLargeLineHeight CONSTANT)

public:
    // The one instance of the process, owned by the application object, handed to every engine.
    [[nodiscard]] static Theme &instance();

    // For C++ code that wants the packed colour values; QML has no property for the scheme. The
    // reference points into the theme, so it is valid only as long as the theme lives.
    [[nodiscard]] const material::ColorScheme &scheme() const { return m_scheme; }
    [[nodiscard]] QString fontFamily() const { return m_fontFamily; }

    // Roboto (the system's, or the files in "fonts" beside the executable that the Windows
    // package brings), else the system's sans.
    [[nodiscard]] static QString platformFontFamily();

private:
    // Private, so that instance() stays the one way to get a theme and QML cannot create a second
    // one.
    explicit Theme(QObject *parent);

    // The theme's own copy, set before the constructor body reads the colours from it. The QColor
    // members are converted once and would not follow a later change here.
    material::ColorScheme m_scheme;

    // Each colour backs the property of the same name through MEMBER, without a getter. The
    // properties are CONSTANT and have no change signal, so a value must be final when the
    // constructor ends: a binding that has read it would not notice a later assignment. A new role
    // needs the member, its property and its line in the constructor.
    QColor m_primary, m_onPrimary, m_primaryContainer, m_onPrimaryContainer;
    QColor m_secondary, m_onSecondary, m_secondaryContainer, m_onSecondaryContainer;
    QColor m_tertiary, m_onTertiary, m_tertiaryContainer, m_onTertiaryContainer;
    QColor m_error, m_onError, m_errorContainer, m_onErrorContainer;
    QColor m_background, m_onBackground;
    QColor m_surface, m_onSurface, m_surfaceVariant, m_onSurfaceVariant;
    QColor m_surfaceDim, m_surfaceBright;
    QColor m_surfaceContainerLowest, m_surfaceContainerLow, m_surfaceContainer,
        m_surfaceContainerHigh, m_surfaceContainerHighest;
    QColor m_outline, m_outlineVariant;
    QColor m_inverseSurface, m_inverseOnSurface, m_inversePrimary;
    QColor m_shadow, m_scrim, m_surfaceTint;

    QString m_fontFamily;
    QFont m_headlineLarge, m_headlineSmall, m_titleLarge, m_bodyLarge, m_bodyMedium, m_labelLarge;
    // Line heights in pixels, kept apart because QFont cannot carry one. They pair with the sizes
    // set in the constructor: bodyLarge is 16 pixels on a 24 pixel line, a ratio of 1.5. A QML
    // Text takes them as pixels only with lineHeightMode set to FixedHeight; by default it would
    // multiply by them.
    int m_headlineLargeLineHeight = 40;
    int m_headlineSmallLineHeight = 32;
    int m_titleLargeLineHeight = 28;
    int m_bodyLargeLineHeight = 24;
    int m_bodyMediumLineHeight = 20;
    int m_labelLargeLineHeight = 20;
};

// The QML singleton Theme: the process's one instance (see QmlBridge).
struct ThemeForeign
{
    // The QML macros need a meta-object to record the registration in; Q_GADGET gives one without
    // making this struct a QObject.
    Q_GADGET
    QML_FOREIGN(Theme)
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON

public:
    // The QML engine looks for this exact name and signature to obtain the singleton. The engines
    // passed in go unused, as the object does not depend on who asks.
    static Theme *create(QQmlEngine *, QJSEngine *)
    {
        // An engine takes ownership of what a singleton factory returns unless the object is
        // marked as owned by C++. This one belongs to the application and may serve several
        // engines, so none of them may delete it.
        return QmlBridge::cppOwned(&Theme::instance());
    }
};
