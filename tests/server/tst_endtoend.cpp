/*
 * Drives a gateway server in the test's own process over a real WebSocket, with a fake HID dongle
 * on one side and a simulated LoRa module on the other. The client's binary messages configure
 * both radios, send through them and switch their filters, while the test checks what reaches each
 * radio and what comes back. Client and server objects live in the test's thread, so the QTRY
 * macros, which process events while they wait, keep the exchange moving. The stages form one
 * scenario: each builds on the devices, filters and records the previous ones left.
 */
#include "fakedongle.h"
#include "loramodulesimulator.h"
#include "radioconfig.h"

#include "devices/networkedhostdevice.h"
#include "lora/lorawirelesspacket.h"
#include "mrf/wirelesspacket.h"
#include "server/networkedhostdeviceserver.h"

#include <QJsonDocument>
#include <QWebSocket>
#include <QtTest>

#include <memory>

using DeviceType = HostDevice::DeviceType;

namespace {

// Generous: the LoRa device pauses between discovery rounds, the dongle is probed on a loop.
constexpr int AttachTimeoutMs = 60000;
constexpr int TrafficTimeoutMs = 20000;

// The command byte goes in front of the JSON text, in one binary message.
QByteArray configWrite(const HostDeviceConfig& config)
{
    return char(NetworkedHostDevice::ConfigWrite) + QJsonDocument::fromVariant(config.toVariant()).toJson();
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

    std::unique_ptr<LoRaModuleSimulator> module;

private slots:
    void initTestCase()
    {
        fakehid_reset();
        module = std::make_unique<LoRaModuleSimulator>();
        QVERIFY2(module->start(), qPrintable(module->errorString()));
        // The gateway probes the simulator's terminal and nothing else.
        qputenv("TOVIRA_LORA_PORTS", module->portPath().toLocal8Bit());
    }

    // The server is local to the test function, so it is gone before the simulator whose terminal
    // it uses.
    void cleanupTestCase() { module.reset(); }

    void configureSendAndReceiveThroughBothRadios()
    {
        NetworkedHostDeviceServer server(nullptr, 0);
        QWebSocket client;
        QByteArrayList received;
        connect(&client, &QWebSocket::binaryMessageReceived, this,
                [&received](const QByteArray& message) { received.append(message); });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, TrafficTimeoutMs);
        // The client can see the connection open before the server has counted it, so both ends
        // are awaited.
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, TrafficTimeoutMs);

        // Configuring creates both devices; each tells the client when it has attached.
        client.sendBinaryMessage(configWrite(bothRadiosConfig(868000000)));
        HostDevice& manager = server.hostDevice();
        QTRY_VERIFY_WITH_TIMEOUT(manager.isOpen(DeviceType::Mrf, 0) && manager.isOpen(DeviceType::Lora, 0),
                                 AttachTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(received.contains(QByteArray("\x08\x01", 2)), TrafficTimeoutMs);
        QCOMPARE(module->settings().frequency, uint64_t(868000000));

        // Out through the dongle.
        WirelessPacket mrf(WirelessPacket::ShortAddress);
        // Filled first, so that the fields set below cannot be overwritten by the template.
        QVERIFY(manager.fillPacketTemplate(mrf, DeviceType::Mrf, 0));
        mrf.destMac = QByteArray::fromHex("0130");
        mrf.seqNumber = 7;
        mrf.payload = "to the dongle";
        const QByteArray tx = mrf.toTXBytes();
        // The check compares the whole list of frames, so records from configuring must go, and
        // before the send, or the new frame could go with them.
        fakehid_clear_records();
        client.sendBinaryMessage(char(NetworkedHostDevice::WirelessCommand) + tx);
        QTRY_COMPARE_WITH_TIMEOUT(fakeFrames(), QList<QByteArray>{tx}, TrafficTimeoutMs);

        // Out through the LoRa module.
        const QByteArray loraOut = QByteArray::fromHex("00300031") + "to the module";
        client.sendBinaryMessage(QByteArray::fromHex("0902") + loraOut);
        // This list is not cleared during the test: the later send is expected behind this entry.
        QTRY_COMPARE_WITH_TIMEOUT(module->transmitted(), QList<QByteArray>{loraOut}, TrafficTimeoutMs);

        // In from the LoRa module: addressed to us, so it passes the device's filter.
        received.clear();
        const QByteArray loraIn = QByteArray::fromHex("00310030") + "from the module";
        module->injectReception(loraIn, -70);
        // The two bytes in front are followed by the frame exactly as injected; the -70 is not
        // part of the message.
        QTRY_VERIFY_WITH_TIMEOUT(received.contains(QByteArray::fromHex("0202") + loraIn), TrafficTimeoutMs);

        // In from the dongle, in its receive form with LQI and RSSI bytes.
        WirelessPacket incoming(WirelessPacket::ShortAddress);
        incoming.seqNumber = 9;
        incoming.destPan = QByteArray::fromHex("3412");
        incoming.srcPan = QByteArray::fromHex("3412");
        incoming.destMac = QByteArray::fromHex("0030");
        incoming.srcMac = QByteArray::fromHex("0130");
        incoming.payload = "from the dongle";
        // The client must get these two trailing bytes too, as the expected message is built from
        // the whole of rx.
        const QByteArray rx = incoming.toRXBytes() + QByteArray::fromHex("ff80");
        QVERIFY(injectRx(rx) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(received.contains(QByteArray::fromHex("0201") + rx), TrafficTimeoutMs);

        // Promiscuous reception reaches both radios: the dongle's filter register, and the LoRa
        // device's filter, which then passes a frame for another node.
        QCOMPARE(fakehid_register(0x00), 0);
        // Differs from the accepted frame's address bytes only in the second pair: 0099 where that
        // had 0030.
        const QByteArray elsewhere = QByteArray::fromHex("00310099") + "not for us";
        client.sendBinaryMessage(QByteArray::fromHex("0701"));
        // The register change shows that the command has reached the devices. The frame is
        // injected once, so one that met the old filter would not come again.
        QTRY_COMPARE_WITH_TIMEOUT(fakehid_register(0x00), 1, AttachTimeoutMs);
        module->injectReception(elsewhere, -70);
        QTRY_VERIFY_WITH_TIMEOUT(received.contains(QByteArray::fromHex("0202") + elsewhere), TrafficTimeoutMs);

        // A second configuration reconfigures the same devices in place.
        const AbstractHostDevice* lora = manager.deviceByType(DeviceType::Lora, 0);
        // Both pointers are taken before the second configuration, so that comparing them
        // afterwards tells a reconfigured device from a replaced one.
        const AbstractHostDevice* usb = manager.deviceByType(DeviceType::Mrf, 0);
        client.sendBinaryMessage(configWrite(bothRadiosConfig(869500000)));
        QTRY_COMPARE_WITH_TIMEOUT(module->settings().frequency, uint64_t(869500000), AttachTimeoutMs);
        QCOMPARE(manager.deviceByType(DeviceType::Lora, 0), lora);
        QCOMPARE(manager.getLoraConfigs().size(), 1);
        // The new frequency alone does not show that the device is ready to send, so the test
        // waits for it to be open.
        QTRY_VERIFY_WITH_TIMEOUT(manager.isOpen(DeviceType::Lora, 0), AttachTimeoutMs);
        const QByteArray again = QByteArray::fromHex("00300031") + "again";
        client.sendBinaryMessage(QByteArray::fromHex("0902") + again);
        // The parentheses keep the comma inside the braces from splitting the macro's arguments.
        QTRY_COMPARE_WITH_TIMEOUT(module->transmitted(), (QList<QByteArray>{loraOut, again}), TrafficTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(manager.isOpen(DeviceType::Mrf, 0), AttachTimeoutMs);
        QCOMPARE(manager.deviceByType(DeviceType::Mrf, 0), usb);
        // A new sequence number makes this frame differ from the first one sent to the dongle.
        mrf.seqNumber = 8;
        const QByteArray tx2 = mrf.toTXBytes();
        fakehid_clear_records();
        // Sent as Raw where the first went as WirelessCommand; either way the dongle must get the
        // packet's bytes unchanged.
        client.sendBinaryMessage(char(NetworkedHostDevice::Raw) + tx2);
        QTRY_COMPARE_WITH_TIMEOUT(fakeFrames(), QList<QByteArray>{tx2}, TrafficTimeoutMs);
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
