/*
 * Offers no listener on Windows: listen() always fails with a reason, so no socket or notifier is
 * ever made.
 */
#include "unix_listener.h"

#include <QSocketNotifier>

UnixListener::UnixListener(QObject *parent)
    : QObject(parent)
{ }

UnixListener::~UnixListener() = default;

bool UnixListener::listen(const QString &, QString *error)
{
    *error = QStringLiteral("Unix sockets are not offered on Windows; listen on 127.0.0.1");
    return false;
}

void UnixListener::acceptAll() { }
