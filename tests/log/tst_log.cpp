/*
 * Starts a separate program once per test, with a mode word as its argument, and compares its exit
 * state and whole standard output with fixed text. The separate process is needed because a fatal
 * message ends the program that logs it.
 */
#include <QProcess>
#include <QtTest>

class TestLog : public QObject
{
    Q_OBJECT

    static QProcess* runChild(const QString& mode)
    {
        auto* child = new QProcess;
        child->start(LOG_CHILD, {mode});
        // Blocks for up to 60 s. The caller owns the returned process.
        child->waitForFinished(60000);
        return child;
    }

private slots:
    void linesCarryTheirPrefix()
    {
        QScopedPointer<QProcess> child(runChild("levels"));
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 0);
        QCOMPARE(child->readAllStandardError(), QByteArray());
        QCOMPARE(child->readAllStandardOutput(),
                 QByteArray("[D]: Starting networked host-device server\n"
                            "[I]: info 42\n"
                            "[W]: quoted \"text\" \"bytes\"\n"
                            "[C]: critical\n"
                            "[W]: \n"
                            "[D]: out of range\n"));
    }

    void fatalAbortsAfterItsLine()
    {
        QScopedPointer<QProcess> child(runChild("fatal"));
        QCOMPARE(child->exitStatus(), QProcess::CrashExit);
        // Both lines must have left the child before the abort, which does not flush buffered
        // output.
        QCOMPARE(child->readAllStandardOutput(), QByteArray("[D]: before\n[F]: the end\n"));
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
