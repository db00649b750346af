/*
 * Checks the fork-join helper in its two forms: run(), which blocks until its jobs are done, and
 * start(), which returns at once and reports through a callback. Jobs only bump atomic counters or
 * record their thread, and the test thread does the asserting afterwards. The last test shows that
 * more than one thread takes part.
 */
#include "parallel_work.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

class TestParallelWork : public QObject
{
    Q_OBJECT

private slots:
    // Every job runs once, and all have run when run() returns, however many callers share the
    // helpers at once.
    void everyJobRunsOnceBeforeRunReturns_data()
    {
        QTest::addColumn<int>("jobs");
        QTest::addColumn<int>("callers");
        QTest::newRow("none") << 0 << 1;
        QTest::newRow("one, on the caller") << 1 << 1;
        QTest::newRow("a large read's records") << 16 << 1;
        QTest::newRow("many callers at once") << 16 << 6;
    }

    void everyJobRunsOnceBeforeRunReturns()
    {
        QFETCH(int, jobs);
        QFETCH(int, callers);
        // Counted here and compared after the joins, because a failing QCOMPARE inside a thread
        // would only return from its lambda.
        std::atomic<int> wrong = 0;
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&] {
                for (int round = 0; round < 300; ++round) {
                    // New counters each round. With 0 jobs there are none to check, so that row
                    // only shows that run() returns.
                    std::vector<std::atomic<int>> runs(static_cast<size_t>(jobs));
                    ParallelWork::run(jobs, [&](int i) {
                        // Slow enough that helpers take some of them.
                        volatile int spin = 0;
                        for (int k = 0; k < 2000; ++k)
                            spin = spin + k;
                        ++runs[size_t(i)];
                    });
                    for (const auto &r : runs)
                        wrong += r.load() != 1;
                }
            });
        }
        for (auto &t : threads)
            t.join();
        QCOMPARE(wrong.load(), 0);
    }

    // Without waiting: `done` runs once, after every job, whichever thread ends last.
    void startRunsDoneOnceAfterEveryJob()
    {
        constexpr int kBatches = 200;
        std::atomic<int> doneCalls = 0, early = 0;
        // Jobs keep raw pointers to these arrays. Each array has its own allocation, so its
        // address holds when the outer vector grows.
        std::vector<std::unique_ptr<std::atomic<int>[]>> runs;
        for (int b = 0; b < kBatches; ++b) {
            runs.push_back(std::make_unique<std::atomic<int>[]>(8));
            std::atomic<int> *mine = runs.back().get();
            ParallelWork::start(
                8, [mine](int i) { ++mine[i]; },
                [mine, &doneCalls, &early] {
                    // Adds one for each job that has not run exactly once by now, whether missing
                    // or repeated.
                    for (int i = 0; i < 8; ++i)
                        early += mine[i].load() != 1;
                    ++doneCalls;
                });
        }
        // `doneCalls` rises after `early` is updated, so at 200 every batch's check is in.
        QTRY_COMPARE(doneCalls.load(), kBatches);
        QCOMPARE(early.load(), 0);
    }

    void helpersTakeJobsWhereThereAreCores()
    {
        if (QThread::idealThreadCount() < 2)
            QSKIP("one core: the caller runs every job");
        std::mutex mutex;
        std::set<std::thread::id> workers;
        for (int round = 0; round < 200 && workers.size() < 2; ++round) {
            ParallelWork::run(16, [&](int) {
                // Sixteen jobs on one thread would take at least 3.2 ms, which leaves helpers time
                // to join in.
                QThread::usleep(200);
                const std::lock_guard lock(mutex);
                workers.insert(std::this_thread::get_id());
            });
        }
        QVERIFY(workers.size() >= 2);
    }
};

QTEST_GUILESS_MAIN(TestParallelWork)
#include "tst_parallel_work.moc"
