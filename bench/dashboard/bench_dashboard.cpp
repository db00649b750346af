// The dashboard's cost: CPU time while it refreshes with the real period against a backend
// that reports 1,000 clients, and the time one refresh takes to decode its reply and bring the
// list model up to date.
//
//   bench_dashboard [--seconds 30] [--clients 1000] [--period-ms 2000] [--churn]
//
// The scripted backend runs in a child process (this binary with --serve), so the CPU time
// measured (getrusage of this process, all threads) is the app's alone. `--serve --port 60703`
// runs that backend alone, for the real app (bench/baseline/run.sh, bench/scale/run.sh); it
// writes "reply N" for every client-info reply, and closing its standard input ends it, when
// it says how many it sent.

#include "api/host_api.h"
#include "api/models/client_info_response.h"
#include "common/json.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_info_view_model.h"
#include "scripted_server.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(VantorellePlugin)

namespace {
const QByteArray kHarness = R"(
import QtQuick
import QtQuick.Controls.Basic
import Vantorelle

ApplicationWindow {
    property alias navigator: navigator
    property alias snackBarHost: snackBarHost
    width: 1280
    height: 720
    visible: true
    color: Theme.surface
    font.family: Theme.fontFamily
    StackView {
        id: navigator
        anchors.fill: parent
        initialItem: "qrc:/qt/qml/Vantorelle/screens/HostInfoPage.qml"
    }
    SnackBarHost {
        id: snackBarHost
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
)";

// A reply with `n` clients whose counts start at `base`; from `first` on, so that a `first`
// one higher lets the oldest client leave and a new one join.
QByteArray clientInfoBody(int n, qint64 base, qint64 first = 0)
{
    QByteArray body = R"({"code":2000,"message":"ok","data":{"clients":{)";
    for (qint64 i = first; i < first + n; ++i) {
        if (i != first)
            body += ',';
        body += "\"client-" + QByteArray::number(i).rightJustified(4, '0')
            + "\":" + QByteArray::number(base + (i % 7));
    }
    return body + "}}}";
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Stats
{
    double medianUs;
    double p90Us;
};

template<typename Step>
Stats timeIt(int rounds, Step step)
{
    QList<double> us;
    QElapsedTimer timer;
    for (int i = 0; i < rounds; ++i) {
        timer.start();
        step(i);
        us << double(timer.nsecsElapsed()) / 1000.0;
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

// The backend's side: answers the three refresh paths; counts move on with every reply.
// Port 0 takes an ephemeral one; 60703 stands in for the backend of the real app.
int serve(int clients, quint16 port, bool churn)
{
    ScriptedServer server(nullptr, port);
    if (!server.isListening()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", unsigned(port));
        return 1;
    }
    qint64 round = 0;
    server.setHandler([&](const ScriptedServer::Request &request) -> QByteArray {
        if (request.path() == "/host/clientInfo") {
            // One line a reply, so that a caller can count the refreshes in a window.
            std::printf("reply %lld\n", (long long)++round);
            std::fflush(stdout);
            return ScriptedServer::httpResponse(
                200, "OK", "application/json", clientInfoBody(clients, round, churn ? round : 0));
        }
        return {};
    });
    server.setJson("/host/status", R"({"code":2000,"message":"ok","data":{"status":1}})");
    server.setJson(
        "/host/self", R"({"code":2000,"message":"ok","data":{"selfPeerID":"bench-host"}})");
    // The parent reads the port, and ends this process by closing its standard input.
    std::printf("%u\n", unsigned(server.port()));
    std::fflush(stdout);
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(0, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    const int rc = QCoreApplication::exec();
    std::printf("client-info replies: %lld\n", (long long)round);
    return rc;
}
} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"seconds", "Seconds of refreshing to measure.", "s", "30"});
    parser.addOption({"clients", "Clients in each reply.", "n", "1000"});
    parser.addOption({"period-ms", "Refresh period.", "ms", "2000"});
    parser.addOption({"serve", "Run the scripted backend only."});
    parser.addOption({"port", "The scripted backend's port (with --serve).", "port", "0"});
    parser.addOption({"churn", "One client leaves and a new one joins with every reply."});
    parser.process(app);
    const int clients = parser.value("clients").toInt();
    if (parser.isSet("serve"))
        return serve(clients, quint16(parser.value("port").toUInt()), parser.isSet("churn"));
    const int seconds = parser.value("seconds").toInt();
    const std::chrono::milliseconds period(parser.value("period-ms").toInt());

    QProcess backend;
    backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    backend.start(QCoreApplication::applicationFilePath(),
        QStringList {"--serve", "--clients", QString::number(clients)}
            + (parser.isSet("churn") ? QStringList {"--churn"} : QStringList {}));
    if (!backend.waitForStarted() || !backend.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the scripted backend did not start\n");
        return 1;
    }
    const quint16 port = quint16(backend.readLine().trimmed().toUInt());

    QNetworkAccessManager nam;
    auto &registry = ServiceRegistry::instance();
    HostApi &api = registry.registerService<HostApi>(
        makeHostApi(&nam, QStringLiteral("https://127.0.0.1:%1/").arg(port)));
    auto &vm = registry.registerService(std::make_unique<HostInfoViewModel>(period));
    (void)api;

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(kHarness, QUrl(QStringLiteral("qrc:/bench/harness.qml")));
    std::unique_ptr<QObject> root(component.create());
    auto *window = qobject_cast<QQuickWindow *>(root.get());
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }

    // Warm-up: the first refresh fills the list.
    QElapsedTimer wait;
    wait.start();
    while (vm.clientList()->rowCount() < clients && wait.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (vm.clientList()->rowCount() != clients) {
        std::fprintf(stderr, "the first refresh did not arrive\n");
        return 1;
    }
    QCoreApplication::processEvents();

    int stores = 0;
    int frames = 0;
    QObject::connect(&vm, &HostInfoViewModel::clientsChanged, [&] { ++stores; });
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    const double cpu = cpuSeconds() - cpu0;
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;

    std::printf("platform: %s, clients: %d, period: %lld ms\n",
        qPrintable(QGuiApplication::platformName()), clients, (long long)period.count());
    std::printf("refreshing for %.1f s: %d client-info replies stored, %d frames rendered\n",
        wallSeconds, stores, frames);
    std::printf("CPU time: %.3f s, %.3f s per minute, %.3f %% of one core\n", cpu,
        cpu * 60.0 / wallSeconds, cpu * 100.0 / wallSeconds);

    vm.stopRefresh();

    // One refresh's decoding and list update, without the network, over the same window.
    const QByteArray same = clientInfoBody(clients, 1);
    QList<QByteArray> moving;
    for (int i = 0; i < 8; ++i)
        moving << clientInfoBody(clients, 100 + i);
    const auto decode = [](const QByteArray &body) {
        return ClientInfoResponse::fromJson(Json::parse(body).toObject());
    };
    const int rounds = 200;
    const Stats decodeOnly = timeIt(rounds, [&](int) { (void)decode(same); });
    const Stats storeSame = timeIt(rounds, [&](int) { vm.setClients(decode(same).data.clients); });
    const Stats storeMoving
        = timeIt(rounds, [&](int i) { vm.setClients(decode(moving[i % 8]).data.clients); });
    std::printf("one refresh, %d clients (median / p90):\n", clients);
    std::printf("  decode reply                       %8.1f / %8.1f us\n", decodeOnly.medianUs,
        decodeOnly.p90Us);
    std::printf("  decode + store, counts unchanged   %8.1f / %8.1f us\n", storeSame.medianUs,
        storeSame.p90Us);
    std::printf("  decode + store, every count moved  %8.1f / %8.1f us\n", storeMoving.medianUs,
        storeMoving.p90Us);

    root.reset();
    backend.closeWriteChannel();
    if (!backend.waitForFinished(5000))
        backend.kill();
    return 0;
}
