/*
 * Turns one seed colour into a full set of light colour roles. The seed is reduced to its HCT hue,
 * six palettes are built from that hue with set chromas, and each role is then one tone picked
 * from one palette. The application's own scheme goes through the same steps and afterwards
 * replaces three roles with constants.
 */
#include "color_scheme.h"

#include "hct.h"

#include <cmath>

namespace material {

TonalPalette::TonalPalette(double hue, double chroma)
    : m_hue(hue)
    , m_chroma(chroma)
{ }

QRgb TonalPalette::tone(int tone) const
{
    // Solved anew on each call, nothing is cached. Where sRGB can't hold m_chroma at this tone the
    // solver returns a less chromatic colour, and tones 0 and 100 come out as plain black and
    // white.
    return solveHct(m_hue, m_chroma, tone);
}

TonalSpotPalettes TonalSpotPalettes::fromSeed(QRgb seed)
{
    // Just the hue survives: two seeds that differ in chroma or tone alone give the same palettes.
    const double hue = Hct::fromArgb(seed).hue();
    // Filled by position, so the order must match the member declarations. The third hue is turned
    // by 60 degrees and wrapped, for example 330 to 30; the last palette doesn't depend on the
    // seed.
    return {
        TonalPalette(hue, 36.0),
        TonalPalette(hue, 16.0),
        TonalPalette(std::fmod(hue + 60.0, 360.0), 24.0),
        TonalPalette(hue, 6.0),
        TonalPalette(hue, 8.0),
        TonalPalette(25.0, 84.0),
    };
}

ColorScheme ColorScheme::tonalSpotLight(QRgb seed)
{
    const auto p = TonalSpotPalettes::fromSeed(seed);
    ColorScheme s {};
    s.primary = p.primary.tone(40);
    s.onPrimary = p.primary.tone(100);
    s.primaryContainer = p.primary.tone(90);
    s.onPrimaryContainer = p.primary.tone(30);
    s.secondary = p.secondary.tone(40);
    s.onSecondary = p.secondary.tone(100);
    s.secondaryContainer = p.secondary.tone(90);
    s.onSecondaryContainer = p.secondary.tone(30);
    s.tertiary = p.tertiary.tone(40);
    s.onTertiary = p.tertiary.tone(100);
    s.tertiaryContainer = p.tertiary.tone(90);
    s.onTertiaryContainer = p.tertiary.tone(30);
    s.error = p.error.tone(40);
    s.onError = p.error.tone(100);
    s.errorContainer = p.error.tone(90);
    s.onErrorContainer = p.error.tone(30);
    s.background = p.neutral.tone(98);
    s.onBackground = p.neutral.tone(10);
    s.surface = p.neutral.tone(98);
    s.onSurface = p.neutral.tone(10);
    s.surfaceVariant = p.neutralVariant.tone(90);
    s.onSurfaceVariant = p.neutralVariant.tone(30);
    s.surfaceDim = p.neutral.tone(87);
    s.surfaceBright = p.neutral.tone(98);
    s.surfaceContainerLowest = p.neutral.tone(100);
    s.surfaceContainerLow = p.neutral.tone(96);
    s.surfaceContainer = p.neutral.tone(94);
    s.surfaceContainerHigh = p.neutral.tone(92);
    s.surfaceContainerHighest = p.neutral.tone(90);
    s.outline = p.neutralVariant.tone(50);
    s.outlineVariant = p.neutralVariant.tone(80);
    s.inverseSurface = p.neutral.tone(20);
    s.inverseOnSurface = p.neutral.tone(95);
    s.inversePrimary = p.primary.tone(80);
    s.shadow = p.neutral.tone(0);
    s.scrim = p.neutral.tone(0);
    // Copies a role set above, so it has to come after primary.
    s.surfaceTint = s.primary;
    return s;
}

ColorScheme ColorScheme::app()
{
    ColorScheme s = tonalSpotLight(appSeed);
    // Only these three roles change. Their on and container colours, and surfaceTint, copied
    // earlier, keep the generated values.
    s.primary = appPrimary;
    s.secondary = appSecondary;
    s.error = appError;
    return s;
}

} // namespace material
