/*
 * Converts between sRGB, CIE XYZ, CAM16 and HCT, and solves the hard direction: finding an sRGB
 * colour for a given hue, chroma and tone. Measuring a colour runs forward through the cone space
 * to hue and chroma, with tone taken from luminance alone. Solving first tries Newton's method for
 * the exact colour and, if that leaves the sRGB cube, bisects along the cube's boundary at the
 * same luminance. Both directions share one set of viewing conditions and the solver one set of
 * matrices, each built on first use and constant afterwards. Linear RGB and Y run from 0 to 100
 * throughout.
 */
#include "hct.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace material {
namespace {

using Mat3 = std::array<Vec3, 3>;

constexpr double pi = std::numbers::pi;

// Linear sRGB (0..100) to CIE XYZ under D65.
constexpr Mat3 srgbToXyz {{
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
}};

// CIE XYZ to the CAT16 cone space.
constexpr Mat3 xyzToCat16 {{
    {0.401288, 0.650173, -0.051461},
    {-0.250268, 1.204414, 0.045854},
    {-0.002079, 0.048952, 0.953127},
}};

// Matches srgbToXyz: its rows add up to 0.95047, 1 and 1.08883, so linear white (100, 100, 100)
// lands on this point. Change one and the other must follow.
constexpr Vec3 whitePointD65 {95.047, 100.0, 108.883};

Vec3 multiply(const Mat3 &m, const Vec3 &v)
{
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
        m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
        m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Applied to a vector, the product acts as b first, then a.
Mat3 multiply(const Mat3 &a, const Mat3 &b)
{
    Mat3 r {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}

// Cofactors divided by the determinant, with no test for zero, so the matrix must be invertible.
// The one matrix passed in is a product of two invertible ones with its rows scaled by positive
// factors.
Mat3 inverse(const Mat3 &m)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
        - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
        + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r {};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

double signum(double x)
{
    return x < 0 ? -1.0 : (x > 0 ? 1.0 : 0.0);
}

double lerp(double a, double b, double t)
{
    return a + (b - a) * t;
}

double sanitizeDegrees(double degrees)
{
    // fmod keeps the sign of its first operand, hence the second step: -30 stays -30 and then
    // becomes 330.
    degrees = std::fmod(degrees, 360.0);
    return degrees < 0 ? degrees + 360.0 : degrees;
}

double labF(double t)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    // The two branches meet at e, where the cube root and the straight line both give 24/116, so
    // the curve has no jump.
    return t > e ? std::cbrt(t) : (kappa * t + 16.0) / 116.0;
}

double labInvF(double ft)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    const double ft3 = ft * ft * ft;
    // On the cube branch ft3 is the original t, so testing it against e picks the same branch labF
    // took.
    return ft3 > e ? ft3 : (116.0 * ft - 16.0) / kappa;
}

// The cone response compression of CAM16 and its inverse, on components already scaled by the
// luminance adaptation and the discount.
double chromaticAdaptation(double component)
{
    // The sign is set aside because pow of a negative base with a fractional exponent is NaN. The
    // magnitude approaches 400 but never exceeds it.
    const double af = std::pow(std::abs(component), 0.42);
    return signum(component) * 400.0 * af / (af + 27.13);
}

double inverseChromaticAdaptation(double adapted)
{
    const double adaptedAbs = std::abs(adapted);
    // For a magnitude above 400, which the forward curve can't produce but a trial colour might,
    // the quotient turns negative. Clamping it to 0 keeps pow from returning NaN.
    const double base = std::max(0.0, 27.13 * adaptedAbs / (400.0 - adaptedAbs));
    return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// Linear RGB straight to the adapted, discounted cone space of the standard viewing conditions,
// so the solver can work in linear RGB.
struct SolverMatrices
{
    Mat3 scaledDiscountFromLinrgb;
    Mat3 linrgbFromScaledDiscount;
    // Entry i is the boundary between channel values i and i + 1, which makes 255 boundaries for
    // 256 values.
    std::array<double, 255> criticalPlanes;
};

const SolverMatrices &solverMatrices()
{
    // Built once by the first caller, and reads ViewingConditions::standard(), which therefore
    // must never call back into this function.
    static const SolverMatrices matrices = [] {
        const auto &vc = ViewingConditions::standard();
        SolverMatrices m {};
        // Scaling row i scales output component i, so the discount and the luminance factor are
        // folded into the matrix and chromaticAdaptation() can be applied directly to its result.
        // The inverse below has to be taken after this scaling.
        m.scaledDiscountFromLinrgb = multiply(xyzToCat16, srgbToXyz);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m.scaledDiscountFromLinrgb[i][j] *= vc.rgbD[i] * vc.fl / 100.0;
        m.linrgbFromScaledDiscount = inverse(m.scaledDiscountFromLinrgb);
        // Linear values half-way between two neighbouring 8-bit channel values.
        for (int i = 0; i < 255; ++i) {
            // Entry 0 stands for channel value 0.5: 0.5 / 255 is about 0.00196, on the straight
            // part of the curve, and gives about 0.0152.
            const double normalized = (i + 0.5) / 255.0;
            m.criticalPlanes[i] = 100.0
                * (normalized <= 0.040449936 ? normalized / 12.92
                                             : std::pow((normalized + 0.055) / 1.055, 2.4));
        }
        return m;
    }();
    return matrices;
}

constexpr Vec3 yFromLinrgb {0.2126, 0.7152, 0.0722};

double hueOf(const Vec3 &linrgb)
{
    // The same hue as in Cam16::fromArgb, but in radians, from linear RGB and not wrapped: atan2
    // returns -pi to pi. Callers compare such angles through areInCyclicOrder(), which does the
    // wrapping.
    const Vec3 sd = multiply(solverMatrices().scaledDiscountFromLinrgb, linrgb);
    const double rA = chromaticAdaptation(sd[0]);
    const double gA = chromaticAdaptation(sd[1]);
    const double bA = chromaticAdaptation(sd[2]);
    const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
    const double b = (rA + gA - 2.0 * bA) / 9.0;
    return std::atan2(b, a);
}

double sanitizeRadians(double angle)
{
    // Adding four full turns makes the differences of hues passed in here positive before fmod, so
    // the result lies between 0 and one turn.
    return std::fmod(angle + pi * 8, pi * 2);
}

bool areInCyclicOrder(double a, double b, double c)
{
    // True when, turning upwards from a, b is met before c. In degrees, 350, 10, 30 holds, since
    // 20 is less than 40, although 350 is the largest number. With a equal to c it is always
    // false.
    return sanitizeRadians(b - a) < sanitizeRadians(c - a);
}

bool isBounded(double x)
{
    return 0.0 <= x && x <= 100.0;
}

// The n-th of the 12 points where the plane of constant Y meets an edge of the RGB cube;
// {-1, -1, -1} when it lies outside the cube.
Vec3 nthVertex(double y, int n)
{
    const double kR = yFromLinrgb[0], kG = yFromLinrgb[1], kB = yFromLinrgb[2];
    // Four edges run along each channel: n 0..3 solve for red, 4..7 for green, 8..11 for blue,
    // while coordA and coordB put the other two channels at 0 or 100. For n = 6 and y = 50, blue
    // is 100 and red 0, so green is (50 - 7.22) / 0.7152, about 59.8, and the vertex is valid.
    const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
    const double coordB = n % 2 == 0 ? 0.0 : 100.0;
    constexpr Vec3 none {-1.0, -1.0, -1.0};
    if (n < 4) {
        const double g = coordA, b = coordB;
        const double r = (y - g * kG - b * kB) / kR;
        return isBounded(r) ? Vec3 {r, g, b} : none;
    }
    if (n < 8) {
        const double b = coordA, r = coordB;
        const double g = (y - r * kR - b * kB) / kG;
        return isBounded(g) ? Vec3 {r, g, b} : none;
    }
    const double r = coordA, g = coordB;
    const double b = (y - r * kR - g * kG) / kB;
    return isBounded(b) ? Vec3 {r, g, b} : none;
}

// The edge of the constant-Y polygon that the target hue crosses.
std::array<Vec3, 2> bisectToSegment(double y, double targetHue)
{
    Vec3 left {-1.0, -1.0, -1.0};
    Vec3 right = left;
    double leftHue = 0.0, rightHue = 0.0;
    bool initialized = false;
    // Until a second vertex is found, left and right are the same point and the cyclic test would
    // reject every candidate. This flag lets that second vertex cut the circle into two arcs.
    bool uncut = true;
    for (int n = 0; n < 12; ++n) {
        const Vec3 mid = nthVertex(y, n);
        // A real vertex has no negative channel, so testing red is enough to spot the outside
        // marker.
        if (mid[0] < 0)
            continue;
        const double midHue = hueOf(mid);
        if (!initialized) {
            left = right = mid;
            leftHue = rightHue = midHue;
            initialized = true;
            continue;
        }
        // The target hue stays within the arc from left up to right. A vertex outside that arc
        // can't narrow it and is skipped; one inside replaces the end that keeps the target
        // enclosed.
        if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
            uncut = false;
            if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                right = mid;
                rightHue = midHue;
            } else {
                left = mid;
                leftHue = midHue;
            }
        }
    }
    return {left, right};
}

Vec3 midpoint(const Vec3 &a, const Vec3 &b)
{
    return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
}

Vec3 setCoordinate(const Vec3 &source, double coordinate, const Vec3 &target, int axis)
{
    // Source and target must differ on this axis, or the division is by zero. Going from 0 to 100
    // on the axis, a coordinate of 25 gives t = 0.25, and the other two channels move by the same
    // share.
    const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
    return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
        source[2] + (target[2] - source[2]) * t};
}

double trueDelinearized(double linear)
{
    // Like color::delinearized(), but neither rounded nor clamped, because the plane search needs
    // to know where between two channel values a point lies.
    const double normalized = linear / 100.0;
    const double d = normalized <= 0.0031308 ? normalized * 12.92
                                             : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
    return d * 255.0;
}

int criticalPlaneBelow(double x)
{
    // Plane i sits at channel value i + 0.5. For x = 10.2 this gives 9, the plane at 9.5, and
    // criticalPlaneAbove() gives 10, the plane at 10.5.
    return static_cast<int>(std::floor(x - 0.5));
}
int criticalPlaneAbove(double x)
{
    return static_cast<int>(std::ceil(x - 0.5));
}

// The most chromatic colour of the target hue on the plane of constant Y, found by bisecting the
// crossed edge between the critical planes of each axis.
Vec3 bisectToLimit(double y, double targetHue)
{
    // Needs a y strictly between 0 and 100, where the plane really cuts the cube; solveHct()
    // handles the extremes before it gets here.
    auto [left, right] = bisectToSegment(y, targetHue);
    double leftHue = hueOf(left);
    const auto &planes = solverMatrices().criticalPlanes;
    for (int axis = 0; axis < 3; ++axis) {
        // The segment doesn't move along this axis, so there is nothing to bisect and
        // setCoordinate() would divide by zero.
        if (left[axis] == right[axis])
            continue;
        int lPlane, rPlane;
        // The planes are chosen just outside the segment, so the direction along the axis decides
        // which end rounds down and which up. At the cube's faces they can be -1 and 255, one step
        // beyond the table at either end.
        if (left[axis] < right[axis]) {
            lPlane = criticalPlaneBelow(trueDelinearized(left[axis]));
            rPlane = criticalPlaneAbove(trueDelinearized(right[axis]));
        } else {
            lPlane = criticalPlaneAbove(trueDelinearized(left[axis]));
            rPlane = criticalPlaneBelow(trueDelinearized(right[axis]));
        }
        // The widest span, -1 to 255, is 256 planes and shrinks to 1 in eight halvings. Ends lying
        // between neighbouring planes round to the same channel value, so going further would
        // change nothing.
        for (int i = 0; i < 8 && std::abs(rPlane - lPlane) > 1; ++i) {
            const int mPlane = static_cast<int>(std::floor((lPlane + rPlane) / 2.0));
            const Vec3 mid = setCoordinate(left, planes[std::clamp(mPlane, 0, 254)], right, axis);
            const double midHue = hueOf(mid);
            // Keeps the half that still encloses the target hue. The hue of right is never needed,
            // so just leftHue is carried along, also into the next axis.
            if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                right = mid;
                rPlane = mPlane;
            } else {
                left = mid;
                leftHue = midHue;
                lPlane = mPlane;
            }
        }
    }
    return midpoint(left, right);
}

// Newton's method on J at fixed hue and chroma until the colour has luminance y; 0 when the
// colour falls outside sRGB.
QRgb findResultByJ(double hueRadians, double chroma, double y)
{
    const auto &vc = ViewingConditions::standard();
    const auto &m = solverMatrices();
    // First guess for J, close enough for a few rounds: a y of 18.42 starts at about 47.
    double j = std::sqrt(y) * 11.0;
    // This and the terms below run Cam16::fromArgb() backwards, so the two must change together.
    // This factor undoes the one in alpha there, and the power 1 / 0.9 undoes the 0.9.
    const double tInnerCoeff = 1 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
    const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
    const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double hSin = std::sin(hueRadians);
    const double hCos = std::cos(hueRadians);
    // Each round turns j into a colour, measures its luminance fnj and corrects j by the relative
    // error. With j = 100, fnj = 80 and y = 20 the next j is 100 - 60 * 100 / 160 = 62.5.
    for (int round = 0; round < 5; ++round) {
        const double jNormalized = j / 100.0;
        // Avoids dividing by zero when j is 0; a colour without chroma needs no alpha either.
        const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
        const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
        const double ac = vc.aw * std::pow(jNormalized, 1.0 / vc.c / vc.z);
        const double p2 = ac / vc.nbb;
        // Solves the forward formula for t for the length of the (a, b) vector. The hue is fixed,
        // so its cosine and sine then split that length into a and b.
        const double gamma
            = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
        const double a = gamma * hCos;
        const double b = gamma * hSin;
        // Inverts the three linear sums p2, a and b of the forward path to get the adapted cone
        // responses back.
        const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
        const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
        const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
        const Vec3 scaled {inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA),
            inverseChromaticAdaptation(bA)};
        const Vec3 linrgb = multiply(m.linrgbFromScaledDiscount, scaled);
        // A negative channel ends the search at once, and so does a luminance of 0 or less, since
        // the Newton step divides by fnj.
        if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0)
            return 0;
        const double fnj
            = yFromLinrgb[0] * linrgb[0] + yFromLinrgb[1] * linrgb[1] + yFromLinrgb[2] * linrgb[2];
        if (fnj <= 0)
            return 0;
        // The fifth round is accepted whatever error is left. The upper limit is tested only here
        // because earlier guesses may overshoot and still come back; the extra 0.01 absorbs
        // rounding, and delinearized() clamps it away.
        if (round == 4 || std::abs(fnj - y) < 0.002) {
            if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01)
                return 0;
            return color::argbFromLinrgb(linrgb);
        }
        // fn(j) grows roughly like j squared, so 2 * fn(j) / j stands in for its derivative.
        j = j - (fnj - y) * j / (2 * fnj);
    }
    return 0;
}

} // namespace

namespace color {

double linearized(int channel)
{
    // Channel 255 gives 100. Channels up to 10 fall on the straight part, 11 and above on the
    // power curve.
    const double normalized = channel / 255.0;
    return normalized <= 0.040449936 ? normalized / 12.92 * 100.0
                                     : std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}

int delinearized(double linear)
{
    const double normalized = linear / 100.0;
    const double d = normalized <= 0.0031308 ? normalized * 12.92
                                             : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
    // Adding 0.5 before floor rounds to the nearest value, so linear 50, about 187.5 before
    // rounding, gives 188. The clamp takes in inputs slightly below 0 or above 100.
    return std::clamp(static_cast<int>(std::floor(d * 255.0 + 0.5)), 0, 255);
}

Vec3 xyzFromArgb(QRgb argb)
{
    return multiply(srgbToXyz,
        Vec3 {linearized(qRed(argb)), linearized(qGreen(argb)), linearized(qBlue(argb))});
}

QRgb argbFromLinrgb(const Vec3 &linrgb)
{
    return qRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
}

double yFromLstar(double lstar)
{
    // L* 50 gives (66 / 116) cubed times 100, about 18.42: half the perceived lightness is less
    // than a fifth of the luminance.
    return 100.0 * labInvF((lstar + 16.0) / 116.0);
}

double lstarFromY(double y)
{
    return labF(y / 100.0) * 116.0 - 16.0;
}

double lstarFromArgb(QRgb argb)
{
    // Tone depends on Y alone, so X and Z are dropped.
    return lstarFromY(xyzFromArgb(argb)[1]);
}

QRgb argbFromLstar(double lstar)
{
    // The luminance weights add up to 1, so a grey's linear channel equals its Y. L* 50 becomes
    // the grey 119.
    const int component = delinearized(yFromLstar(lstar));
    return qRgb(component, component, component);
}

} // namespace color

const ViewingConditions &ViewingConditions::standard()
{
    // A function-local static, so it is computed once, even with several threads calling first,
    // and shared by reference.
    static const ViewingConditions vc = [] {
        const Vec3 &white = whitePointD65;
        // About 11.73 with the constants used here.
        const double adaptingLuminance = 200.0 / pi * color::yFromLstar(50.0) / 100.0;
        const double backgroundLstar = 50.0;
        const double surround = 2.0;

        ViewingConditions v;
        const Vec3 rgbW = multiply(xyzToCat16, white);
        // The surround of 2 makes f 1.0, which puts c at 0.69 and nc at 1.
        const double f = 0.8 + surround / 10.0;
        v.c = f >= 0.9 ? lerp(0.59, 0.69, (f - 0.9) * 10.0) : lerp(0.525, 0.59, (f - 0.8) * 10.0);
        double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
        d = std::clamp(d, 0.0, 1.0);
        v.nc = f;
        // Scales each cone response towards equal values for white. d, about 0.85 here, is the
        // degree of adaptation: 1 would map white to 100 in each channel, 0 would leave colours as
        // they are.
        for (int i = 0; i < 3; ++i)
            v.rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
        const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
        const double k4 = k * k * k * k;
        const double k4F = 1.0 - k4;
        v.fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
        v.n = color::yFromLstar(backgroundLstar) / white[1];
        v.z = 1.48 + std::sqrt(v.n);
        v.nbb = 0.725 / std::pow(v.n, 0.2);
        v.ncb = v.nbb;
        Vec3 rgbA {};
        for (int i = 0; i < 3; ++i) {
            const double factor = std::pow(v.fl * v.rgbD[i] * rgbW[i] / 100.0, 0.42);
            rgbA[i] = 400.0 * factor / (factor + 27.13);
        }
        // White sent through the same compression and the same weighted sum as p2 in
        // Cam16::fromArgb(), times nbb. J is measured relative to this, so white gets 100.
        v.aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * v.nbb;
        v.flRoot = std::pow(v.fl, 0.25);
        return v;
    }();
    return vc;
}

Cam16 Cam16::fromArgb(QRgb argb)
{
    const auto &vc = ViewingConditions::standard();
    const Vec3 cone = multiply(xyzToCat16, color::xyzFromArgb(argb));
    Vec3 adapted {};
    for (int i = 0; i < 3; ++i) {
        // Unlike chromaticAdaptation(), this loop applies the discount and fl itself, since cone
        // comes from plain XYZ.
        const double d = vc.rgbD[i] * cone[i];
        const double af = std::pow(vc.fl * std::abs(d) / 100.0, 0.42);
        adapted[i] = signum(d) * 400.0 * af / (af + 27.13);
    }
    const auto [rA, gA, bA] = adapted;
    const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
    const double b = (rA + gA - 2.0 * bA) / 9.0;
    const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
    const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;
    const double hue = sanitizeDegrees(std::atan2(b, a) * 180.0 / pi);
    const double ac = p2 * vc.nbb;
    const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
    // The cosine below has a period of 360 degrees, so this shift doesn't alter eHue, and
    // findResultByJ() gets the same value from the unshifted angle.
    const double huePrime = hue < 20.14 ? hue + 360 : hue;
    const double eHue = 0.25 * (std::cos(huePrime * pi / 180.0 + 2.0) + 3.8);
    const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
    // The 0.305 keeps the divisor above zero for black, where all responses are 0; t, j and chroma
    // are then 0 as well.
    const double t = p1 * std::hypot(a, b) / (u + 0.305);
    const double alpha = std::pow(1.64 - std::pow(0.29, vc.n), 0.73) * std::pow(t, 0.9);
    Cam16 cam;
    cam.hue = hue;
    cam.j = j;
    cam.chroma = alpha * std::sqrt(j / 100.0);
    return cam;
}

QRgb solveHct(double hueDegrees, double chroma, double lstar)
{
    // With almost no chroma, or a tone at black or white, just a grey is possible. Returning early
    // also keeps y = 0 and y = 100 away from the solvers; a tone beyond the ends is clamped to
    // black or white.
    if (chroma < 0.0001 || lstar < 0.0001 || lstar > 99.9999)
        return color::argbFromLstar(lstar);
    const double hueRadians = sanitizeDegrees(hueDegrees) / 180.0 * pi;
    const double y = color::yFromLstar(lstar);
    // 0 can mean "no result" because qRgb() always sets full alpha: even solved black is
    // 0xFF000000. The fallback keeps hue and luminance and gives up chroma.
    if (const QRgb exact = findResultByJ(hueRadians, chroma, y); exact != 0)
        return exact;
    return color::argbFromLinrgb(bisectToLimit(y, hueRadians));
}

Hct Hct::fromArgb(QRgb argb)
{
    const Cam16 cam = Cam16::fromArgb(argb);
    Hct hct;
    hct.m_hue = cam.hue;
    hct.m_chroma = cam.chroma;
    hct.m_tone = color::lstarFromArgb(argb);
    // Alpha played no part in the measurements, so the stored colour is made opaque.
    hct.m_argb = argb | 0xFF000000;
    return hct;
}

Hct Hct::from(double hue, double chroma, double tone)
{
    // The solved colour is measured again, so the accessors describe the real 8-bit colour: chroma
    // may be well below the one asked for, and hue and tone may be off by a rounding step.
    return fromArgb(solveHct(hue, chroma, tone));
}

} // namespace material
