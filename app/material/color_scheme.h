#pragma once

#include <QRgb>

namespace material {

// All colours of one hue and chroma, by tone (0 black .. 100 white).
class TonalPalette
{
public:
    TonalPalette(double hue, double chroma);

    [[nodiscard]] QRgb tone(int tone) const;
    [[nodiscard]] double hue() const { return m_hue; }
    [[nodiscard]] double chroma() const { return m_chroma; }

private:
    double m_hue;
    double m_chroma;
};

// The six palettes of the tonal-spot variant, derived from the seed's hue.
struct TonalSpotPalettes
{
    TonalPalette primary;
    TonalPalette secondary;
    TonalPalette tertiary;
    TonalPalette neutral;
    TonalPalette neutralVariant;
    TonalPalette error;

    [[nodiscard]] static TonalSpotPalettes fromSeed(QRgb seed);
};

// The light colour roles of a Material 3 scheme.
struct ColorScheme
{
    QRgb primary, onPrimary, primaryContainer, onPrimaryContainer;
    QRgb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QRgb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QRgb error, onError, errorContainer, onErrorContainer;
    QRgb background, onBackground;
    QRgb surface, onSurface, surfaceVariant, onSurfaceVariant;
    QRgb surfaceDim, surfaceBright;
    QRgb surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QRgb outline, outlineVariant;
    QRgb inverseSurface, inverseOnSurface, inversePrimary;
    QRgb shadow, scrim, surfaceTint;

    // Tonal-spot variant at standard contrast, light.
    [[nodiscard]] static ColorScheme tonalSpotLight(QRgb seed);

    // The application's scheme: generated from its seed, then primary, secondary and error fixed.
    [[nodiscard]] static ColorScheme app();

    static constexpr QRgb appSeed = 0xFF03A9F4;
    static constexpr QRgb appPrimary = 0xFF03A9F4;
    static constexpr QRgb appSecondary = 0xFFFF9800;
    static constexpr QRgb appError = 0xFFF44336;
};

} // namespace material
