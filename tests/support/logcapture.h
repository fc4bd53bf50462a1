#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <cstdio>

// Collects every log message while it exists (from any thread), then restores the
// previous handler. One capture at a time.
class LogCapture
{
public:
    struct Entry
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    // EchoWarnings also prints warnings and worse to stderr, for a test's own output.
    enum Echo { Silent, EchoWarnings };

    explicit LogCapture(Echo echo = Silent) : echo(echo)
    {
        QMutexLocker locker(&mutex());
        current() = this;
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        QMutexLocker locker(&mutex());
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A copy of its own, made under the lock: a copy sharing the list's storage would be
    // read here while a device's thread appends to it.
    QVector<Entry> all() const
    {
        QMutexLocker locker(&mutex());
        QVector<Entry> copy;
        copy.reserve(entries.size());
        for (const Entry& entry : entries)
            copy.append(entry);
        return copy;
    }

    QStringList texts() const
    {
        QStringList found;
        for (const Entry& entry : all())
            found.append(entry.text);
        return found;
    }

    // Messages that start with `start`.
    QVector<Entry> matching(const QString& start) const
    {
        QVector<Entry> found;
        for (const Entry& entry : all()) {
            if (entry.text.startsWith(start))
                found.append(entry);
        }
        return found;
    }

    // Messages that contain `text`.
    int count(const QString& text) const { return texts().filter(text).size(); }
    bool contains(const QString& text) const { return count(text) > 0; }

    // Messages logged as warnings or worse.
    QStringList warnings() const
    {
        QStringList found;
        for (const Entry& entry : all()) {
            if (entry.type != QtDebugMsg && entry.type != QtInfoMsg)
                found.append(entry.text);
        }
        return found;
    }

    void clear()
    {
        QMutexLocker locker(&mutex());
        entries.clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QMutexLocker locker(&mutex());
        LogCapture* capture = current();
        if (!capture)
            return;
        capture->entries.append({type, QString::fromLatin1(context.category), text});
        if (capture->echo == EchoWarnings && type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }

    const Echo echo;
    QVector<Entry> entries; // under mutex()
    QtMessageHandler previous = nullptr;
};
