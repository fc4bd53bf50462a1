#pragma once

#include "pcapwriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

// Writes the frames of both radios to one pcapng file, one interface per radio,
// with what the radio knew about each frame in a per-packet header that packet
// analysers decode:
//  - interface 0, MRF: IEEE 802.15.4 TAP (link type 283) with FCS type, signal
//    strength (dBm) and link quality when the dongle delivered them, and the channel
//    when the radio settings are known; the frame keeps its FCS, so analysers check it;
//  - interface 1, LoRa: LoRaTap version 0 (link type 270) with frequency, bandwidth
//    and spreading factor from the radio settings (0 where they are not known). The
//    gateway passes no signal strength for LoRa frames: the RSSI fields hold 255, the
//    format's mark for a value that is not available, and the SNR 0.
class PcapngWriter
{
public:
    static constexpr quint16 LinkTypeIeee802154Tap = 283;
    static constexpr quint16 LinkTypeLoRaTap = 270;
    static constexpr quint32 MrfInterface = 0;
    static constexpr quint32 LoraInterface = 1;

    // What the capture knows of the radios' settings (from a configuration file).
    struct RadioSettings
    {
        std::optional<int> mrfChannel;
        uint32_t loraFrequency = 0; // Hz; 0 = not known
        uint32_t loraBandwidthCode = 0;
        uint32_t loraSpreadingFactor = 0;
    };

    // "-" writes to standard output. Writes the section header and both interfaces.
    bool open(const QString& path, const RadioSettings& settings, const QString& application);
    QString errorString() const { return file.errorString(); }

    // False when the receive form is malformed (nothing written) or the write failed.
    bool writeMrf(const QDateTime& when, const QByteArray& rxForm);
    bool writeLora(const QDateTime& when, const QByteArray& frame);

    // The packet data of each interface: pseudo-header and frame. Empty for an MRF
    // receive form that holds no frame.
    static QByteArray mrfPacket(const QByteArray& rxForm, const RadioSettings& settings);
    static QByteArray loraPacket(const QByteArray& frame, const RadioSettings& settings);

private:
    bool writePacket(quint32 interfaceId, const QDateTime& when, const QByteArray& data);

    CaptureFile file;
    RadioSettings settings;
};
