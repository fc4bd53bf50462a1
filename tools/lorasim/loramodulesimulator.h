#pragma once

#include "linedelivery.h"
#include "lora/loraradioconfig.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

// A LoRa radio module on a pseudo-terminal. It answers GETRF with its settings, applies
// SETRF, answers TX[frame] with READY after the frame's time on air and reports received
// frames as RX[frame]RSSI=n. Simulators that share a channel directory hear each other's
// transmissions, across processes. All members are safe to call from any thread; the module
// itself runs on a thread of its own.
class LoRaModuleSimulator
{
public:
    struct Options
    {
        // Directory of the shared channel (one unix datagram socket per module); empty: alone.
        QString channelDir;
        // Symbolic link kept pointing at the current pseudo-terminal; empty: none.
        QString linkPath;
        // Own address, for answering frames addressed to it.
        QByteArray address = QByteArray("\x00\x31", 2);
        // Reply to every frame addressed to `address` with "ack:" + payload, back to its sender.
        bool answer = false;
        // Signal strength reported for frames heard on the channel.
        int rssi = -60;
        // Settings before the first SETRF.
        LoRaRadioConfig settings = defaultSettings();
        // How the module's bytes reach the host: paced at 9600 baud or at once, in the pieces
        // of the chosen adapter profile; `seed` drives the random profile.
        LineDelivery::Profile delivery = LineDelivery::Profile::Whole;
        bool pacing = false;
        uint32_t seed = 1;
        // A board that resets whenever its port is opened: it sends `bootLine` and ignores
        // what it is sent for `bootMs`. 0: no reset.
        int bootMs = 0;
        QByteArray bootLine = QByteArrayLiteral("LoRa module booting\r\n");
        // The line SETRF is answered with; empty: no answer.
        QByteArray setrfAnswer;
    };

    enum class FailMode { Off, Error, Silent };
    // Where a report goes relative to the next transmission's reply: just before it, or
    // between its first two bytes and the rest.
    enum class ReportTiming { BeforeReply, InsideReply };

    LoRaModuleSimulator();
    explicit LoRaModuleSimulator(const Options& options);
    ~LoRaModuleSimulator();
    LoRaModuleSimulator(const LoRaModuleSimulator&) = delete;
    LoRaModuleSimulator& operator=(const LoRaModuleSimulator&) = delete;

    // Opens the pseudo-terminal and starts the module; false (with `errorString`) on failure.
    bool start();
    QString errorString() const;

    // The pseudo-terminal's device path, empty while vanished.
    QString devicePath() const;
    // What a host should open: the link when there is one, else the device path.
    QString portPath() const;

    // Reports a received frame to the host; without a strength no RSSI item is sent.
    void injectReception(const QByteArray& frame, int rssi);
    void injectReception(const QByteArray& frame);
    // Writes bytes to the host as they are.
    void injectRaw(const QByteArray& bytes);
    // How the next `count` transmissions are answered (count < 0: until changed); an error
    // text comes `errorDelayMs` after the frame's time on air.
    void setFailMode(FailMode mode, int count = -1, const QByteArray& errorText = QByteArrayLiteral("ERROR\r\n"),
                     int errorDelayMs = 0);
    // Extra time before a transmission is answered, on top of its time on air.
    void setReplyDelay(int ms);
    // Changes the adapter profile and pacing for what is written from now on.
    void setDelivery(LineDelivery::Profile profile, bool pacing);
    // The line SETRF is answered with from now on; empty: none.
    void setSetrfAnswer(const QByteArray& line);
    // The next READY comes as "RE" and, `gapMs` later, "ADY" and its line end.
    void splitNextReady(int gapMs);
    // The next transmission's reply comes with this reception report.
    void reportWithNextReply(const QByteArray& frame, int rssi, ReportTiming timing);
    // Transmits a frame on the channel as if the host had sent it.
    void transmit(const QByteArray& frame);
    // Closes the pseudo-terminal (the host sees the device go) and removes the link.
    void vanish();
    // Opens a new pseudo-terminal and points the link at it.
    bool comeBack();

    LoRaRadioConfig settings() const;
    QList<QByteArray> setrfCommands() const;
    // When each of setrfCommands() had come in (its last byte read), in nanoseconds of the
    // steady clock, CLOCK_MONOTONIC, which other processes read too.
    QList<qint64> setrfTimes() const;
    // Frames of TX commands, in order, whatever the answer was.
    QList<QByteArray> transmitRequests() const;
    // Frames answered with READY (and sent on the channel).
    QList<QByteArray> transmitted() const;
    int probeCount() const;
    // How many times the host opened the pseudo-terminal.
    int openCount() const;

    // Called on the module's thread with one line per event (for a person watching).
    void setEventHandler(std::function<void(const QString&)> handler);

    // Fast valid settings: 868 MHz, power 14, 500 kHz, SF 7, CR 4/5, preamble 8.
    static LoRaRadioConfig defaultSettings();
    // The GETRF report of the given settings.
    static QByteArray reportOf(const LoRaRadioConfig& settings);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
