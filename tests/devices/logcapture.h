/*
 * Installs a Qt message handler for the lifetime of an object and lets a test read back type,
 * category and text of what was logged. The list is static, because the handler is a plain
 * function without an object, and a mutex guards it. Constructing a LogCapture clears that list,
 * so use one at a time.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QVector>
#include <QtGlobal>

// Collects every log message while it exists (from any thread), then restores the
// previous handler.
class LogCapture
{
public:
    struct Entry
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogCapture()
    {
        QMutexLocker locker(&mutex());
        entries().clear();
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QVector<Entry> all() const
    {
        QMutexLocker locker(&mutex());
        return entries();
    }

    QVector<Entry> matching(const QString& start) const
    {
        QVector<Entry> found;
        // all() returns a copy, so the search runs without holding the mutex.
        for (const Entry& entry : all()) {
            if (entry.text.startsWith(start))
                found.append(entry);
        }
        return found;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QMutexLocker locker(&mutex());
        entries().append({type, QString::fromLatin1(context.category), text});
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QVector<Entry>& entries()
    {
        static QVector<Entry> e;
        return e;
    }

    QtMessageHandler previous = nullptr;
};
