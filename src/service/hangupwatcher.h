#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

// Turns SIGHUP into a signal on the event loop's thread. Only one may exist; while it does,
// SIGHUP no longer ends the process.
class HangupWatcher : public QObject
{
    Q_OBJECT
public:
    explicit HangupWatcher(QObject* parent = nullptr);
    ~HangupWatcher() override;

signals:
    void hangup();

private:
    std::unique_ptr<QSocketNotifier> notifier;
};
