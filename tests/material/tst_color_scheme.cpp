/*
 * Checks the generated colour schemes and the conversions behind them against values stored in
 * scheme_vectors.json, and against properties that need no reference, such as round trips and grey
 * channels. The data functions turn the JSON into rows; the matching test functions compute the
 * same values and compare them. Colours from the reference go through compareWithin1, which allows
 * one step per channel and keeps the largest difference seen, for cleanupTestCase to print at the
 * end. The list of roles ties the names in the JSON to members of ColorScheme.
 */
#include "material/color_scheme.h"
#include "material/hct.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <cstdlib>

using material::ColorScheme;
using material::Hct;

namespace {

using Role = QRgb ColorScheme::*;

// Every role of the scheme by its name in the reference file.
const QList<QPair<QString, Role>> &roles()
{
    // Built on the first call and shared from then on. A role added to the scheme has to be added
    // here too, or the loops over this list pass it by.
    static const QList<QPair<QString, Role>> list {
        {"primary", &ColorScheme::primary},
        {"onPrimary", &ColorScheme::onPrimary},
        {"primaryContainer", &ColorScheme::primaryContainer},
        {"onPrimaryContainer", &ColorScheme::onPrimaryContainer},
        {"secondary", &ColorScheme::secondary},
        {"onSecondary", &ColorScheme::onSecondary},
        {"secondaryContainer", &ColorScheme::secondaryContainer},
        {"onSecondaryContainer", &ColorScheme::onSecondaryContainer},
        {"tertiary", &ColorScheme::tertiary},
        {"onTertiary", &ColorScheme::onTertiary},
        {"tertiaryContainer", &ColorScheme::tertiaryContainer},
        {"onTertiaryContainer", &ColorScheme::onTertiaryContainer},
        {"error", &ColorScheme::error},
        {"onError", &ColorScheme::onError},
        {"errorContainer", &ColorScheme::errorContainer},
        {"onErrorContainer", &ColorScheme::onErrorContainer},
        {"background", &ColorScheme::background},
        {"onBackground", &ColorScheme::onBackground},
        {"surface", &ColorScheme::surface},
        {"onSurface", &ColorScheme::onSurface},
        {"surfaceVariant", &ColorScheme::surfaceVariant},
        {"onSurfaceVariant", &ColorScheme::onSurfaceVariant},
        {"surfaceDim", &ColorScheme::surfaceDim},
        {"surfaceBright", &ColorScheme::surfaceBright},
        {"surfaceContainerLowest", &ColorScheme::surfaceContainerLowest},
        {"surfaceContainerLow", &ColorScheme::surfaceContainerLow},
        {"surfaceContainer", &ColorScheme::surfaceContainer},
        {"surfaceContainerHigh", &ColorScheme::surfaceContainerHigh},
        {"surfaceContainerHighest", &ColorScheme::surfaceContainerHighest},
        {"outline", &ColorScheme::outline},
        {"outlineVariant", &ColorScheme::outlineVariant},
        {"inverseSurface", &ColorScheme::inverseSurface},
        {"inverseOnSurface", &ColorScheme::inverseOnSurface},
        {"inversePrimary", &ColorScheme::inversePrimary},
        {"shadow", &ColorScheme::shadow},
        {"scrim", &ColorScheme::scrim},
        {"surfaceTint", &ColorScheme::surfaceTint},
    };
    return list;
}

// Reads the file anew on each call. A missing file ends the run; text that is not valid JSON gives
// an empty object, which the size checks of the tests then report.
QJsonObject vectors()
{
    QFile file(QFINDTESTDATA("scheme_vectors.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read scheme_vectors.json");
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Takes exactly "#AARRGGBB", nine characters with the hash: "#FF03A9F4" becomes 0xFF03A9F4. A
// six-digit colour has no alpha and ends the run like any other bad text.
QRgb parseArgb(const QString &hex)
{
    bool ok = false;
    const QRgb value = hex.mid(1).toUInt(&ok, 16);
    if (!ok || !hex.startsWith('#') || hex.size() != 9)
        qFatal("bad colour %s", qPrintable(hex));
    return value;
}

// The largest difference of the four channels, not their sum: 0xFF102030 against 0xFF112130 gives
// 1, though two channels differ.
int channelDifference(QRgb a, QRgb b)
{
    return std::max({std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
        std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Hues lie on a circle, so the shorter way round counts: for 359 and 1 the plain difference is
// 358, and 360 - 358 = 2 is returned.
double hueDistance(double a, double b)
{
    const double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// Padded with zeros to eight digits, so the result has the form parseArgb reads.
QString hex(QRgb argb)
{
    return QStringLiteral("#%1").arg(argb, 8, 16, QLatin1Char('0')).toUpper();
}

} // namespace

class TestColorScheme : public QObject
{
    Q_OBJECT

    int m_worst = 0;
    // Both members outlive the single rows: they gather over the whole run, and only a strictly
    // larger difference replaces the stored case, so the first of equals is named.
    QString m_worstCase;

    // The difference is recorded before the check, so a failing case also shows up in the summary.
    // QFAIL returns from this helper only; the calling test goes on with its next line.
    void compareWithin1(QRgb actual, QRgb expected, const QString &what)
    {
        const int diff = channelDifference(actual, expected);
        if (diff > m_worst) {
            m_worst = diff;
            m_worstCase = what;
        }
        if (diff > 1)
            QFAIL(qPrintable(
                QStringLiteral("%1: got %2, expected %3").arg(what, hex(actual), hex(expected))));
    }

private slots:
    // Qt Test calls this slot once, after the last test function. The case is named only if some
    // channel differed at all.
    void cleanupTestCase()
    {
        qInfo("worst channel difference against the reference: %d%s", m_worst,
            m_worst ? qPrintable(" (" + m_worstCase + ")") : "");
    }

    void referenceCoversEveryRole()
    {
        const QJsonObject schemes = vectors()["schemes"].toObject();
        QCOMPARE(schemes.size(), 2);
        for (const QString &seed : schemes.keys()) {
            const QJsonObject scheme = schemes[seed].toObject();
            // Equal sizes together with the lookup of each name below mean that both sides hold
            // the same set: neither a missing nor an additional role in the reference goes
            // unnoticed.
            QCOMPARE(scheme.size(), roles().size());
            for (const auto &[name, role] : roles())
                QVERIFY2(scheme.contains(name), qPrintable(name));
        }
    }

    void schemeRole_data()
    {
        QTest::addColumn<QRgb>("seed");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QRgb>("expected");
        const QJsonObject schemes = vectors()["schemes"].toObject();
        for (const QString &seed : schemes.keys()) {
            const QJsonObject scheme = schemes[seed].toObject();
            // One row for each pair of seed and role, so a wrong colour is reported under its own
            // name. With two seeds and 37 roles that makes 74 rows.
            for (const auto &[name, role] : roles())
                QTest::addRow("%s %s", qPrintable(seed), qPrintable(name))
                    << parseArgb(seed) << name << parseArgb(scheme[name].toString());
        }
    }

    void schemeRole()
    {
        QFETCH(QRgb, seed);
        QFETCH(QString, role);
        QFETCH(QRgb, expected);
        const ColorScheme scheme = ColorScheme::tonalSpotLight(seed);
        // The row carries the role as text, so the member pointer is looked up again here. The
        // check for end() has to come before it is dereferenced.
        const auto it = std::find_if(
            roles().begin(), roles().end(), [&](const auto &r) { return r.first == role; });
        QVERIFY(it != roles().end());
        compareWithin1(scheme.*(it->second), expected, hex(seed) + " " + role);
    }

    void primaryPaletteTone_data()
    {
        QTest::addColumn<double>("hue");
        QTest::addColumn<double>("chroma");
        QTest::addColumn<int>("tone");
        QTest::addColumn<QRgb>("expected");
        // Hue and chroma belong to the palette as a whole and are repeated in each row; the keys
        // of "tones" are numbers written as text.
        const QJsonObject palette = vectors()["primaryPaletteTones"].toObject();
        const QJsonObject tones = palette["tones"].toObject();
        QCOMPARE(tones.size(), 11);
        for (const QString &tone : tones.keys())
            QTest::addRow("tone %s", qPrintable(tone))
                << palette["hue"].toDouble() << palette["chroma"].toDouble() << tone.toInt()
                << parseArgb(tones[tone].toString());
    }

    void primaryPaletteTone()
    {
        QFETCH(double, hue);
        QFETCH(double, chroma);
        QFETCH(int, tone);
        QFETCH(QRgb, expected);
        // The palette made from the seed, and one made from the reference's rounded hue.
        const auto palettes = material::TonalSpotPalettes::fromSeed(ColorScheme::appSeed);
        QCOMPARE(palettes.primary.chroma(), chroma);
        // Rounding to three decimals moves a value by up to 0.0005; the limit is slightly wider to
        // leave room for floating-point noise.
        QVERIFY(std::abs(palettes.primary.hue() - hue) < 0.0006);
        compareWithin1(palettes.primary.tone(tone), expected,
            QStringLiteral("primary palette tone %1").arg(tone));
        // A second route to the same colour: the palette is built directly from hue and chroma, so
        // a fault in deriving them from the seed can be told from one in the tones.
        compareWithin1(material::TonalPalette(hue, chroma).tone(tone), expected,
            QStringLiteral("palette at the rounded hue, tone %1").arg(tone));
    }

    void seedHct_data()
    {
        QTest::addColumn<QRgb>("seed");
        QTest::addColumn<double>("hue");
        QTest::addColumn<double>("chroma");
        QTest::addColumn<double>("tone");
        // The seeds are the keys of the object, and each holds its hue, chroma and tone under "h",
        // "c" and "t".
        const QJsonObject seeds = vectors()["seedHct"].toObject();
        QCOMPARE(seeds.size(), 2);
        for (const QString &seed : seeds.keys()) {
            const QJsonObject hct = seeds[seed].toObject();
            QTest::addRow("%s", qPrintable(seed)) << parseArgb(seed) << hct["h"].toDouble()
                                                  << hct["c"].toDouble() << hct["t"].toDouble();
        }
    }

    void seedHct()
    {
        QFETCH(QRgb, seed);
        QFETCH(double, hue);
        QFETCH(double, chroma);
        QFETCH(double, tone);
        // Only the direction from colour to hue, chroma and tone is checked here; the way back is
        // the matter of the round-trip test.
        const Hct hct = Hct::fromArgb(seed);
        // The reference is rounded to three decimals.
        QVERIFY2(std::abs(hct.hue() - hue) < 0.0006, qPrintable(QString::number(hct.hue())));
        QVERIFY2(
            std::abs(hct.chroma() - chroma) < 0.0006, qPrintable(QString::number(hct.chroma())));
        QVERIFY2(std::abs(hct.tone() - tone) < 0.0006, qPrintable(QString::number(hct.tone())));
    }

    // A colour solved back from its own hue, chroma and tone is the colour itself.
    void solverRoundTripsSrgbColours()
    {
        // The fixed seed gives the same 4000 colours on each run, so a failure can be repeated.
        QRandomGenerator random(20240611);
        int worst = 0;
        for (int i = 0; i < 4000; ++i) {
            // The mask drops the random top byte and the OR sets alpha to 255, so only opaque
            // colours are tried.
            const QRgb argb = 0xFF000000 | (random.generate() & 0xFFFFFF);
            const Hct hct = Hct::fromArgb(argb);
            const QRgb back = material::solveHct(hct.hue(), hct.chroma(), hct.tone());
            // One step per channel is allowed, as the way there and back ends in rounding to whole
            // channel values.
            worst = std::max(worst, channelDifference(back, argb));
            QVERIFY2(channelDifference(back, argb) <= 1,
                qPrintable(hex(argb) + " came back as " + hex(back)));
        }
        qInfo("worst round-trip channel difference over 4000 colours: %d", worst);
    }

    // Asking for more chroma than sRGB holds keeps the tone and the hue and gives the most
    // colourful colour there is: a little less chroma must still be inside the gamut.
    void solverCutsChromaToTheGamut_data()
    {
        QTest::addColumn<double>("hue");
        QTest::addColumn<double>("tone");
        // Twelve hues, from 0 to 330, times five tones make 60 rows. Tones 0 and 100 are left out,
        // as black and white have no hue to keep.
        for (double hue = 0; hue < 360; hue += 30)
            for (double tone : {10.0, 30.0, 50.0, 70.0, 90.0})
                QTest::addRow("h%g t%g", hue, tone) << hue << tone;
    }

    void solverCutsChromaToTheGamut()
    {
        QFETCH(double, hue);
        QFETCH(double, tone);
        // A chroma of 300 is far beyond sRGB, so the solver has to cut it; the checks below show
        // that tone and hue survived the cut.
        const Hct cut = Hct::from(hue, 300.0, tone);
        QVERIFY2(std::abs(cut.tone() - tone) < 0.5, qPrintable(QString::number(cut.tone())));
        // Measured round the circle, since a request for hue 0 may come back as 359.9, which is
        // only 0.1 away.
        QVERIFY2(hueDistance(cut.hue(), hue) < 2.0, qPrintable(QString::number(cut.hue())));
        QVERIFY(cut.chroma() < 300.0);
        // Within the gamut the solver hands back what was asked for.
        const Hct inside = Hct::from(hue, cut.chroma() * 0.8, tone);
        QVERIFY2(std::abs(inside.chroma() - cut.chroma() * 0.8) < 1.0,
            qPrintable(QString::number(inside.chroma())));
        QVERIFY(std::abs(inside.tone() - tone) < 0.5);
    }

    void greysAndExtremes()
    {
        // With chroma 0 the hue of 123 must not matter: the three channels have to be equal. The
        // tone may be off by less than 0.5, because a grey has only 256 levels to fall on.
        for (int tone = 0; tone <= 100; tone += 10) {
            const QRgb grey = material::solveHct(123.0, 0.0, tone);
            QCOMPARE(qRed(grey), qGreen(grey));
            QCOMPARE(qGreen(grey), qBlue(grey));
            QVERIFY(std::abs(material::color::lstarFromArgb(grey) - tone) < 0.5);
        }
        // At the ends of the tone range only black and white are possible, so the chroma of 40
        // that was asked for has to give way completely, and the match is exact.
        QCOMPARE(material::solveHct(200.0, 40.0, 0.0), QRgb(0xFF000000));
        QCOMPARE(material::solveHct(200.0, 40.0, 100.0), QRgb(0xFFFFFFFF));
    }

    // The app's scheme is the one generated from 0xFF03A9F4 with primary, secondary and error put
    // in by hand. The loop skips those three and demands that each other role is unchanged to the
    // bit, without the tolerance of compareWithin1.
    void appSchemeReplacesThreeRoles()
    {
        const ColorScheme generated = ColorScheme::tonalSpotLight(0xFF03A9F4);
        const ColorScheme app = ColorScheme::app();
        QCOMPARE(app.primary, QRgb(0xFF03A9F4));
        QCOMPARE(app.secondary, QRgb(0xFFFF9800));
        QCOMPARE(app.error, QRgb(0xFFF44336));
        for (const auto &[name, role] : roles()) {
            if (name == "primary" || name == "secondary" || name == "error")
                continue;
            QVERIFY2(app.*role == generated.*role, qPrintable(name));
        }
        // The tint keeps the generated primary, not the replaced one; code that copied app.primary
        // into it would fail here.
        QCOMPARE(app.surfaceTint, generated.primary);
    }
};

// No application object is created, as these tests work on plain values and files. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestColorScheme)
#include "tst_color_scheme.moc"
