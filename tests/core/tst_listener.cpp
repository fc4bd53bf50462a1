/*
 * Runs a WirelessListener on the test thread and checks how frames emitted by its host device
 * manager are signalled on, buffered, taken out and collected. Tests mostly send frames through
 * deliver(), which spins the event loop until the listener has signalled them, and then read the
 * buffer with take() or collect(). Both remove what they return, so a closing take with the all
 * predicate shows what was left behind. Tests that feed collect() while it waits run it on a pool
 * thread, because the frames it waits for are handled by the event loop of the test thread.
 */
#include "server/wirelesslistener.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QtConcurrent>
#include <QtTest>

#include <limits>

using WirelessData = AbstractHostDevice::WirelessData;

namespace {

WirelessData frame(const QByteArray& bytes, Radio::RadioType type = Radio::LoRa)
{
    return WirelessData(type, bytes, -40);
}

QByteArrayList bytesOf(const WirelessListener::Records& records)
{
    QByteArrayList list;
    for (const auto& record : records)
        list.append(record.data);
    return list;
}

bool startsWithM(const WirelessData& record)
{
    return record.data.startsWith('M');
}

// Threads of this process that run a plain QThread (Qt names them after their class).
int plainQThreads()
{
    int count = 0;
    // Without a /proc directory the list is empty and the count is 0, so the thread test depends
    // on Linux.
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        // The kernel ends the name with a line feed, hence trimmed(). A thread that exits between
        // listing and opening fails to open and is left out of the count.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "QThread")
            ++count;
    }
    return count;
}

} // namespace

class TestListener : public QObject
{
    Q_OBJECT

    // Delivers frames the way a device does (through the manager) and waits until the
    // listener has handled them on this thread.
    static void deliver(WirelessListener& listener, const QList<WirelessData>& frames)
    {
        // Has to be connected before the first emit. It is new for each call, so frames of an
        // earlier deliver() do not count towards this one.
        QSignalSpy spy(&listener, &WirelessListener::wirelessDataReceived);
        for (const WirelessData& data : frames)
            emit listener.hostDevice().packetReceived(data, HostDevice::DeviceType::Lora, 0);
        // Retrying runs the event loop, which is what lets the queued frames reach the listener.
        // On failure the macro returns from deliver() and not from the calling test, which then
        // goes on and fails in its own comparisons too.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), frames.size(), 10000);
    }

    // Accepts any record; together with a count of 0 it drains the buffer.
    static const WirelessListener::Predicate all;

private slots:
    void framesPassThroughInOrderWithTheirFields()
    {
        WirelessListener listener;
        QSignalSpy spy(&listener, &WirelessListener::wirelessDataReceived);
        emit listener.hostDevice().packetReceived(WirelessData(Radio::MRF, "one", -71), HostDevice::DeviceType::Mrf, 0);
        emit listener.hostDevice().packetReceived(WirelessData(Radio::LoRa, "two", 3), HostDevice::DeviceType::Lora, 1);
        QVERIFY(spy.isEmpty()); // queued: handled by the event loop, not inside the emit
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 10000);
        const auto first = spy.at(0).at(0).value<WirelessData>();
        const auto second = spy.at(1).at(0).value<WirelessData>();
        QCOMPARE(first.type, Radio::MRF);
        QCOMPARE(first.data, QByteArray("one"));
        QCOMPARE(first.rssi, -71);
        QCOMPARE(second.type, Radio::LoRa);
        QCOMPARE(second.data, QByteArray("two"));
        QCOMPARE(second.rssi, 3);
    }

    void bufferKeepsTheLast128()
    {
        WirelessListener listener;
        QList<WirelessData> frames;
        // Two more than fit: of the frames "0" to "129" the oldest two drop out, so the buffer
        // starts at "2".
        for (int i = 0; i < 130; ++i)
            frames.append(frame(QByteArray::number(i)));
        deliver(listener, frames);
        const QByteArrayList kept = bytesOf(listener.take(all, 0));
        QCOMPARE(kept.size(), 128);
        QCOMPARE(kept.first(), QByteArray("2"));
        QCOMPARE(kept.last(), QByteArray("129"));
        // The first take() removed the records, so nothing is left for a second one.
        QVERIFY(listener.take(all, 0).empty());
    }

    void emptyFrameIsPassedOnButNotBuffered()
    {
        WirelessListener listener;
        // deliver() waits for two signals, which proves that the empty frame was signalled as
        // well.
        deliver(listener, {frame(QByteArray()), frame("x")});
        QCOMPARE(bytesOf(listener.take(all, 0)), QByteArrayList{"x"});
    }

    void take_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArrayList>("taken");
        QTest::addColumn<QByteArrayList>("left");
        // All rows start from the buffer A, MB, C, MD, E. With a count of 1, MB is taken and MD
        // keeps its place between C and E.
        QTest::newRow("zero takes every match") << 0 << QByteArrayList{"MB", "MD"} << QByteArrayList{"A", "C", "E"};
        QTest::newRow("negative takes every match") << -3 << QByteArrayList{"MB", "MD"} << QByteArrayList{"A", "C", "E"};
        QTest::newRow("one takes the oldest match") << 1 << QByteArrayList{"MB"} << QByteArrayList{"A", "C", "MD", "E"};
        QTest::newRow("more than there are") << 7 << QByteArrayList{"MB", "MD"} << QByteArrayList{"A", "C", "E"};
    }

    void take()
    {
        QFETCH(int, count);
        QFETCH(QByteArrayList, taken);
        QFETCH(QByteArrayList, left);
        WirelessListener listener;
        deliver(listener, {frame("A"), frame("MB"), frame("C"), frame("MD"), frame("E")});
        int calls = 0;
        const auto matches = [&calls](const WirelessData& record) {
            ++calls;
            return startsWithM(record);
        };
        QCOMPARE(bytesOf(listener.take(matches, count)), taken);
        QCOMPARE(calls, 5); // every record is looked at once, also past the limit
        QCOMPARE(bytesOf(listener.take(all, 0)), left);
    }

    void collectReturnsAtOnceWhenSatisfied_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArrayList>("gathered");
        QTest::newRow("enough buffered") << 3 << QByteArrayList{"M1", "M2", "M3"};
        // Zero asks for what is there now, in contrast to a negative count, which makes collect()
        // wait out its timeout.
        QTest::newRow("count zero") << 0 << QByteArrayList{"M1", "M2", "M3"};
    }

    void collectReturnsAtOnceWhenSatisfied()
    {
        QFETCH(int, count);
        QFETCH(QByteArrayList, gathered);
        WirelessListener listener;
        deliver(listener, {frame("M1"), frame("x"), frame("M2"), frame("M3")});
        QElapsedTimer timer;
        timer.start();
        // Runs on the test thread, where no further frame can be handled meanwhile, so the result
        // must come from the buffer. Waiting out the 60 s would break the 30 s bound below.
        QCOMPARE(bytesOf(listener.collect(60000, startsWithM, count)), gathered);
        QVERIFY(timer.elapsed() < 30000);
        QCOMPARE(bytesOf(listener.take(all, 0)), QByteArrayList{"x"});
    }

    void collectWithAHugeCountGathersWhatComes()
    {
        WirelessListener listener;
        deliver(listener, {frame("M1"), frame("x")});
        // This count cannot be reached, so the call ends at its 100 ms timeout and still returns
        // the one match it has.
        QCOMPARE(bytesOf(listener.collect(100, startsWithM, std::numeric_limits<int>::max())), QByteArrayList{"M1"});
    }

    void collectGivesUpAfterItsTimeout()
    {
        WirelessListener listener;
        deliver(listener, {frame("x")});
        QElapsedTimer timer;
        timer.start();
        QVERIFY(listener.collect(100, startsWithM, 5).empty());
        QVERIFY(timer.elapsed() >= 100);
        QVERIFY(timer.elapsed() < 30000);
    }

    void collectGathersFramesArrivingWhileItWaits()
    {
        WirelessListener listener;
        deliver(listener, {frame("M1")});
        // collect() blocks its thread, so this one stays free to run the event loop. The buffered
        // M1 counts towards the three, leaving two matches to arrive.
        QFuture<WirelessListener::Records> result =
            QtConcurrent::run([&listener] { return listener.collect(60000, startsWithM, 3); });
        deliver(listener, {frame("a"), frame("M2")});
        // M3 completes the count. M4 may already be buffered when the waiting thread wakes, and
        // must stay there all the same.
        deliver(listener, {frame(QByteArray()), frame("M3"), frame("M4")});
        QTRY_VERIFY_WITH_TIMEOUT(result.isFinished(), 30000);
        QCOMPARE(bytesOf(result.result()), (QByteArrayList{"M1", "M2", "M3"}));
        QCOMPARE(bytesOf(listener.take(all, 0)), (QByteArrayList{"a", "M4"}));
    }

    void collectWithNegativeCountRunsToItsTimeout()
    {
        WirelessListener listener;
        // No number of matches satisfies -1, so both M1 and M2 are gathered if they are delivered
        // within the 1500 ms.
        QFuture<WirelessListener::Records> result =
            QtConcurrent::run([&listener] { return listener.collect(1500, startsWithM, -1); });
        deliver(listener, {frame("M1"), frame("b"), frame("M2")});
        QTRY_VERIFY_WITH_TIMEOUT(result.isFinished(), 30000);
        QCOMPARE(bytesOf(result.result()), (QByteArrayList{"M1", "M2"}));
    }

    void threadStartsAndStopsWithTheListener()
    {
        // Counted relative to a baseline, as the process may already have such threads.
        const int before = plainQThreads();
        {
            WirelessListener listener;
            listener.startThread();
            QTRY_COMPARE_WITH_TIMEOUT(plainQThreads(), before + 1, 30000);
            listener.startThread(); // already running: no second thread
            listener.stopThread();
            // Compared at once, without retrying: the thread is expected to be there still right
            // after stopThread().
            QCOMPARE(plainQThreads(), before + 1);
        }
        // Destruction ends the running thread.
        QTRY_COMPARE_WITH_TIMEOUT(plainQThreads(), before, 30000);
    }
};

const WirelessListener::Predicate TestListener::all = [](const WirelessData&) { return true; };

QTEST_GUILESS_MAIN(TestListener)
#include "tst_listener.moc"
