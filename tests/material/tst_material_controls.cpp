/*
 * Drives the QML controls in a real window and checks their look by the pixels of grabbed images
 * and their behaviour by synthetic mouse and key events. For each test row, init loads
 * ControlsScene.qml into a new engine and cleanup destroys it; in between, find looks up controls
 * by object name and pixel and farthestFrom read colours at positions within them. Expected
 * colours come from the theme by property name. Changes that may take time are awaited with the
 * QTRY macros. The main function has to set platform, renderer and style before the application
 * exists.
 */
#include "material/color_scheme.h"
#include "material/theme.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cmath>
#include <memory>

// Needed for the import of the statically linked module, both by the scene and by the QML written
// inside the tests.
Q_IMPORT_QML_PLUGIN(VantorellePlugin)

namespace {

// What the screen shows when a layer of the given opacity lies on an opaque colour: alpha 0 gives
// base, alpha 1 gives over. Black at 0.54 on white leaves 0.46 of each channel, about 117 of 255.
QColor blend(const QColor &base, const QColor &over, double alpha)
{
    return QColor::fromRgbF(base.redF() * (1 - alpha) + over.redF() * alpha,
        base.greenF() * (1 - alpha) + over.greenF() * alpha,
        base.blueF() * (1 - alpha) + over.blueF() * alpha);
}

// The largest difference of red, green and blue; alpha is left out, so a translucent colour equals
// an opaque one with the same channels.
int distance(const QColor &a, const QColor &b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
        std::abs(a.blue() - b.blue())});
}

QString describe(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// A macro and not a function, so that QVERIFY2 reports the caller's line and returns from the test
// itself. It can therefore stand only in functions returning void. The arguments are copied first
// and so evaluated once, which matters where one of them grabs the window.
#define COMPARE_COLOR(actual, expected, tolerance)                                                 \
    do {                                                                                           \
        const QColor a_ = (actual), e_ = (expected);                                               \
        QVERIFY2(distance(a_, e_) <= (tolerance),                                                  \
            qPrintable(QStringLiteral("got %1, expected %2").arg(describe(a_), describe(e_))));    \
    } while (false)

// Loads the app's root with a page without background of its own in place of the start-up page,
// which would start the backend.
class BlankStartPage : public QQmlAbstractUrlInterceptor
{
public:
    // Only the start page is swapped; other addresses pass through unchanged. The type is checked
    // as well because the engine also asks about things that are not QML files, such as imports.
    QUrl intercept(const QUrl &url, DataType type) override
    {
        if (type == QmlFile && url.path().endsWith(QLatin1String("/screens/IntroPage.qml")))
            return QUrl::fromLocalFile(QFINDTESTDATA("BlankPage.qml"));
        return url;
    }
};

} // namespace

class TestMaterialControls : public QObject
{
    Q_OBJECT

    std::unique_ptr<QQmlApplicationEngine> m_engine;
    // Owned by the engine, so it is valid only between init and cleanup. The theme below is a
    // single instance that does not go with the engine.
    QQuickWindow *m_window = nullptr;
    Theme *m_theme = nullptr;

    // Searches the window's children at all depths by objectName. The default type finds items;
    // dialogs are popups, not items, and have to be looked up as QObject. An unknown name gives a
    // warning and null, which the callers check before use.
    template<typename T = QQuickItem>
    T *find(const char *name)
    {
        auto *object = m_window->findChild<T *>(QString::fromLatin1(name));
        if (!object)
            qWarning("no object named %s in the scene", name);
        return object;
    }

    // Renders a new frame on each call, so a loop or a QTRY macro that calls it sees the present
    // state, not an old picture.
    QImage grab() { return m_window->grabWindow(); }

    // The item's bounds in window coordinates, so that items with different parents can be
    // compared.
    static QRectF sceneRect(QQuickItem *item)
    {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }

    // Takes a point in the item's own coordinates and reads the image pixel that contains it,
    // rounding down. Half values therefore name a pixel by its centre: 47.5 in an item at y = 100
    // is 147.5 and reads row 147. Scene units are used as image pixels, which holds at a device
    // pixel ratio of 1.
    static QColor pixel(const QImage &image, QQuickItem *item, QPointF local)
    {
        const QPointF p = item->mapToScene(local);
        return image.pixelColor(int(std::floor(p.x())), int(std::floor(p.y())));
    }

    // The pixel of the area that differs most from the given colour (the core of a glyph).
    static QColor farthestFrom(const QImage &image, QQuickItem *item, const QColor &from)
    {
        // Covers the item's whole rectangle, whatever is painted there, so callers pass an item
        // whose only other content is the given background colour.
        const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        QColor best = from;
        // Starting at -1 lets the first pixel win even if it equals the given colour. An empty
        // area returns the given colour itself.
        int bestDistance = -1;
        for (int y = int(area.top()); y < int(area.bottom()); ++y)
            for (int x = int(area.left()); x < int(area.right()); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (distance(c, from) > bestDistance) {
                    bestDistance = distance(c, from);
                    best = c;
                }
            }
        return best;
    }

    void typeText(const QString &text)
    {
        for (const QChar ch : text)
            QTest::keyClick(m_window, ch.toLatin1());
    }

private slots:
    // Qt Test calls this before each test function and each of its data rows, so no focus, text or
    // open dialog is carried over from one row to the next.
    void init()
    {
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        m_engine->load(QUrl::fromLocalFile(QFINDTESTDATA("ControlsScene.qml")));
        QVERIFY(!m_engine->rootObjects().isEmpty());
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
        QVERIFY(m_window);
        // Until the window is exposed a grab may be empty and input may be lost.
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        m_theme = &Theme::instance();
    }

    void cleanup()
    {
        // Destroys the scene with its window, so the pointer is cleared along with it.
        m_engine.reset();
        m_window = nullptr;
    }

    // QML sees the one theme, and every role is the app's scheme.
    void themeHoldsTheAppScheme()
    {
        // A small QML object hands out the Theme that QML code sees; comparing it with the C++
        // pointer shows that both sides use one instance and not two with equal values.
        QQmlComponent component(m_engine.get());
        component.setData("import QtQml\nimport Vantorelle\nQtObject { property QtObject theme: "
                          "Theme }",
            QUrl());
        std::unique_ptr<QObject> probe(component.create());
        QVERIFY2(probe, qPrintable(component.errorString()));
        QCOMPARE(probe->property("theme").value<QObject *>(), m_theme);

        const material::ColorScheme app = material::ColorScheme::app();
        QCOMPARE(m_theme->property("primary").value<QColor>(), QColor(0xFF03A9F4));
        QCOMPARE(m_theme->property("secondary").value<QColor>(), QColor(0xFFFF9800));
        QCOMPARE(m_theme->property("error").value<QColor>(), QColor(0xFFF44336));
        QCOMPARE(m_theme->property("surface").value<QColor>(), QColor::fromRgba(app.surface));
        // The tint is the generated primary; the app's own primary, tested above, is a role
        // replaced by hand.
        QCOMPARE(m_theme->property("surfaceTint").value<QColor>(),
            QColor::fromRgba(material::ColorScheme::tonalSpotLight(0xFF03A9F4).primary));

        // Each colour property of the theme is the role of the same name.
        int colours = 0;
        const QMetaObject *meta = m_theme->metaObject();
        // Starts at the first property the theme class declares itself, leaving out those
        // inherited from QObject.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            if (p.metaType() != QMetaType::fromType<QColor>())
                continue;
            ++colours;
            // A constant property has no change signal, so bindings read it once and need no
            // update. The loop checks this and the number of colours, not their values.
            QVERIFY2(p.isConstant(), p.name());
        }
        // The same number as the roles listed in the colour scheme test. A role added to or
        // dropped from the theme has to change it.
        QCOMPARE(colours, 37);
    }

    // The expected sizes are pixels and the weights are on the scale where 400 is normal and 500
    // is medium.
    void typeScale_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<int>("lineHeight");
        QTest::addColumn<int>("weight");
        QTest::addColumn<double>("letterSpacing");
        QTest::newRow("headlineLarge") << "headlineLarge" << 32 << 40 << 400 << 0.0;
        QTest::newRow("headlineSmall") << "headlineSmall" << 24 << 32 << 400 << 0.0;
        QTest::newRow("titleLarge") << "titleLarge" << 22 << 28 << 400 << 0.0;
        QTest::newRow("bodyLarge") << "bodyLarge" << 16 << 24 << 400 << 0.5;
        QTest::newRow("bodyMedium") << "bodyMedium" << 14 << 20 << 400 << 0.25;
        QTest::newRow("labelLarge") << "labelLarge" << 14 << 20 << 500 << 0.1;
    }

    void typeScale()
    {
        QFETCH(QString, style);
        QFETCH(int, pixelSize);
        QFETCH(int, lineHeight);
        QFETCH(int, weight);
        QFETCH(double, letterSpacing);
        const QFont font = m_theme->property(qPrintable(style)).value<QFont>();
        QCOMPARE(font.pixelSize(), pixelSize);
        QCOMPARE(font.weight(), weight);
        // Spacing has to be given in pixels and not as a percentage. The tolerance below covers
        // the stored steps: 0.1 px is 6.4 steps and may be kept as 6/64 = 0.094, which is off by
        // 0.006 and within 1/64 = 0.016.
        QCOMPARE(font.letterSpacingType(), QFont::AbsoluteSpacing);
        // QFont keeps letter spacing in 1/64 px.
        QVERIFY(std::abs(font.letterSpacing() - letterSpacing) <= 1.0 / 64);
        QCOMPARE(font.family(), m_theme->fontFamily());
        // QFont has no line height, so the theme keeps it in a property of its own, named after
        // the style: bodyLarge goes with bodyLargeLineHeight.
        QCOMPARE(m_theme->property(qPrintable(style + "LineHeight")).toInt(), lineHeight);
    }

    void fontFamilyIsInstalled()
    {
        const QString family = m_theme->fontFamily();
        QVERIFY(!family.isEmpty());
        // Both outcomes are valid, depending on the machine: Roboto where it is installed,
        // otherwise the system's general font.
        if (QFontDatabase::hasFamily(QStringLiteral("Roboto")))
            QCOMPARE(family, QStringLiteral("Roboto"));
        else
            QCOMPARE(family, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
        // The window hands its font down to the controls in it, so the family has to be set there
        // as well.
        QCOMPARE(m_window->property("font").value<QFont>().family(), family);
    }

    // Each style of the scale finds a Roboto face of its own weight (the package depends on
    // fonts-roboto), not a synthesised one.
    void typeScaleFindsRobotoFaces_data()
    {
        // The styles cover both weights of the scale, normal and medium, at different sizes.
        QTest::addColumn<QString>("style");
        QTest::addColumn<int>("weight");
        QTest::newRow("bodyMedium") << QStringLiteral("bodyMedium") << 400;
        QTest::newRow("labelLarge") << QStringLiteral("labelLarge") << 500;
        QTest::newRow("headlineLarge") << QStringLiteral("headlineLarge") << 400;
    }

    void typeScaleFindsRobotoFaces()
    {
        QFETCH(QString, style);
        QFETCH(int, weight);
        // Without the font the question makes no sense, so the row is skipped and does not count
        // as a failure.
        if (!QFontDatabase::hasFamily(QStringLiteral("Roboto")))
            QSKIP("Roboto is not installed (Debian package fonts-roboto)");
        const QFont font = m_theme->property(qPrintable(style)).value<QFont>();
        // QFont holds only what was asked for; QFontInfo tells what the font matching really
        // found. With a missing medium face the request would still say 500 while the match says
        // otherwise.
        const QFontInfo info(font);
        QCOMPARE(info.family(), QStringLiteral("Roboto"));
        QCOMPARE(info.weight(), weight);
        // The matched style has to be one the font database lists for the family.
        QVERIFY(QFontDatabase::styles(QStringLiteral("Roboto")).contains(info.styleName()));
    }

    // The last two columns are names of theme properties, not colours. The outlined and the text
    // button have no fill of their own, so the colour expected inside them is the surface of the
    // page.
    void buttonColours_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("label");
        QTest::newRow("filled") << "filled"
                                << "primary"
                                << "onPrimary";
        QTest::newRow("outlined") << "outlined"
                                  << "surface"
                                  << "primary";
        QTest::newRow("text") << "textButton"
                              << "surface"
                              << "primary";
    }

    // The container away from the text, and the core of the label's glyphs.
    void buttonColours()
    {
        QFETCH(QString, button);
        QFETCH(QString, container);
        QFETCH(QString, label);
        auto *control = find(qPrintable(button));
        QVERIFY(control);
        // The height is fixed for all three kinds of button, while the width is only given a lower
        // limit because it depends on the label.
        QCOMPARE(control->height(), 32.0);
        QVERIFY(control->width() >= 48);
        const QColor containerColour = m_theme->property(qPrintable(container)).value<QColor>();
        const QColor labelColour = m_theme->property(qPrintable(label)).value<QColor>();
        const QImage image = grab();
        // Eight pixels in, at half height, is past the curved end and still before the label.
        COMPARE_COLOR(pixel(image, control, {8, control->height() / 2}), containerColour, 1);
        auto *content = control->property("contentItem").value<QQuickItem *>();
        QVERIFY(content);
        // Thin glyphs are smoothed at their edges and may have no pixel in the full label colour,
        // hence the wide tolerance of 12.
        COMPARE_COLOR(farthestFrom(image, content, containerColour), labelColour, 12);
    }

    // The shape is checked by single pixels, as the rounding cannot be read off the control's
    // size.
    void filledButtonShape()
    {
        auto *control = find("filled");
        QVERIFY(control);
        QCOMPARE(control->property("leftPadding").toReal(), 24.0);
        QCOMPARE(control->property("rightPadding").toReal(), 24.0);
        QVERIFY(control->width() >= 56);
        // With a height of 32 the ends have radius 16. The point (1, 1) is about 21 from the
        // centre of the curve at (16, 16) and so outside it; the point (1, 16) is 15 away and just
        // inside, where smoothing may still tint it, hence the tolerance of 40.
        const QImage image = grab();
        // Stadium: the corners stay the surface colour, the middle of the ends is the container.
        COMPARE_COLOR(
            pixel(image, control, {1, 1}), m_theme->property("surface").value<QColor>(), 2);
        COMPARE_COLOR(
            pixel(image, control, {1, 16}), m_theme->property("primary").value<QColor>(), 40);
        // The outline runs along the edge, so 0.5 from the top, in the middle of the width, hits
        // its first row.
        auto *outlined = find("outlined");
        COMPARE_COLOR(pixel(grab(), outlined, {outlined->width() / 2, 0.5}),
            m_theme->property("outline").value<QColor>(), 2);
    }

    // The opacity is that of the layer each state puts over the button; pressed and focused look
    // alike.
    void buttonStateLayers_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<double>("alpha");
        QTest::newRow("hovered") << "hovered" << 0.08;
        QTest::newRow("pressed") << "pressed" << 0.10;
        QTest::newRow("keyboard focus") << "focus" << 0.10;
    }

    void buttonStateLayers()
    {
        QFETCH(QString, state);
        QFETCH(double, alpha);
        auto *control = find("filled");
        QVERIFY(control);
        // Ten pixels in lies in the left padding of 24, clear of the label. The same point is used
        // for the pointer and for reading the colour.
        const QPoint inside = control->mapToScene({10, 16}).toPoint();
        if (state == "hovered") {
            QTest::mouseMove(m_window, inside);
            QTRY_VERIFY(control->property("hovered").toBool());
        } else if (state == "pressed") {
            // The button stays held down while the picture is taken; it is released at the end of
            // the test.
            QTest::mousePress(m_window, Qt::LeftButton, {}, inside);
            QTRY_VERIFY(control->property("pressed").toBool());
        } else {
            // The reason matters: visualFocus is set only for focus that came from the keyboard,
            // not for a plain call or a click.
            control->forceActiveFocus(Qt::TabFocusReason);
            QTRY_VERIFY(control->property("visualFocus").toBool());
        }
        // The layer has the colour of the label, laid over the container at the row's opacity.
        const QColor expected = blend(m_theme->property("primary").value<QColor>(),
            m_theme->property("onPrimary").value<QColor>(), alpha);
        // Grabs again until the colour fits, since the layer may fade in. The message grabs once
        // more, so the colour it prints is from a later frame than the one compared.
        QTRY_VERIFY2(distance(pixel(grab(), control, {10, 16}), expected) <= 2,
            qPrintable(describe(pixel(grab(), control, {10, 16})) + " vs " + describe(expected)));
        if (state == "pressed")
            QTest::mouseRelease(m_window, Qt::LeftButton, {}, inside);
    }

    void buttonsReactToSpaceAndEnter_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        // Three buttons times three keys make nine rows. Return and Enter are separate keys in Qt,
        // the second one being on the number pad, so both have to be handled.
        for (const char *button : {"filled", "outlined", "textButton"}) {
            QTest::addRow("%s space", button) << button << int(Qt::Key_Space);
            QTest::addRow("%s return", button) << button << int(Qt::Key_Return);
            QTest::addRow("%s enter", button) << button << int(Qt::Key_Enter);
        }
    }

    void buttonsReactToSpaceAndEnter()
    {
        QFETCH(QString, button);
        QFETCH(int, key);
        auto *control = find(qPrintable(button));
        QVERIFY(control);
        // The signal is named as text because the control is known here only as a QQuickItem,
        // which declares no clicked signal.
        QSignalSpy clicked(control, SIGNAL(clicked()));
        control->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(m_window, Qt::Key(key));
        QTRY_COMPARE(clicked.size(), 1);
        // Unfocused, the key goes elsewhere.
        find("account")->forceActiveFocus();
        // A key handled by a window-wide shortcut would still click here. Something that must not
        // happen cannot be awaited, so the test gives it 50 ms and then checks that the count is
        // still 1.
        QTest::keyClick(m_window, Qt::Key(key));
        QTest::qWait(50);
        QCOMPARE(clicked.size(), 1);
    }

    void accessibleNames()
    {
        // Accessible names are attached properties; read them through QML.
        QQmlComponent component(m_engine.get());
        // Each control takes its name from another property: the button and the text from their
        // text, the field from its hint, and the check box, which has no label, from
        // accessibleName. The names property collects them in that order.
        component.setData(R"(import QtQuick
import Vantorelle
Item {
    FilledButton { id: b; text: "Start" }
    UnderlineTextField { id: f; hint: "Please enter your Pairing Code" }
    M3CheckBox { id: c; accessibleName: "Remember me" }
    SelectableText { id: s; text: "Access Code: 1" }
    property var names: [b.Accessible.name, f.Accessible.name, c.Accessible.name, s.Accessible.name]
})",
            QUrl());
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        // The list is compared as a whole, so the order here has to follow the order in the QML
        // above.
        QCOMPARE(root->property("names").toStringList(),
            QStringList(
                {"Start", "Please enter your Pairing Code", "Remember me", "Access Code: 1"}));
    }

    void pageShowsSurface()
    {
        // The width is checked first, so that the point read below, 100 px from the left, really
        // lies on the page.
        auto *page = find("page");
        QVERIFY(page);
        QVERIFY(page->width() > 200);
        COMPARE_COLOR(
            pixel(grab(), page, {100, 300}), m_theme->property("surface").value<QColor>(), 0);
        // Guards the check above: were the surface plain white, a window that painted nothing but
        // a white background would pass it.
        QVERIFY(m_theme->property("surface").value<QColor>() != QColor(Qt::white));
    }

    void rootShowsSurfaceUnderAPageWithoutBackground()
    {
        // An engine of its own loads the app's real root, next to the scene that init has opened.
        QQmlApplicationEngine engine;
        BlankStartPage interceptor;
        // Must be installed before the load, as the addresses are asked for while the root is
        // being built.
        engine.addUrlInterceptor(&interceptor);
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Vantorelle/shell/MyApp.qml")));
        QVERIFY(!engine.rootObjects().isEmpty());
        auto *root = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
        QVERIFY(root);
        // The fixed size makes the pixel positions below known: (450, 300) is the centre of the
        // window and (5, 5) lies near its corner.
        root->resize(900, 600);
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root));
        auto *page = root->findChild<QQuickItem *>(QStringLiteral("blankPage"));
        QVERIFY(page);
        // The page gets its size from the layout and may still be 0 wide just after the window
        // appears.
        QTRY_VERIFY(page->width() > 0);
        const QImage image = root->grabWindow();
        const QColor surface = m_theme->property("surface").value<QColor>();
        // The substitute page paints no background, so the colour seen through it has to come from
        // the window; a tolerance of 0 allows no layer in between.
        COMPARE_COLOR(image.pixelColor(450, 300), surface, 0);
        COMPARE_COLOR(image.pixelColor(5, 5), surface, 0);
        QCOMPARE(root->color(), surface);
        QCOMPARE(root->property("font").value<QFont>().family(), m_theme->fontFamily());

        // The snack-bar host spans the bottom of the window.
        auto *host = root->property("snackBarHost").value<QQuickItem *>();
        QVERIFY(host);
        // The host's functions are written in QML and take QVariant arguments.
        QMetaObject::invokeMethod(host, "showError", Q_ARG(QVariant, QStringLiteral("Error: y")));
        auto *bar = host->property("visibleSnackBar").value<QQuickItem *>();
        QVERIFY(bar);
        // The bar reaches its place only after layout, so its bounds are awaited. They span the
        // full width of 900 and end at 600: a bar 48 high starts at 552.
        QTRY_COMPARE(sceneRect(bar), QRectF(0, 600 - bar->height(), 900, bar->height()));
        COMPARE_COLOR(root->grabWindow().pixelColor(5, 600 - 5),
            m_theme->property("inverseSurface").value<QColor>(), 1);
    }

    // The account field runs through the same steps as a control case: it must show what the other
    // hides.
    void passwordFieldMasksEachCharacter_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("obscured");
        QTest::newRow("password") << "password" << true;
        QTest::newRow("account") << "account" << false;
    }

    void passwordFieldMasksEachCharacter()
    {
        QFETCH(QString, field);
        QFETCH(bool, obscured);
        auto *control = find(qPrintable(field));
        QVERIFY(control);
        control->forceActiveFocus();
        QTRY_VERIFY(control->hasActiveFocus());
        // Contains a straight quote and a double dash, which input helpers like to turn into
        // typographic characters; a password changed that way would no longer match.
        const QString typed = QStringLiteral("s3cr\"t--");
        qreal width = control->property("contentWidth").toReal();
        for (int i = 0; i < typed.size(); ++i) {
            QTest::keyClick(m_window, typed.at(i).toLatin1());
            const QString shown = control->property("displayText").toString();
            // Checked after each key, so no typed letter may show even for a moment. After three
            // keys the password field shows three bullets (U+2022) and the account field "s3c".
            QCOMPARE(shown, obscured ? QString(i + 1, QChar(0x2022)) : typed.left(i + 1));
            const qreal grown = control->property("contentWidth").toReal();
            // The text has to become wider with each key, which shows that the characters are
            // really laid out and not just counted.
            QVERIFY(grown > width);
            width = grown;
        }
        // What was typed is kept as typed: no quote or dash is replaced.
        QCOMPARE(control->property("text").toString(), typed);
        // Through the property system the flags arrive as a plain number and have to be turned
        // back. Each flag has to be set for the password and absent for the account field:
        // prediction could store or suggest the secret.
        const auto hints = Qt::InputMethodHints(control->property("inputMethodHints").toInt());
        QCOMPARE(bool(hints & Qt::ImhNoPredictiveText), obscured);
        QCOMPARE(bool(hints & Qt::ImhSensitiveData), obscured);
    }

    void textFieldLook()
    {
        auto *control = find("account");
        QVERIFY(control);
        QCOMPARE(control->height(), 48.0);
        QCOMPARE(control->property("topPadding").toReal(), 8.0);
        QCOMPARE(control->property("leftPadding").toReal(), 0.0);
        QCOMPARE(control->property("placeholderText").toString(), QStringLiteral("Account"));
        // Rows are counted from the lower edge: bottom - 0.5 is the last row, bottom - 1.5 the one
        // above it and bottom - 2.5 the third.
        const qreal bottom = control->height();
        QImage image = grab();
        // Unfocused, the underline is one pixel thick: the last row is coloured and the next one
        // is already surface. The column at 140 is clear of the hint.
        COMPARE_COLOR(pixel(image, control, {140, bottom - 0.5}),
            m_theme->property("onSurfaceVariant").value<QColor>(), 1);
        COMPARE_COLOR(pixel(image, control, {140, bottom - 1.5}),
            m_theme->property("surface").value<QColor>(), 1);
        // The hint in onSurfaceVariant while empty.
        COMPARE_COLOR(farthestFrom(image, control, m_theme->property("surface").value<QColor>()),
            m_theme->property("onSurfaceVariant").value<QColor>(), 12);

        control->forceActiveFocus();
        QTRY_VERIFY(control->hasActiveFocus());
        // With focus the line grows to two pixels in the primary colour. The second row is the one
        // that changes from surface to line, so waiting for it tells that the change is complete.
        QTRY_VERIFY(distance(pixel(grab(), control, {140, bottom - 1.5}),
                        m_theme->property("primary").value<QColor>())
            <= 1);
        image = grab();
        COMPARE_COLOR(pixel(image, control, {140, bottom - 0.5}),
            m_theme->property("primary").value<QColor>(), 1);
        // The third row still shows the surface, so the line has not become thicker than two
        // pixels.
        COMPARE_COLOR(pixel(image, control, {140, bottom - 2.5}),
            m_theme->property("surface").value<QColor>(), 1);
    }

    void checkBox()
    {
        auto *control = find("check");
        QVERIFY(control);
        QCOMPARE(control->property("tristate").toBool(), false);
        // The control is larger than the 18 px box it draws, which leaves more room for the
        // pointer.
        QCOMPARE(control->width(), 40.0);
        QCOMPARE(control->height(), 40.0);
        // Box from 11 to 29 in the 40 px indicator.
        QImage image = grab();
        COMPARE_COLOR(pixel(image, control, {11.5, 20}),
            m_theme->property("onSurfaceVariant").value<QColor>(), 1);
        // Unchecked, the inside of the box is not filled: (15, 15) is past the border and shows
        // the page.
        COMPARE_COLOR(
            pixel(image, control, {15, 15}), m_theme->property("surface").value<QColor>(), 1);

        // The spy has to exist before the click, or the signal would be missed. It also shows that
        // one click gives one signal.
        QSignalSpy toggled(control, SIGNAL(toggled()));
        QTest::mouseClick(m_window, Qt::LeftButton, {}, control->mapToScene({20, 20}).toPoint());
        QTRY_VERIFY(control->property("checked").toBool());
        QCOMPARE(toggled.size(), 1);
        image = grab();
        // The point (14, 14) is inside the box but near its corner, where the fill is not covered
        // by the check mark.
        COMPARE_COLOR(
            pixel(image, control, {14, 14}), m_theme->property("primary").value<QColor>(), 1);
        auto *indicator = control->property("indicator").value<QQuickItem *>();
        // The check mark: onPrimary inside the box.
        const QRectF boxArea = indicator->mapRectToScene(QRectF(11, 11, 18, 18));
        // The mark is found as the lightest pixel of the box, starting from the fill colour. That
        // works as long as onPrimary is lighter than primary; with a dark mark the search would
        // never leave the fill.
        QColor brightest = m_theme->property("primary").value<QColor>();
        for (int y = int(boxArea.top()); y < int(boxArea.bottom()); ++y)
            for (int x = int(boxArea.left()); x < int(boxArea.right()); ++x)
                if (image.pixelColor(x, y).lightness() > brightest.lightness())
                    brightest = image.pixelColor(x, y);
        COMPARE_COLOR(brightest, m_theme->property("onPrimary").value<QColor>(), 12);

        // Space toggles back; two states only.
        control->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(m_window, Qt::Key_Space);
        QTRY_VERIFY(!control->property("checked").toBool());
        QCOMPARE(control->property("checkState").toInt(), int(Qt::Unchecked));
        // From unchecked a further press has to lead straight to checked, without the partial
        // state between them.
        QTest::keyClick(m_window, Qt::Key_Space);
        QTRY_COMPARE(control->property("checkState").toInt(), int(Qt::Checked));
    }

    void progressDialogCannotBeDismissed()
    {
        // A dialog is a popup and no item, so it is found as a plain QObject and controlled
        // through its properties and functions.
        auto *dialog = find<QObject>("progress");
        QVERIFY(dialog);
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        // Tries the usual ways out: Escape and presses on two points of the barrier, near opposite
        // corners of the window.
        QTest::keyClick(m_window, Qt::Key_Escape);
        QTest::mouseClick(m_window, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseClick(m_window, Qt::LeftButton, {}, QPoint(600, 440));
        // Leaves time for a closing that must not happen. Both properties are checked because a
        // dialog fading out is still visible but no longer counts as opened.
        QTest::qWait(100);
        QVERIFY(dialog->property("visible").toBool());
        QVERIFY(dialog->property("opened").toBool());

        // The barrier: black at 54 % over the surface.
        const QImage image = grab();
        COMPARE_COLOR(image.pixelColor(5, 5),
            blend(m_theme->property("surface").value<QColor>(), Qt::black, 0.54), 2);
        // As narrow as its content: spinner, 20 px gap and label, 20 px all round.
        auto *content = dialog->property("contentItem").value<QQuickItem *>();
        QVERIFY(content);
        QCOMPARE(dialog->property("padding").toReal(), 20.0);
        // The width follows the content, 20 px on the left and 20 px on the right making the 40.
        // The limit of 200 below catches a dialog that has been stretched.
        QCOMPARE(dialog->property("width").toReal(), content->implicitWidth() + 40);
        QVERIFY(content->implicitWidth() < 200);
        // The content's parent is the item that spans the whole popup with its padding and
        // background; the dialog object itself has no position in the scene to map from.
        auto *popupItem = content->parentItem();
        const QColor background = m_theme->property("surfaceContainerHigh").value<QColor>();
        // Four pixels below the upper edge is within the padding of 20, so nothing of the content
        // is hit.
        COMPARE_COLOR(pixel(image, popupItem, {popupItem->width() / 2, 4}), background, 1);
        // Centred in the window.
        const QPointF centre
            = popupItem->mapToScene({popupItem->width() / 2, popupItem->height() / 2});
        // One pixel of slack, since an odd difference of sizes cannot be split evenly into whole
        // pixels.
        QVERIFY(std::abs(centre.x() - m_window->width() / 2.0) <= 1);
        QVERIFY(std::abs(centre.y() - m_window->height() / 2.0) <= 1);

        // Closing from code has to work, since the user has no way to do it.
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    // Both ways out have to end alike: the dialog gone and one cancellation counted.
    void dismissableDialogCloses_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("escape") << "escape";
        QTest::newRow("press outside") << "outside";
    }

    void dismissableDialogCloses()
    {
        QFETCH(QString, how);
        auto *dialog = find<QObject>("dialog");
        QVERIFY(dialog);
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        // A press on the dialog itself keeps it open.
        auto *popupItem = dialog->property("contentItem").value<QQuickItem *>()->parentItem();
        // Ten pixels below the upper edge lies in the dialog's padding, so the press hits the
        // dialog but none of its buttons.
        QTest::mouseClick(m_window, Qt::LeftButton, {},
            popupItem->mapToScene({popupItem->width() / 2, 10}).toPoint());
        QTest::qWait(50);
        QVERIFY(dialog->property("visible").toBool());

        if (how == "escape")
            QTest::keyClick(m_window, Qt::Key_Escape);
        else
            QTest::mouseClick(m_window, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // The scene counts cancellations in a property of its window. A final value of 1 also
        // shows that the press inside was not taken for one.
        QTRY_COMPARE(m_window->property("cancelled").toInt(), 1);
    }

    // The progress dialog over a dismissable dialog: Escape and the barrier leave both open.
    void progressOverConfirmationKeepsBoth()
    {
        auto *dialog = find<QObject>("dialog");
        auto *progress = find<QObject>("progress");
        QVERIFY(dialog && progress);
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        // Opened second, so it lies on top and has to take the input that would otherwise close
        // the dialog beneath.
        QMetaObject::invokeMethod(progress, "open");
        QTRY_VERIFY(progress->property("opened").toBool());
        QTest::keyClick(m_window, Qt::Key_Escape);
        QTest::mouseClick(m_window, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::qWait(100);
        QVERIFY(progress->property("visible").toBool());
        QVERIFY(dialog->property("visible").toBool());
        // Not only does the dialog below stay open, it has not reported a cancellation either.
        QCOMPARE(m_window->property("cancelled").toInt(), 0);
        // Closed in code, the progress dialog leaves the confirmation dialog usable again.
        QMetaObject::invokeMethod(progress, "close");
        QTRY_VERIFY(!progress->property("visible").toBool());
        QVERIFY(dialog->property("visible").toBool());
        // With the upper dialog gone, Escape has to reach the lower one again, which shows that
        // focus went back to it.
        QTest::keyClick(m_window, Qt::Key_Escape);
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    void dialogTakesActionsAsAList()
    {
        QQmlComponent component(m_engine.get());
        // The list also holds a Timer, which is not a visual item. It must be accepted without
        // taking up a place: the two buttons end up neighbours with a single gap between them.
        component.setData(R"(import QtQuick
import Vantorelle
M3Dialog {
    title: "Confirm Exit"
    text: "Are you sure you want to exit the app?"
    actions: [
        TextButton { objectName: "first"; text: "Cancel" },
        Timer { },
        TextButton { objectName: "second"; text: "Exit" }
    ]
})",
            QUrl());
        std::unique_ptr<QObject> dialog(component.create());
        QVERIFY2(dialog, qPrintable(component.errorString()));
        // Created outside any window, the dialog has nowhere to appear until it is given an item
        // of the scene as its parent, so this has to come before open.
        dialog->setProperty("parent", QVariant::fromValue<QObject *>(m_window->contentItem()));
        QMetaObject::invokeMethod(dialog.get(), "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        auto *first = dialog->findChild<QQuickItem *>("first");
        auto *second = dialog->findChild<QQuickItem *>("second");
        QVERIFY(first && second);
        QTRY_VERIFY(first->isVisible() && second->isVisible());
        // The gap is 8 px once. Had the Timer been given a place in the row, there would be more.
        QTRY_COMPARE(sceneRect(second).left() - sceneRect(first).right(), 8.0);
        QCOMPARE(first->parentItem(), second->parentItem());
    }

    void dialogLayout()
    {
        auto *dialog = find<QObject>("dialog");
        QVERIFY(dialog);
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        auto *popupItem = dialog->property("contentItem").value<QQuickItem *>()->parentItem();
        auto *cancel = find("dialogCancel");
        auto *logout = find("dialogLogout");
        QVERIFY(cancel && logout);
        // Actions end-aligned with 24 px padding, in order and 8 px apart (once laid out).
        QTRY_COMPARE(sceneRect(logout).right(), sceneRect(popupItem).right() - 24);
        // Right and lower edge of the last button both keep 24 px from the dialog's edges; the
        // other button is then placed relative to it.
        QTRY_COMPARE(sceneRect(logout).bottom(), sceneRect(popupItem).bottom() - 24);
        QTRY_COMPARE(sceneRect(logout).left() - sceneRect(cancel).right(), 8.0);
        QCOMPARE(sceneRect(cancel).top(), sceneRect(logout).top());
        // A dialog is at least 280 and at most 560 px wide, however short or long its text.
        QVERIFY(popupItem->width() >= 280 && popupItem->width() <= 560);
        // The grab comes after the layout has been awaited. With a radius of 28 the point (2, 2)
        // is about 37 from the centre of the corner at (28, 28), so it lies outside the dialog and
        // shows the dimmed page.
        const QImage image = grab();
        COMPARE_COLOR(pixel(image, popupItem, {popupItem->width() / 2, 3}),
            m_theme->property("surfaceContainerHigh").value<QColor>(), 1);
        // Round corners of 28: the corner pixel shows the barrier.
        COMPARE_COLOR(pixel(image, popupItem, {2, 2}),
            blend(m_theme->property("surface").value<QColor>(), Qt::black, 0.54), 2);
        // Title in headlineSmall, 24 px in; the text 16 px under it.
        auto *content = dialog->property("contentItem").value<QQuickItem *>();
        QCOMPARE(sceneRect(content).topLeft(), sceneRect(popupItem).topLeft() + QPointF(24, 24));

        QSignalSpy cancelClicked(cancel, SIGNAL(clicked()));
        // A click on the button both reports and closes: the signal arrives once and the dialog
        // disappears without further code in the test.
        QTest::mouseClick(m_window, Qt::LeftButton, {}, sceneRect(cancel).center().toPoint());
        QTRY_COMPARE(cancelClicked.size(), 1);
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    void snackBarShowsAndHides()
    {
        auto *host = find("snackBarHost");
        QVERIFY(host);
        QVERIFY(!host->property("shown").toBool());
        QMetaObject::invokeMethod(host, "showError", Q_ARG(QVariant, QStringLiteral("Error: x")));
        // Checked without waiting: the host has to be in its new state as soon as the call
        // returns.
        QVERIFY(host->property("shown").toBool());
        QCOMPARE(host->property("currentText").toString(), QStringLiteral("Error: x"));
        auto *bar = host->property("visibleSnackBar").value<QQuickItem *>();
        QVERIFY(bar);
        QCOMPARE(bar->width(), qreal(m_window->width()));
        QCOMPARE(bar->mapToScene({0, bar->height()}).y(), qreal(m_window->height()));
        // One line of 20 px and 28 px of padding give 48.
        QCOMPARE(bar->height(), 48.0);
        const QImage image = grab();
        const QColor surface = m_theme->property("inverseSurface").value<QColor>();
        COMPARE_COLOR(pixel(image, bar, {10, bar->height() / 2}), surface, 1);
        // The text is the only other thing in the bar, so the pixel farthest from its background
        // belongs to a glyph. The tolerance of 16 allows for smoothed edges.
        COMPARE_COLOR(farthestFrom(image, bar, surface),
            m_theme->property("inverseOnSurface").value<QColor>(), 16);
        // The text starts 24 px in.
        bool inkBefore24 = false;
        // Looks through columns 0 to 22, one short of the text's start, so that smoothing just
        // left of a letter does no harm. The first and the last row are left out.
        for (int x = 0; x < 23; ++x)
            for (int y = 1; y < int(bar->height()) - 1; ++y)
                inkBefore24
                    = inkBefore24 || distance(pixel(image, bar, {x + 0.5, y + 0.5}), surface) > 2;
        QVERIFY(!inkBefore24);

        // The bar has to go by itself. The long limit only keeps a slow machine from failing; the
        // wait ends as soon as the bar is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!host->property("shown").toBool(), 10000);
        QCOMPARE(host->property("currentText").toString(), QString());
        // Once hidden, the host gives no bar at all, and its text is empty again. A caller
        // therefore has to test for null.
        QVERIFY(!host->property("visibleSnackBar").value<QQuickItem *>());
        COMPARE_COLOR(pixel(grab(), host, {10, host->height() / 2}),
            m_theme->property("surface").value<QColor>(), 1);
    }

    // The bar grows with its text, line by line, and never past the window; a text longer
    // than that scrolls inside it. Nothing is cut short.
    void snackBarGrowsWithItsText_data()
    {
        // The cases are a single line, a few lines, and a text too tall for the window, where the
        // height has to stop growing.
        QTest::addColumn<int>("lines");
        QTest::newRow("one line") << 1;
        QTest::newRow("four lines") << 4;
        QTest::newRow("more than the window holds") << 60;
    }

    void snackBarGrowsWithItsText()
    {
        QFETCH(int, lines);
        auto *host = find("snackBarHost");
        QVERIFY(host);
        QStringList text;
        for (int i = 1; i <= lines; ++i)
            text << QStringLiteral("line %1").arg(i);
        // The duration is in milliseconds; ten minutes keep the bar from leaving while it is being
        // measured.
        QMetaObject::invokeMethod(
            host, "show", Q_ARG(QVariant, text.join('\n')), Q_ARG(QVariant, 600000));
        auto *bar = host->property("visibleSnackBar").value<QQuickItem *>();
        QVERIFY(bar);
        auto *label = bar->findChild<QQuickItem *>(QStringLiteral("snackBarText"));
        QVERIFY(label);
        // The label has to keep all its lines even where the bar cannot show them at once, so the
        // limit must not come from cutting the text.
        QCOMPARE(label->property("lineCount").toInt(), lines);
        QVERIFY(!label->property("truncated").toBool());
        // 20 px a line and 28 px of padding: 48 for one line, 108 for four and 1228 for sixty. The
        // last is more than the window has, so the window's height counts instead.
        const qreal needed = lines * 20.0 + 28;
        QCOMPARE(bar->height(), std::min(needed, qreal(m_window->height())));
        QVERIFY(sceneRect(bar).top() >= 0);
        QCOMPARE(sceneRect(bar).bottom(), qreal(m_window->height()));
        QMetaObject::invokeMethod(host, "hideCurrent");
    }

    void secondErrorReplacesTheFirst()
    {
        auto *host = find("snackBarHost");
        QVERIFY(host);
        // Started before the call, so it never shows less time than the message has been up.
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        QMetaObject::invokeMethod(host, "showError", Q_ARG(QVariant, QStringLiteral("first")));
        // The second message comes while the first is still shown. At 2 s each, the first would
        // end at about 2.0 s and the second at about 3.2 s after the start.
        QTest::qWait(1200);
        QElapsedTimer sinceSecond;
        sinceSecond.start();
        QMetaObject::invokeMethod(host, "showError", Q_ARG(QVariant, QStringLiteral("second")));
        // The new text is there at once and does not queue behind the old one.
        QCOMPARE(host->property("currentText").toString(), QStringLiteral("second"));
        QVERIFY(host->property("shown").toBool());

        // Past the moment the first would have ended: the second is still there, unless this
        // machine was so slow that the second's own 2 s may be over too.
        QTRY_VERIFY_WITH_TIMEOUT(sinceFirst.elapsed() > 2400, 10000);
        // The state is read first and the clock afterwards. If the clock then still shows less
        // than 1.9 s, the reading was certainly taken within the second message's time. The other
        // way round, a pause between the two could make a correct bar fail.
        const bool shown = host->property("shown").toBool();
        if (sinceSecond.elapsed() < 1900) {
            QVERIFY(shown);
            QCOMPARE(host->property("currentText").toString(), QStringLiteral("second"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!host->property("shown").toBool(), 10000);
    }

    void hideCurrentAndShowWithDuration()
    {
        auto *host = find("snackBarHost");
        QVERIFY(host);
        // With so long a duration only hideCurrent can be the reason that the bar is gone right
        // after it.
        QMetaObject::invokeMethod(
            host, "show", Q_ARG(QVariant, QStringLiteral("long")), Q_ARG(QVariant, 600000));
        QVERIFY(host->property("shown").toBool());
        QMetaObject::invokeMethod(host, "hideCurrent");
        QVERIFY(!host->property("shown").toBool());
        QCOMPARE(host->property("currentText").toString(), QString());
    }

    void spinnerTurns()
    {
        auto *spinner = find("spinner");
        QVERIFY(spinner);
        QCOMPARE(spinner->width(), 36.0);
        const QColor primary = m_theme->property("primary").value<QColor>();
        const QColor surface = m_theme->property("surface").value<QColor>();
        // Collects the pixels in the pure stroke colour, row by row. Smoothed edge pixels are left
        // out, and the fixed order lets two frames be compared simply as lists.
        auto paintedPixels = [&](const QImage &image) {
            QList<QPoint> painted;
            for (int y = 0; y < 36; ++y)
                for (int x = 0; x < 36; ++x)
                    if (distance(pixel(image, spinner, {x + 0.5, y + 0.5}), primary) <= 2)
                        painted.append({x, y});
            return painted;
        };
        // Waits until a part of the arc is painted; an empty first frame would make the comparison
        // below meaningless.
        QTRY_VERIFY(!paintedPixels(grab()).isEmpty());
        const QImage first = grab();
        const auto before = paintedPixels(first);
        // No track: the centre and the corners stay the surface.
        COMPARE_COLOR(pixel(first, spinner, {18, 18}), surface, 1);
        COMPARE_COLOR(pixel(first, spinner, {1, 1}), surface, 1);
        // Any later frame with a different set of pixels will do, so the test does not depend on
        // the speed of the turning.
        QTRY_VERIFY(paintedPixels(grab()) != before);
        // The stroke lies on the ring of radius 16 and width 4.
        for (const QPoint &p : paintedPixels(grab())) {
            // Measured from the middle of the pixel to the centre of the spinner at (18, 18). A
            // stroke 4 wide along radius 16 reaches from 14 to 18, and half a pixel is allowed on
            // each side.
            const double r = std::hypot(p.x() + 0.5 - 18, p.y() + 0.5 - 18);
            QVERIFY2(r > 13.5 && r < 18.5, qPrintable(QString::number(r)));
        }
    }

    void selectableTextIsPlainAndSelectable()
    {
        auto *text = find("selectable");
        QVERIFY(text);
        QCOMPARE(text->property("readOnly").toBool(), true);
        QCOMPARE(text->property("selectByMouse").toBool(), true);
        // The tags count as characters: the text is 22 long, while read as markup it would have
        // only the 15 of "Access Code: 42".
        QCOMPARE(text->property("length").toInt(), QStringLiteral("Access Code: <b>42</b>").size());
        // Selecting everything gives the text as it would be copied, with the tags kept.
        QMetaObject::invokeMethod(text, "selectAll");
        QCOMPARE(
            text->property("selectedText").toString(), QStringLiteral("Access Code: <b>42</b>"));
        QCOMPARE(text->property("color").value<QColor>(),
            m_theme->property("onSurface").value<QColor>());
        QCOMPARE(text->property("font").value<QFont>().pixelSize(), 14);
    }
};

// Written out instead of using QTEST_MAIN because the platform has to be chosen before the
// application object, and renderer and style before the first window and the first control.
int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QGuiApplication app(argc, argv);
    // Declared after the application and so destroyed before it. The returned value is the number
    // of failed tests, 0 meaning success.
    TestMaterialControls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_material_controls.moc"
