/*
 * Answers JSON commands, one per line, from a local socket by inspecting and driving a Quick
 * window. Each connection's readyRead leads to onLine, which passes every complete line to handle
 * and writes back one line, so replies come in the order of the requests. handle first serves the
 * commands that need only the window, then resolves objectName through find for the others. Input
 * events are delivered synchronously, so their handlers have run by the time the reply is written.
 */
#include "automation_server.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace {
QByteArray answer(const QJsonObject &o)
{
    // Compact JSON has no raw line breaks (those inside strings are escaped), so the newline marks
    // the end of a reply.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray error(const QString &why)
{
    return answer({{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}});
}

QByteArray ok(const QJsonValue &value = {})
{
    return answer({{QStringLiteral("ok"), true}, {QStringLiteral("value"), value}});
}

bool isShown(const QQuickItem *item)
{
    // isVisible() takes the ancestors into account, opacity() is the item's own. The walks below
    // still skip what lies in a transparent ancestor, because they stop at that ancestor.
    return item->isVisible() && item->opacity() > 0 && item->window();
}

void collectTexts(QQuickItem *item, QJsonArray &out)
{
    if (!isShown(item))
        return;
    const QVariant text = item->property("text");
    // The class name is matched by substring, so QQuickText passes as well as a type made in QML
    // such as Label_QMLTYPE_7; an item that has a text property but neither word in its class name
    // is left out.
    const QByteArray cls = item->metaObject()->className();
    if (text.isValid() && (cls.contains("Text") || cls.contains("Label"))
        && !text.toString().isEmpty())
        out.append(text.toString());
    for (QQuickItem *child : item->childItems())
        collectTexts(child, out);
}

// Depth-first over the visual tree: list delegates and popup items are not QObject children.
QQuickItem *findShown(QQuickItem *item, const QString &name)
{
    // A hidden item ends the search of its whole subtree. When several shown items share a name,
    // the first in child order wins.
    if (!isShown(item))
        return nullptr;
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findShown(child, name))
            return found;
    }
    return nullptr;
}

void sendKey(QWindow *window, int key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    // sendEvent does not take ownership and returns after delivery, so events on the stack are
    // fine here.
    QGuiApplication::sendEvent(window, &press);
    QGuiApplication::sendEvent(window, &release);
}
} // namespace

AutomationServer::AutomationServer(QQuickWindow *window, QObject *parent)
    : QObject(parent)
    , m_window(window)
{
    // Has to be set before listen(), which creates the socket with these access rights.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &AutomationServer::onConnection);
}

bool AutomationServer::listen(const QString &name)
{
    // On Unix a crashed run leaves its socket file behind, and listen() would fail because the
    // name is taken.
    QLocalServer::removeServer(name);
    return m_server.listen(name);
}

void AutomationServer::onConnection()
{
    // One newConnection signal may stand for several waiting clients.
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onLine(socket); });
        // The sockets are children of the server; without this they would pile up until the server
        // itself is destroyed.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void AutomationServer::onLine(QLocalSocket *socket)
{
    // A readyRead can bring half a line or several. Half a line stays in the socket's buffer until
    // the rest arrives.
    while (socket->canReadLine())
        socket->write(handle(socket->readLine().trimmed()));
}

QObject *AutomationServer::find(const QString &objectName) const
{
    if (!m_window)
        return nullptr;
    if (QQuickItem *shown = findShown(m_window->contentItem(), objectName))
        return shown;
    // Then hidden items and non-visual objects such as popups.
    const auto items = m_window->contentItem()->findChildren<QQuickItem *>(objectName);
    for (QQuickItem *item : items) {
        if (isShown(item))
            return item;
    }
    // A hidden item is still returned, so that "get" can read its properties and "exists" can
    // answer false for it.
    if (!items.isEmpty())
        return items.constFirst();
    return m_window->findChild<QObject *>(objectName);
}

QByteArray AutomationServer::handle(const QByteArray &line)
{
    // Malformed JSON gives an empty object and so an empty cmd, which matches no command: the
    // client still gets an error line.
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    const QString cmd = request.value(QStringLiteral("cmd")).toString();
    const QString name = request.value(QStringLiteral("objectName")).toString();
    if (!m_window)
        return error(QStringLiteral("no window"));

    if (cmd == QLatin1String("texts")) {
        QJsonArray texts;
        collectTexts(m_window->contentItem(), texts);
        return ok(texts);
    }
    if (cmd == QLatin1String("key")) {
        static const QHash<QString, int> keys {{QStringLiteral("Escape"), Qt::Key_Escape},
            {QStringLiteral("Tab"), Qt::Key_Tab}, {QStringLiteral("Space"), Qt::Key_Space},
            {QStringLiteral("Return"), Qt::Key_Return}};
        const QString key = request.value(QStringLiteral("key")).toString();
        if (!keys.contains(key))
            return error(QStringLiteral("unknown key ") + key);
        // Space is the one key of the table that also inserts a character, so it alone carries
        // text.
        sendKey(m_window, keys.value(key),
            key == QLatin1String("Space") ? QStringLiteral(" ") : QString());
        return ok();
    }
    if (cmd == QLatin1String("grab")) {
        // The suffix of path selects the image format; save() returns false for an unknown suffix
        // or a path it cannot write.
        const bool saved
            = m_window->grabWindow().save(request.value(QStringLiteral("path")).toString());
        return saved ? ok() : error(QStringLiteral("grab failed"));
    }
    if (cmd == QLatin1String("close")) {
        m_window->close();
        return ok();
    }

    QObject *object = find(name);
    // Handled before the null check, so a missing object is the value false and not an error. A
    // non-visual object counts as existing once it is found; an item must also be shown.
    if (cmd == QLatin1String("exists"))
        return ok(object != nullptr
            && (!qobject_cast<QQuickItem *>(object)
                || isShown(qobject_cast<QQuickItem *>(object))));
    if (!object)
        return error(QStringLiteral("no object named ") + name);
    if (cmd == QLatin1String("get")) {
        // An unknown property gives an invalid QVariant, which is answered as ok with a null
        // value.
        const QVariant v
            = object->property(request.value(QStringLiteral("property")).toString().toUtf8());
        return ok(QJsonValue::fromVariant(v));
    }
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item)
        return error(name + QStringLiteral(" is not an item"));
    if (cmd == QLatin1String("click") || cmd == QLatin1String("type")) {
        // An item of 100 by 40 whose corner is at (20, 10) in the scene is pressed at (70, 30).
        // The event goes to the window, so Qt Quick's own hit test picks the receiver: an item
        // lying on top gets the click.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, centre, centre, m_window->mapToGlobal(centre.toPoint()),
                Qt::LeftButton, type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                Qt::NoModifier);
            QGuiApplication::sendEvent(m_window, &e);
        }
        if (cmd == QLatin1String("type")) {
            // Under a bare X server there is no window manager to make the window active.
            m_window->requestActivate();
            item->forceActiveFocus(Qt::MouseFocusReason);
            const QString text = request.value(QStringLiteral("text")).toString();
            // Key code 0 is enough here, as text inputs insert the text that the event carries.
            for (QChar c : text)
                sendKey(m_window, 0, QString(c));
        }
        return ok();
    }
    return error(QStringLiteral("unknown command ") + cmd);
}
