#pragma once

// The window tests' root, TestRoot.qml (an ApplicationWindow like the app's, with a navigator
// and a snack-bar host), or a scene of a test's own, in a real (offscreen or Xvfb) window; and
// the ways a test looks at it and presses things. The services the pages take from the registry
// are the test's to register first. The folder of TestRoot.qml comes from the
// VANTORELLE_TEST_SUPPORT_DIR compile definition.

#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QVariantMap>
#include <memory>

class WindowHarness
{
public:
    static inline const QString kHostInfoPage
        = QStringLiteral("qrc:/qt/qml/Vantorelle/screens/HostInfoPage.qml");
    static inline const QString kHostStartView
        = QStringLiteral("qrc:/qt/qml/Vantorelle/screens/HostStartView.qml");
    static inline const QString kIntroPage
        = QStringLiteral("qrc:/qt/qml/Vantorelle/screens/IntroPage.qml");

    static QUrl testRoot()
    {
        return QUrl::fromLocalFile(
            QStringLiteral(VANTORELLE_TEST_SUPPORT_DIR) + QStringLiteral("/TestRoot.qml"));
    }

    ~WindowHarness()
    {
        m_window.reset();
        m_engine.reset();
    }

    // Builds the test root without showing it or running the event loop, its navigator on
    // firstPage (a URL; a blank page when empty). False (with the QML errors logged) when it
    // cannot.
    [[nodiscard]] bool build(const QString &firstPage = {})
    {
        return load(testRoot(), {{QStringLiteral("firstPage"), firstPage}});
    }

    // Builds a root of the test's own (an ApplicationWindow) from a file, without showing it.
    [[nodiscard]] bool load(const QUrl &file, const QVariantMap &properties = {})
    {
        m_window.reset();
        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(m_engine.get(), file);
        m_window.reset(
            qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties)));
        if (!m_window) {
            qWarning() << component.errorString();
            return false;
        }
        QObject::connect(
            m_window.get(), &QQuickWindow::frameSwapped, m_window.get(), [this] { ++m_frames; });
        return true;
    }

    // Shows the window and waits until it is exposed (and, when asked, active).
    [[nodiscard]] bool show(bool waitActive = false)
    {
        m_window->show();
        m_window->requestActivate();
        return QTest::qWaitForWindowExposed(m_window.get())
            && (!waitActive || QTest::qWaitForWindowActive(m_window.get()));
    }

    // The test root, shown.
    [[nodiscard]] bool create(const QString &firstPage = {}) { return build(firstPage) && show(); }

    // Replaces the navigator's page by the page at url, without a transition or with it; false
    // when the root has no open().
    bool open(const QString &url, bool animated = false)
    {
        return QMetaObject::invokeMethod(
            m_window.get(), "open", Q_ARG(QVariant, url), Q_ARG(QVariant, animated));
    }

    // A QML expression evaluated in the root's context, e.g. a singleton's name.
    [[nodiscard]] QVariant evaluate(const QString &expression) const
    {
        // The root's own context: the one with its file's imports.
        QQmlExpression e(qmlContext(m_window.get()), m_window.get(), expression);
        return e.evaluate();
    }

    [[nodiscard]] QQmlEngine *engine() const { return m_engine.get(); }
    [[nodiscard]] QQuickWindow *window() const { return m_window.get(); }
    // Frames the window has rendered so far.
    [[nodiscard]] int frames() const { return m_frames; }

    [[nodiscard]] QObject *navigator() const
    {
        return qvariant_cast<QObject *>(m_window->property("navigator"));
    }
    [[nodiscard]] QObject *snackBarHost() const
    {
        return qvariant_cast<QObject *>(m_window->property("snackBarHost"));
    }
    [[nodiscard]] QString currentPage() const
    {
        auto *page = qvariant_cast<QObject *>(navigator()->property("currentItem"));
        return page ? page->objectName() : QString();
    }
    // The text of the snack bar shown now; empty when none is.
    [[nodiscard]] QString snackBarText() const
    {
        QObject *host = snackBarHost();
        return host->property("shown").toBool() ? host->property("currentText").toString()
                                                : QString();
    }

    // Any object under the window by objectName: items, list delegates, popups.
    [[nodiscard]] QObject *find(const QString &name) const
    {
        for (QObject *o : allObjects()) {
            if (o->objectName() == name)
                return o;
        }
        return nullptr;
    }
    [[nodiscard]] QQuickItem *item(const QString &name) const
    {
        return qobject_cast<QQuickItem *>(find(name));
    }
    [[nodiscard]] QString text(const QString &name) const
    {
        QObject *o = find(name);
        return o ? o->property("text").toString() : QString();
    }
    [[nodiscard]] bool isOpen(const QString &popup) const
    {
        QObject *p = find(popup);
        return p && p->property("visible").toBool();
    }

    // The client list's rows from the top, as "id=count".
    [[nodiscard]] QStringList clientRows() const
    {
        QStringList rows;
        QQuickItem *list = item(QStringLiteral("clientListView"));
        if (!list)
            return rows;
        const int n = list->property("count").toInt();
        for (int i = 0; i < n; ++i) {
            QQuickItem *row = nullptr;
            QMetaObject::invokeMethod(
                list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, i));
            if (!row) {
                rows << QString();
                continue;
            }
            const auto *id = row->findChild<QQuickItem *>(QStringLiteral("clientIdText"));
            const auto *count = row->findChild<QQuickItem *>(QStringLiteral("countText"));
            rows << id->property("text").toString() + '=' + count->property("text").toString();
        }
        return rows;
    }

    // A left click in the middle of the item, through the window's input path; false when the
    // item is not there to be clicked.
    [[nodiscard]] bool click(const QString &name)
    {
        QQuickItem *target = item(name);
        if (!target || !target->isVisible() || !target->window())
            return false;
        const QPointF centre
            = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centre.toPoint());
        return true;
    }

    // Clicks the field and types the text key by key.
    [[nodiscard]] bool type(const QString &name, const QString &text)
    {
        if (!click(name))
            return false;
        QQuickItem *field = item(name);
        if (!QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 10000))
            return false;
        for (QChar c : text)
            QTest::keyClick(m_window.get(), c.toLatin1());
        return true;
    }

    // Every object under the window: QObject children, child items and popup items.
    [[nodiscard]] QList<QObject *> allObjects() const
    {
        QSet<QObject *> seen;
        QList<QObject *> out;
        collect(m_window.get(), seen, out);
        collect(m_window->contentItem(), seen, out);
        return out;
    }

    // Every visible text, for failure messages.
    [[nodiscard]] QString shownTexts() const
    {
        QStringList texts;
        for (QObject *o : allObjects()) {
            auto *i = qobject_cast<QQuickItem *>(o);
            if (i && i->isVisible() && !o->property("text").toString().isEmpty())
                texts << o->property("text").toString();
        }
        return texts.join(QLatin1String(" | "));
    }

private:
    static void collect(QObject *object, QSet<QObject *> &seen, QList<QObject *> &out)
    {
        if (!object || seen.contains(object))
            return;
        seen.insert(object);
        out.append(object);
        for (QObject *child : object->children())
            collect(child, seen, out);
        if (auto *i = qobject_cast<QQuickItem *>(object)) {
            for (QQuickItem *child : i->childItems())
                collect(child, seen, out);
        }
    }

    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    int m_frames = 0;
};

// Counts what the event loop delivers while a popup is open: ticks of a short timer and frames
// of the window. A frozen loop delivers neither.
class LoopWatch
{
public:
    LoopWatch(const WindowHarness &screen, QObject *popup)
        : m_screen(screen)
        , m_popup(popup)
    {
        m_ticker.setInterval(10);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            if (m_popup && m_popup->property("visible").toBool()) {
                ++m_ticksWhileOpen;
                if (m_framesAtFirstTick < 0)
                    m_framesAtFirstTick = m_screen.frames();
                m_framesWhileOpen = m_screen.frames() - m_framesAtFirstTick;
            }
        });
        m_ticker.start();
    }

    [[nodiscard]] int ticksWhileOpen() const { return m_ticksWhileOpen; }
    [[nodiscard]] int framesWhileOpen() const { return m_framesWhileOpen; }

private:
    const WindowHarness &m_screen;
    QPointer<QObject> m_popup;
    QTimer m_ticker;
    int m_ticksWhileOpen = 0;
    int m_framesAtFirstTick = -1;
    int m_framesWhileOpen = 0;
};
