// Time to decode a client-info reply of 10,000 clients into ClientInfoResponse, next to
// QJsonDocument::fromJson of the same bytes alone (which keeps no key order and builds no
// record: the floor). Prints the medians and their ratio. Run a Release build:
//   bench_decode [clients] [iterations]
#include "api/models/client_info_response.h"
#include "common/json.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

QByteArray clientInfoReply(int clients)
{
    QRandomGenerator rng(20240601); // fixed: the same bytes every run
    QByteArray text = R"({"code":2000,"message":"success","data":{"clients":{)";
    for (int i = 0; i < clients; ++i) {
        if (i)
            text += ',';
        // Peer IDs as the backend shows them: nine digits.
        text += '"' + QByteArray::number(100000000 + rng.bounded(900000000)) + "-"
            + QByteArray::number(i) + "\":" + QByteArray::number(rng.bounded(1000));
    }
    text += "}}}";
    return text;
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int clients = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int iterations = argc > 2 ? std::max(1, atoi(argv[2])) : 300;
    const QByteArray bytes = clientInfoReply(clients);

    qsizetype sink = 0; // keeps the work from being optimised away
    const auto floorRun = [&] {
        const QJsonDocument doc = QJsonDocument::fromJson(bytes);
        sink += doc.object().size();
    };
    const auto parseRun = [&] {
        const JsonValue v = Json::parse(bytes);
        sink += v.toObject().size();
    };
    const auto decodeRun = [&] {
        const ClientInfoResponse r = ClientInfoResponse::fromJson(Json::parse(bytes).toObject());
        sink += r.data.clients.size();
    };
    for (int i = 0; i < iterations / 10 + 1; ++i) {
        floorRun(); // warm up caches and the allocator
        decodeRun();
    }
    // Interleaved, so load from elsewhere on the machine falls on all three alike. Wall time by
    // QElapsedTimer; the thread's CPU time beside it, as the machine may be shared.
    std::vector<double> wall[3], cpu[3];
    QElapsedTimer timer;
    const auto timed = [&timer, &wall, &cpu](auto &&run, int k) {
        timespec c0, c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        timer.start();
        run();
        wall[k].push_back(double(timer.nsecsElapsed()) / 1000.0);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        cpu[k].push_back(
            double(c1.tv_sec - c0.tv_sec) * 1e6 + double(c1.tv_nsec - c0.tv_nsec) / 1e3);
    };
    for (int i = 0; i < iterations; ++i) {
        timed(floorRun, 0);
        timed(parseRun, 1);
        timed(decodeRun, 2);
    }
    const ClientInfoResponse check = ClientInfoResponse::fromJson(Json::parse(bytes).toObject());
    if (check.data.clients.size() != clients) {
        std::fprintf(stderr, "decoded %lld clients, expected %d\n",
            static_cast<long long>(check.data.clients.size()), clients);
        return 1;
    }

    std::printf("reply: %d clients, %lld bytes, %d iterations, medians (wall / thread CPU)\n",
        clients, static_cast<long long>(bytes.size()), iterations);
    const char *names[3] = {"QJsonDocument::fromJson (floor)", "Json::parse only",
        "Json::parse + ClientInfoResponse::fromJson"};
    const double floorWall = median(wall[0]), floorCpu = median(cpu[0]);
    for (int k = 0; k < 3; ++k) {
        const double w = median(wall[k]), c = median(cpu[k]);
        std::printf("%-44s %9.1f us (%.2fx)  / %9.1f us (%.2fx)\n", names[k], w, w / floorWall, c,
            c / floorCpu);
    }
    std::printf("goal: decode <= 2x floor\n");
    return sink == 0 ? 2 : 0;
}
