#pragma once

#include <QRgb>

#include <array>

// CAM16 and HCT (hue, chroma, tone) colour math for the Material 3 colour scheme. Tone is CIELAB
// L*; hue and chroma are CAM16's under the standard viewing conditions below.
namespace material {

using Vec3 = std::array<double, 3>;

namespace color {
// sRGB channel (0..255) to linear RGB (0..100) and back; the way back rounds to 0..255.
[[nodiscard]] double linearized(int channel);
[[nodiscard]] int delinearized(double linear);
[[nodiscard]] Vec3 xyzFromArgb(QRgb argb);
[[nodiscard]] QRgb argbFromLinrgb(const Vec3 &linrgb);
[[nodiscard]] double yFromLstar(double lstar);
[[nodiscard]] double lstarFromY(double y);
[[nodiscard]] double lstarFromArgb(QRgb argb);
[[nodiscard]] QRgb argbFromLstar(double lstar);
} // namespace color

// D65 white, background L* 50, average surround, adapting luminance from L* 50, no discounting.
struct ViewingConditions
{
    double n = 0;
    double aw = 0;
    double nbb = 0;
    double ncb = 0;
    double c = 0;
    double nc = 0;
    Vec3 rgbD {};
    double fl = 0;
    double flRoot = 0;
    double z = 0;

    [[nodiscard]] static const ViewingConditions &standard();
};

struct Cam16
{
    double hue = 0;
    double chroma = 0;
    double j = 0;

    [[nodiscard]] static Cam16 fromArgb(QRgb argb);
};

// An sRGB colour with its HCT coordinates. from() finds the colour with the given hue and tone
// and the chroma asked for, or the highest chroma sRGB allows at that hue and tone.
class Hct
{
public:
    [[nodiscard]] static Hct fromArgb(QRgb argb);
    [[nodiscard]] static Hct from(double hue, double chroma, double tone);

    [[nodiscard]] double hue() const { return m_hue; }
    [[nodiscard]] double chroma() const { return m_chroma; }
    [[nodiscard]] double tone() const { return m_tone; }
    [[nodiscard]] QRgb toArgb() const { return m_argb; }

private:
    double m_hue = 0;
    double m_chroma = 0;
    double m_tone = 0;
    QRgb m_argb = 0xFF000000;
};

// Solves hue, chroma and tone to the nearest sRGB colour (exact within the gamut, else the gamut
// boundary at that hue and tone).
[[nodiscard]] QRgb solveHct(double hueDegrees, double chroma, double lstar);

} // namespace material
