#pragma once

#include <QByteArray>
#include <QVariant>

#include <cstdint>

// Decoders of the messages radio nodes exchange while in their firmware bootloader.
// realCRC is the CRC-16/MODBUS of the covered bytes with its bytes exchanged;
// reportedCRC is what the message carries, read least significant byte first.

struct MRFBootloaderPayload
{
    uint8_t channel = 0;
    uint8_t version = 0;
    uint8_t command = 0;
    uint16_t address = 0;
    QByteArray data;
    uint16_t reportedCRC = 0;
    uint16_t realCRC = 0xFFFF;

    static MRFBootloaderPayload fromBytes(const QByteArray& bytes);
    QVariant toVariant() const;
};

struct LoRaBootloaderPayload
{
    QByteArray mac;
    uint8_t version = 0;
    uint8_t command = 0;
    QByteArray data;
    uint16_t reportedCRC = 0;
    uint16_t realCRC = 0xFFFF;

    static LoRaBootloaderPayload fromBytes(const QByteArray& bytes);
    QVariant toVariant() const;
};

struct LoRaBootloaderResult
{
    QByteArray mac;
    uint8_t command = 0;
    bool ok = false;

    static LoRaBootloaderResult fromBytes(const QByteArray& bytes);
};
