// Test-only: carries the automation driver's lines between standard input/output and the app's
// named pipe. A test on the Linux side of Wine cannot open a Windows pipe; it runs this under
// Wine instead and talks to its standard streams.
//
//   automation_bridge PIPE-NAME      prints "ready" once connected, then one reply per line
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: automation_bridge PIPE-NAME\n", stderr);
        return 2;
    }
    QLocalSocket pipe;
    // The app may still be starting.
    const QDeadlineTimer deadline(60000);
    while (true) {
        pipe.connectToServer(QString::fromLocal8Bit(argv[1]));
        if (pipe.waitForConnected(1000))
            break;
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "automation_bridge: no pipe %s\n", argv[1]);
            return 1;
        }
        QThread::msleep(200);
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        pipe.write(QByteArray::fromStdString(line) + '\n');
        while (pipe.bytesToWrite() > 0) {
            if (!pipe.waitForBytesWritten(60000))
                return 1;
        }
        while (!pipe.canReadLine()) {
            if (!pipe.waitForReadyRead(60000))
                return 1;
        }
        const QByteArray reply = pipe.readLine();
        std::fwrite(reply.constData(), 1, size_t(reply.size()), stdout);
        std::fflush(stdout);
    }
    return 0;
}
