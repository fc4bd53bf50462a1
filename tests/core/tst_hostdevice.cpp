/*
 * Checks how HostDevice keeps its lists of radio devices and passes frames and notifications
 * between them and its user. Each test builds its own manager, gives it configuration lists, and
 * reads the result from the manager's signals and getters, from a fake remote gateway or from a
 * simulated LoRa module. The built-in debug device serves as a witness, since it also gets frames
 * meant for other devices. Which serial ports are looked at depends on TOVIRA_LORA_PORTS, which
 * the whole process shares, so a simulated module has to be listed there before the manager is
 * given a LoRa entry.
 */
#include "fakegateway.h"
#include "logcapture.h"
#include "loramodulesimulator.h"
#include "transmitoutcomes.h"
#include "devices/debughostdevice.h"
#include "hostdevice/hostdevice.h"
#include "lora/lorawirelesspacket.h"
#include "mrf/wirelesspacket.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using WirelessData = AbstractHostDevice::WirelessData;
using DeviceType = HostDevice::DeviceType;

namespace {

// The cast is unchecked and relies on the manager returning its debug device for this type, which
// it does even before that device is initialized.
DebugHostDevice* debugDevice(HostDevice& manager)
{
    return static_cast<DebugHostDevice*>(manager.deviceByType(DeviceType::Debug, 0));
}

// Tests that care only about list lengths and flags leave config at its default.
HostDevice::LoraHostConfig loraEntry(bool transmit, const HostDeviceConfig& config = HostDeviceConfig())
{
    HostDevice::LoraHostConfig entry;
    entry.transmit = transmit;
    entry.config = config;
    return entry;
}

HostDevice::MRFHostConfig mrfEntry(bool transmit)
{
    HostDevice::MRFHostConfig entry;
    entry.transmit = transmit;
    return entry;
}

// The outcomes a spy saw, as transmitoutcomes.h writes them.
QStringList outcomesOf(const QSignalSpy& spy)
{
    // The argument order is that of transmitFinished: radio type, ticket, result. An entry reads
    // like "LoRa 5 RadioClosed".
    QStringList outcomes;
    for (const QList<QVariant>& args : spy)
        outcomes.append(outcome(args.at(0).value<Radio::RadioType>(), args.at(1).value<quint64>(),
                                args.at(2).value<TransmitResult>()));
    return outcomes;
}

// A LoRa module the manager's device finds (and no other port), while it exists.
struct ListedModule
{
    // QVERIFY only returns from the function it stands in, which would leave a half-made object in
    // use, so a simulator that does not start ends the whole run.
    ListedModule()
    {
        if (!module.start())
            qFatal("simulator: %s", qPrintable(module.errorString()));
        qputenv("TOVIRA_LORA_PORTS", module.portPath().toLocal8Bit());
    }
    // Runs before the module member is destroyed, so the port is withdrawn while the simulator
    // still exists. The missing path also keeps later tests from finding a module.
    ~ListedModule() { qputenv("TOVIRA_LORA_PORTS", "/nonexistent/tovira-lora"); }

    // Uses the simulator's own default radio settings, so the device is configured with what the
    // module expects.
    HostDeviceConfig config() const
    {
        HostDeviceConfig config;
        config.lora = LoRaModuleSimulator::defaultSettings();
        return config;
    }

    LoRaModuleSimulator module;
};

// In milliseconds, for the waits on the simulated module. QTRY_ macros run the event loop and
// return as soon as the condition holds.
constexpr int kLong = 20000;

} // namespace

// Since no manager outlives its test, no list, flag or open device carries over; the log capture
// is renewed for each test as well.
class TestHostDevice : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;

private slots:
    void initTestCase()
    {
        // No serial port of this machine is ever probed.
        qputenv("TOVIRA_LORA_PORTS", "/nonexistent/tovira-lora");
        // Signal spies store arguments as QVariant and queued connections copy them, and both need
        // the types to be registered, so this precedes every test.
        AbstractHostDevice::registerMetaTypes();
        qRegisterMetaType<HostDevice::DeviceType>("HostDevice::DeviceType");
    }

    // A new capture for each test and each data row, so the exact message counts below start from
    // zero.
    void init() { log = std::make_unique<LogCapture>(); }
    void cleanup() { log.reset(); }

    // Even with nothing configured, the status holds one closed MRF entry, which is why the later
    // tests expect one more entry than they configured.
    void freshManager()
    {
        HostDevice manager;
        QVERIFY(manager.deviceByType(DeviceType::Mrf, 0) == nullptr); // no MRF device open to choose
        const auto status = manager.getStatus();
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first().type, DeviceType::Mrf);
        QCOMPARE(status.first().index, 0);
        QCOMPARE(status.first().open, false);
        QCOMPARE(manager.deviceName(), QString("None"));
        QVERIFY(manager.transmitters().isEmpty());
        QVERIFY(!manager.isOpen());
        QVERIFY(manager.getMRFConfigs().isEmpty());
        QVERIFY(manager.getLoraConfigs().isEmpty());
        // The index does not matter for the debug device: there is one, and 3 finds it too.
        QVERIFY(manager.deviceByType(DeviceType::Debug, 3) != nullptr);
        QVERIFY(manager.deviceByType(DeviceType::Mrf, 7) == nullptr);
        QVERIFY(manager.deviceByType(DeviceType::None, 0) == nullptr);
        // A value outside the enumeration must give null like None does, not some default device.
        QVERIFY(manager.deviceByType(DeviceType(42), 0) == nullptr);
    }

    void debugDeviceAttachAndDetach()
    {
        HostDevice manager;
        QSignalSpy stateChanged(&manager, &HostDevice::deviceStateChanged);
        // The signals are counted right after the calls, with no event loop in between: the
        // manager has handled the debug device's notification by the time initialize() or
        // deinitialize() returns.
        debugDevice(manager)->initialize();
        QCOMPARE(stateChanged.count(), 1);
        QVERIFY(manager.isOpen());
        QVERIFY(manager.isOpen(DeviceType::Debug, 0));
        QCOMPARE(manager.deviceName(), QString("Debug device"));
        QCOMPARE(manager.getStatus().size(), 1); // the debug device is never listed
        QVERIFY(manager.deviceByType(DeviceType::Mrf, 0) == nullptr); // not an MRF device

        debugDevice(manager)->deinitialize();
        QCOMPARE(stateChanged.count(), 2);
        QVERIFY(!manager.isOpen());
        QVERIFY(!manager.isOpen(DeviceType::Debug, 0));
        QCOMPARE(manager.deviceName(), QString("None"));
    }

    void routingToTheDebugDevice_data()
    {
        QTest::addColumn<int>("radio");
        QTest::addColumn<int>("target");   // -1: route by radio type and transmit flags
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("debugSends");
        QTest::newRow("MRF without an MRF device") << int(Radio::MRF) << -1 << 0 << 1;
        QTest::newRow("LoRa without LoRa devices") << int(Radio::LoRa) << -1 << 0 << 1;
        QTest::newRow("radio type None") << int(Radio::None) << -1 << 0 << 0; // the debug device refuses it
        // Two sends for one frame: one is the copy the debug device gets of any frame here but
        // type None, the other is the addressed send. The next rows show the copy alone, as their
        // target does not exist.
        QTest::newRow("to the debug device itself") << int(Radio::LoRa) << int(DeviceType::Debug) << 0 << 2;
        QTest::newRow("to a LoRa index out of range") << int(Radio::LoRa) << int(DeviceType::Lora) << 5 << 1;
        QTest::newRow("to an absent MRF device") << int(Radio::MRF) << int(DeviceType::Mrf) << 0 << 1;
    }

    void routingToTheDebugDevice()
    {
        QFETCH(int, radio);
        QFETCH(int, target);
        QFETCH(int, index);
        QFETCH(int, debugSends);
        HostDevice manager;
        // With transmit set they are candidates for the LoRa rows, so a count above the expected
        // one would show that a closed device had sent.
        manager.setLoraConfigs({loraEntry(true), loraEntry(true)}); // closed: they take nothing
        debugDevice(manager)->initialize();
        QSignalSpy sent(&manager, &HostDevice::packetSent);
        const WirelessData data(Radio::RadioType(radio), QByteArray::fromHex("0102030405060708"), 0);
        if (target < 0)
            manager.sendCommand(data);
        else
            manager.sendCommand(data, DeviceType(target), uint64_t(index));
        QCOMPARE(sent.count(), debugSends);
        // The tag names the device that sent the frame, not the one addressed: the row for LoRa
        // index 5 still reports Debug, 0.
        for (const auto& args : sent) {
            QCOMPARE(args.at(0).value<WirelessData>().data, data.data);
            QCOMPARE(args.at(1).value<DeviceType>(), DeviceType::Debug);
            QCOMPARE(args.at(2).toInt(), 0);
        }
    }

    // The debug device exists from the start but sends nothing until it is initialized.
    void closedDebugDeviceSendsNothing()
    {
        HostDevice manager;
        QSignalSpy sent(&manager, &HostDevice::packetSent);
        manager.sendCommand(WirelessData(Radio::LoRa, "abcdef", 0));
        QVERIFY(sent.isEmpty());
    }

    void networkedMrfDevicesFollowTheirTransmitFlags()
    {
        FakeGateway remote;
        QVERIFY(remote.listen() != 0);
        HostDevice manager;
        QList<HostDevice::NetworkHostConfig> mrfList;
        for (int i = 0; i < 3; ++i) {
            HostDevice::NetworkHostConfig entry;
            entry.url = remote.url(QString("mrf%1").arg(i));
            // Devices 0 and 2 transmit and the middle one does not, so a result that mixes up
            // positions cannot pass.
            entry.transmit = i != 1;
            mrfList.append(entry);
        }
        HostDevice::NetworkHostConfig loraNet;
        loraNet.url = remote.url("lora0");
        loraNet.transmit = true;

        QSignalSpy devicesChanged(&manager, &HostDevice::configuredDevicesChanged);
        // Going from no entries to three, and from none to one, changes both lengths, so each call
        // signals once.
        manager.setMRFNetworkConfigs(mrfList);
        manager.setLoraNetworkConfigs({loraNet});
        QCOMPARE(devicesChanged.count(), 2);
        // Kept to show that the next call with the same length reuses the device object.
        const AbstractHostDevice* first = manager.deviceByType(DeviceType::NetworkMrf, 0);
        // The same lengths again reconfigure in place, which also points the devices at their url.
        manager.setMRFNetworkConfigs(mrfList);
        manager.setLoraNetworkConfigs({loraNet});
        QCOMPARE(devicesChanged.count(), 2);
        QCOMPARE(manager.deviceByType(DeviceType::NetworkMrf, 0), first);
        QCOMPARE(manager.getNetworkMRFConfigs().size(), 3);
        QCOMPARE(manager.getNetworkLoraConfigs().size(), 1);

        // The devices connect in the background, and a closed one would take no frames, so all of
        // them have to be open before the sends are counted.
        for (int i = 0; i < 3; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(manager.isOpen(DeviceType::NetworkMrf, uint64_t(i)), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(manager.isOpen(DeviceType::NetworkLora, 0), 20000);

        using Entry = QPair<DeviceType, uint64_t>;
        // The indices are positions in the configured list and are not renumbered: 0 and 2. The
        // networked LoRa entry is missing although its transmit flag is set.
        QCOMPARE(manager.transmitters(), (QList<Entry>{{DeviceType::NetworkMrf, 0}, {DeviceType::NetworkMrf, 2}}));
        const auto status = manager.getStatus();
        // Three networked MRF entries, one networked LoRa entry, and the MRF entry that is there
        // even when nothing is configured; the order is fixed as well.
        QCOMPARE(status.size(), 5);
        const QList<DeviceType> kinds{DeviceType::NetworkMrf, DeviceType::NetworkMrf, DeviceType::NetworkMrf,
                                      DeviceType::NetworkLora, DeviceType::Mrf};
        const QList<bool> open{true, true, true, true, false};
        for (int i = 0; i < status.size(); ++i) {
            QCOMPARE(status[i].type, kinds[i]);
            QCOMPARE(status[i].open, open[i]);
        }
        QCOMPARE(status[2].index, 2);
        QStringList names;
        for (int i = 0; i < 3; ++i)
            names.append(manager.deviceByType(DeviceType::NetworkMrf, uint64_t(i))->deviceName());
        QCOMPARE(manager.deviceName(), names.join("; ")); // networked LoRa devices are not named

        // Frames of every radio type go to the transmitting networked MRF devices only.
        QSignalSpy sent(&manager, &HostDevice::packetSent);
        // Grows by one for each radio type, so mrf0 and mrf2 end at 3 while mrf1 and lora0 stay at
        // 0.
        int expected = 0;
        for (Radio::RadioType radio : {Radio::MRF, Radio::LoRa, Radio::None}) {
            manager.sendCommand(WirelessData(radio, "\x01\x02\x03", 0));
            ++expected;
            QCOMPARE(remote.commandsOn("mrf0"), expected);
            QCOMPARE(remote.commandsOn("mrf1"), 0);
            QCOMPARE(remote.commandsOn("mrf2"), expected);
            QCOMPARE(remote.commandsOn("lora0"), 0);
        }
        // Addressed sends ignore the flags.
        manager.sendCommand(WirelessData(Radio::MRF, "\x01\x02", 0), DeviceType::NetworkMrf, 1);
        // mrf1 has its flag off and stood at 0 throughout the loop, so this one command is the
        // addressed frame.
        QCOMPARE(remote.commandsOn("mrf1"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), 10000);
        // The debug device was not initialized in this test, so none of the reports may carry its
        // type.
        for (const auto& args : sent)
            QCOMPARE(args.at(1).value<DeviceType>(), DeviceType::NetworkMrf);

        // A different length rebuilds the list.
        mrfList.removeLast();
        // Two entries replace three. The old devices are destroyed with the old list, so first
        // must not be used from here on.
        manager.setMRFNetworkConfigs(mrfList);
        QCOMPARE(devicesChanged.count(), 3);
        QVERIFY(manager.deviceByType(DeviceType::NetworkMrf, 2) == nullptr);
    }

    // Follows one LoRa list through its changes. The signal count tells the cases apart: it rises
    // when the length changes and stays when entries are only reconfigured.
    void loraListReplacement()
    {
        HostDevice manager;
        QSignalSpy devicesChanged(&manager, &HostDevice::configuredDevicesChanged);
        manager.setLoraConfigs({});
        QCOMPARE(devicesChanged.count(), 0); // two empty lists are equal

        manager.setLoraConfigs({loraEntry(false), loraEntry(true)});
        QCOMPARE(devicesChanged.count(), 1);
        AbstractHostDevice* second = manager.deviceByType(DeviceType::Lora, 1);
        QVERIFY(second != nullptr);
        QVERIFY(manager.deviceByType(DeviceType::Lora, 2) == nullptr);
        using Entry = QPair<DeviceType, uint64_t>;
        // Entry 0 has its flag off, so only index 1 is listed. The devices are closed, which shows
        // that being open is not required.
        QCOMPARE(manager.transmitters(), (QList<Entry>{{DeviceType::Lora, 1}}));
        const auto status = manager.getStatus();
        QCOMPARE(status.size(), 3);
        QCOMPARE(status[1].type, DeviceType::Lora);
        QCOMPARE(status[1].index, 1);
        QCOMPARE(status[2].type, DeviceType::Mrf);

        HostDeviceConfig changed;
        changed.lora.frequency = 868100000;
        manager.setLoraConfigs({loraEntry(true), loraEntry(true, changed)});
        // The length is still 2, so the devices stay and take the new settings: the pointer is the
        // same, and reading the configuration through it gives the new frequency.
        QCOMPARE(devicesChanged.count(), 1); // reconfigured in place
        QCOMPARE(manager.deviceByType(DeviceType::Lora, 1), second);
        QCOMPARE(second->getConfig().lora.frequency, uint64_t(868100000));
        QCOMPARE(manager.getLoraConfigs().first().transmit, true);

        // Both a shorter list and an empty one count as a replacement, and second is no longer
        // valid after this call.
        manager.setLoraConfigs({loraEntry(true)});
        QCOMPARE(devicesChanged.count(), 2);
        manager.setLoraConfigs({});
        QCOMPARE(devicesChanged.count(), 3);
        QVERIFY(manager.deviceByType(DeviceType::Lora, 0) == nullptr);
        QCOMPARE(manager.getStatus().size(), 1);
    }

    // However many MRF entries are configured, there is a single MRF device, and the flag of the
    // first entry decides whether it transmits.
    void mrfListUsesItsFirstEntry()
    {
        HostDevice manager;
        QSignalSpy devicesChanged(&manager, &HostDevice::configuredDevicesChanged);
        manager.setMRFConfigs({});
        QCOMPARE(devicesChanged.count(), 0);
        QVERIFY(manager.deviceByType(DeviceType::Mrf, 0) == nullptr);

        manager.setMRFConfigs({mrfEntry(true), mrfEntry(false), mrfEntry(false)});
        QCOMPARE(devicesChanged.count(), 1);
        // The getter returns the list as it was given, including the entries that are not used.
        QCOMPARE(manager.getMRFConfigs().size(), 3);
        using Entry = QPair<DeviceType, uint64_t>;
        // Listed before the device has opened anything.
        QCOMPARE(manager.transmitters(), (QList<Entry>{{DeviceType::Mrf, 0}}));
        // deviceByType() gives an MRF device only once one is open, whereas transmitters() goes by
        // the configuration.
        QVERIFY(manager.deviceByType(DeviceType::Mrf, 0) == nullptr);

        // Three entries become one without a signal, unlike in the LoRa list, where a shorter list
        // is a change. Here the count rises only between an empty list and one with entries.
        manager.setMRFConfigs({mrfEntry(false)});
        QCOMPARE(devicesChanged.count(), 1);
        QVERIFY(manager.transmitters().isEmpty());
        QVERIFY(manager.deviceByType(DeviceType::Mrf, 0) == nullptr); // its device has not opened
        QCOMPARE(manager.deviceName(), QString("None"));

        manager.setMRFConfigs({});
        QCOMPARE(devicesChanged.count(), 2);
    }

    void framesAreTaggedWithKindAndIndex()
    {
        HostDevice manager;
        manager.setLoraConfigs({loraEntry(true), loraEntry(true)});
        QSignalSpy received(&manager, &HostDevice::packetReceived);
        // Index 1 rather than 0, so that a tag left at its default would be noticed.
        AbstractHostDevice* lora1 = manager.deviceByType(DeviceType::Lora, 1);
        // The test emits the device's own signal, which lets a frame arrive without any radio
        // being open.
        emit lora1->packetReceived(WirelessData(Radio::LoRa, "lora", -90));
        emit debugDevice(manager)->packetReceived(WirelessData(Radio::MRF, "debug", 0));
        QCOMPARE(received.count(), 2); // re-emitted directly, on the emitting thread
        QCOMPARE(received[0].at(0).value<WirelessData>().data, QByteArray("lora"));
        QCOMPARE(received[0].at(0).value<WirelessData>().rssi, -90);
        QCOMPARE(received[0].at(1).value<DeviceType>(), DeviceType::Lora);
        QCOMPARE(received[0].at(2).toInt(), 1);
        QCOMPARE(received[1].at(1).value<DeviceType>(), DeviceType::Debug);
        QCOMPARE(received[1].at(2).toInt(), 0);
    }

    void notificationsFromRemovedDevicesAreNotTouched()
    {
        HostDevice manager;
        manager.setLoraConfigs({loraEntry(true)});
        QSignalSpy stateChanged(&manager, &HostDevice::deviceStateChanged);
        // Used only to emit the two signals; once the list is emptied, it points to a destroyed
        // device.
        AbstractHostDevice* gone = manager.deviceByType(DeviceType::Lora, 0);
        // Queued towards the manager, then the device is destroyed before they are handled.
        emit gone->deviceAttached(gone);
        emit gone->deviceDetached(gone);
        manager.setLoraConfigs({});
        // Waiting runs the event loop, which delivers both notifications now. The pointer they
        // carry is dangling, so the manager may compare it with its present devices but must not
        // follow it. Each notification still counts as a change of state.
        QTRY_COMPARE_WITH_TIMEOUT(stateChanged.count(), 2, 10000);
        QCOMPARE(log->count("Device attached (already removed)"), 1);
        QCOMPARE(log->count("Device detached (already removed)"), 1);
    }

    void nullAttachIsOnlyWarned()
    {
        HostDevice manager;
        QSignalSpy stateChanged(&manager, &HostDevice::deviceStateChanged);
        // The count is checked at once, as this notification is handled before the emit returns.
        emit debugDevice(manager)->deviceAttached(nullptr);
        QCOMPARE(log->count("Null device attached"), 1);
        QVERIFY(stateChanged.isEmpty());
    }

    // A ticketed frame hears one outcome, whichever devices it goes to: the first radio device of
    // its type tells it (here a closed one, at once), or the manager when there is none. The debug
    // device transmits it without a ticket. Without a ticket the same frame is told nothing.
    void oneOutcomePerTicketedFrame_data()
    {
        // With 0 devices the manager itself has to tell the outcome; with 2 it is the first
        // device, and the second must not add another one.
        QTest::addColumn<int>("loraDevices");
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("radio");
        QTest::addColumn<QString>("expected");
        QTest::newRow("queued, no MRF device") << 0 << "queue" << int(Radio::MRF) << "RadioClosed";
        QTest::newRow("sent, no LoRa device") << 0 << "send" << int(Radio::LoRa) << "RadioClosed";
        QTest::newRow("queued to two closed LoRa devices") << 2 << "queue" << int(Radio::LoRa) << "RadioClosed";
        QTest::newRow("sent to two closed LoRa devices") << 2 << "send" << int(Radio::LoRa) << "RadioClosed";
        QTest::newRow("addressed to a closed LoRa device") << 2 << "lora" << int(Radio::LoRa) << "RadioClosed";
        // The debug device does transmit this frame, yet the outcome is RadioClosed, since no
        // radio sent it.
        QTest::newRow("addressed to the debug device") << 2 << "debug" << int(Radio::LoRa) << "RadioClosed";
        // The outcome names the radio type of the frame, MRF, and not that of the device it was
        // addressed to.
        QTest::newRow("MRF frame addressed to a LoRa device") << 2 << "lora" << int(Radio::MRF) << "RadioClosed";
        // refuseCommand() only reports the outcome; the frame reaches no device, not even the
        // debug device.
        QTest::newRow("refused for want of room") << 0 << "refuse" << int(Radio::MRF) << "QueueFull";
    }

    void oneOutcomePerTicketedFrame()
    {
        QFETCH(int, loraDevices);
        QFETCH(QString, route);
        QFETCH(int, radio);
        QFETCH(QString, expected);
        HostDevice manager;
        QList<HostDevice::LoraHostConfig> entries;
        for (int i = 0; i < loraDevices; ++i)
            entries.append(loraEntry(true)); // closed: no module is listed
        manager.setLoraConfigs(entries);
        debugDevice(manager)->initialize();
        QSignalSpy finished(&manager, &HostDevice::transmitFinished);
        QSignalSpy sent(&manager, &HostDevice::packetSent);

        // Ticket 0 means no ticket. Both passes send the same frame, and the single outcome
        // expected below carries ticket 5, so the pass with 0 must have told nothing.
        for (quint64 ticket : {quint64(0), quint64(5)}) {
            const WirelessData data = ticketed(Radio::RadioType(radio), QByteArray::fromHex("0030000168"), ticket);
            // queueCommand() returns true even when no device can take the frame; the failure is
            // then told as an outcome.
            if (route == "queue")
                QVERIFY(manager.queueCommand(data));
            else if (route == "send")
                manager.sendCommand(data);
            else if (route == "refuse")
                manager.refuseCommand(data);
            else
                manager.sendCommand(data, route == "lora" ? DeviceType::Lora : DeviceType::Debug, 1);
        }
        const QString radioName = QMetaEnum::fromType<Radio::RadioType>().valueToKey(radio);
        QCOMPARE(outcomesOf(finished), QStringList{radioName + " 5 " + expected});
        // Counts the debug device's sends over both passes: one each makes 2. Addressed to the
        // debug device, a frame is sent twice per pass, as the copy and as the target, which makes
        // 4. A refused frame gives 0.
        QCOMPARE(sent.size(), route == "refuse" ? 0 : route == "debug" ? 4 : 2);
        for (const QList<QVariant>& args : sent)
            QCOMPARE(args.at(0).value<WirelessData>().ticket, quint64(0));
    }

    // The depth of the first LoRa device's queue, asked on the main thread while the module holds
    // a frame: the frames behind it, then none.
    void transmitQueueDepth()
    {
        HostDevice manager;
        // Without a device of that type the depth is 0, not an error.
        QCOMPARE(manager.transmitQueueDepth(Radio::LoRa), 0);
        QCOMPARE(manager.transmitQueueDepth(Radio::MRF), 0);
        ListedModule listed;
        manager.setLoraConfigs({loraEntry(true, listed.config())});
        QTRY_VERIFY_WITH_TIMEOUT(manager.isOpen(DeviceType::Lora, 0), kLong);

        // The module now takes 1.5 s to answer, which holds the first frame there while the others
        // are queued.
        listed.module.setReplyDelay(1500);
        QVERIFY(manager.queueCommand(WirelessData(Radio::LoRa, QByteArray::fromHex("0030000168"), 0)));
        // The first frame must have left the queue before the next ones are added, or the depth
        // below could be 4 instead of 3.
        QTRY_COMPARE_WITH_TIMEOUT(listed.module.transmitRequests().size(), 1, kLong);
        for (int i = 0; i < 3; ++i)
            QVERIFY(manager.queueCommand(WirelessData(Radio::LoRa, QByteArray::fromHex("00300001") + char('a' + i), 0)));
        // The three waiting frames only; the one the module is working on is not counted.
        QCOMPARE(manager.transmitQueueDepth(Radio::LoRa), 3);
        QCOMPARE(manager.transmitQueueDepth(Radio::MRF), 0);
        listed.module.setReplyDelay(0);
        QTRY_COMPARE_WITH_TIMEOUT(manager.transmitQueueDepth(Radio::LoRa), 0, kLong);
        // One held frame and three queued ones: the queue became empty because all were sent, not
        // because some were dropped.
        QCOMPARE(listed.module.transmitRequests().size(), 4);
    }

    void configSettledIsForwarded()
    {
        HostDevice manager;
        // Connected before the list is set, so that the outcome of the configuration cannot be
        // missed.
        OutcomeRecorder outcomes(&manager);
        ListedModule listed;
        manager.setLoraConfigs({loraEntry(true, listed.config())});
        // The whole list is compared, so the configuration may be reported as settled once only.
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.settled, QStringList{"LoRa applied"}, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(listed.module.setrfCommands().size(), 1, kLong);
    }

    // A list replacement destroys a device with ticketed frames queued: they are told Detached on
    // this thread, to a receiver that asks the manager as it hears it, which must not find the
    // manager's lock taken.
    void replacedDeviceTellsItsQueuedFrames()
    {
        LogCapture quiet;
        HostDevice manager;
        ListedModule listed;
        manager.setLoraConfigs({loraEntry(true, listed.config())});
        QTRY_VERIFY_WITH_TIMEOUT(manager.isOpen(DeviceType::Lora, 0), kLong);
        QStringList heard;
        // Filled in step with heard: one queue depth for each outcome, read while that outcome is
        // being told.
        QList<int> depths;
        // A direct connection runs the lambda inside the emit, so it calls back into the manager
        // while setLoraConfigs() is still at work. With a queued one it would run after the call
        // had returned, and a lock held during the emit would go unnoticed.
        connect(&manager, &HostDevice::transmitFinished, &manager,
                [&](Radio::RadioType radio, quint64 ticket, TransmitResult result) {
                    heard.append(outcome(radio, ticket, result));
                    depths.append(manager.transmitQueueDepth(Radio::LoRa));
                },
                Qt::DirectConnection);

        // The module takes the frame but does not answer, so the frame stays in transmission and
        // those after it stay queued.
        listed.module.setFailMode(LoRaModuleSimulator::FailMode::Silent);
        QVERIFY(manager.queueCommand(ticketed(Radio::LoRa, QByteArray::fromHex("0030000161"), 1)));
        // Ticket 1 has to be at the module before 2 and 3 are queued, because the outcomes differ
        // for a frame that was handed over and one that was not.
        QTRY_COMPARE_WITH_TIMEOUT(listed.module.transmitRequests().size(), 1, kLong);
        for (quint64 ticket : {2, 3})
            QVERIFY(manager.queueCommand(ticketed(Radio::LoRa, QByteArray::fromHex("00300001") + char('a' + ticket), ticket)));
        // The outcomes are compared without waiting, so all three must be told before this call
        // returns. Ticket 1 was already at the module and ends as NoAnswer; 2 and 3 never left the
        // queue and end as Detached, in the order they were queued.
        manager.setLoraConfigs({});
        QCOMPARE(heard, (QStringList{"LoRa 1 NoAnswer", "LoRa 2 Detached", "LoRa 3 Detached"}));
        QCOMPARE(depths, (QList<int>{0, 0, 0})); // the device had left the list
        // Still the first frame alone: removing the device must not send what was queued.
        QCOMPARE(listed.module.transmitRequests().size(), 1);
    }

    void fillMrfTemplate_data()
    {
        QTest::addColumn<int>("packetType");
        QTest::addColumn<QByteArray>("srcMac");
        // The 16-bit address goes into the packet low byte first, so 0xabcd becomes cd ab. The
        // 8-byte address in the next row is copied in the order it is configured.
        QTest::newRow("short address") << int(WirelessPacket::ShortAddress) << QByteArray::fromHex("cdab");
        QTest::newRow("long address") << int(WirelessPacket::LongAddress) << QByteArray::fromHex("0102030405060708");
        QTest::newRow("invalid keeps srcMac") << int(WirelessPacket::Invalid) << QByteArray("kept");
    }

    void fillMrfTemplate()
    {
        QFETCH(int, packetType);
        QFETCH(QByteArray, srcMac);
        HostDeviceConfig config;
        // Low byte first as well: 0x1234 is expected as 34 12 in both PAN fields, whatever the
        // packet type.
        config.mrf.pan = 0x1234;
        config.mrf.address = 0xabcd;
        config.mrf.mac = QByteArray::fromHex("0102030405060708");
        HostDevice manager;
        // The MRF settings come from the configuration of the addressed device, even though it is
        // a LoRa one. It need not be open or allowed to transmit.
        manager.setLoraConfigs({loraEntry(false, config)});

        WirelessPacket packet{WirelessPacket::PacketType(packetType)};
        // Both addresses are set beforehand, so it shows which are overwritten: the source, unless
        // the type is Invalid, and not the destination.
        packet.srcMac = "kept";
        packet.destMac = "dest";
        QVERIFY(manager.fillPacketTemplate(packet, DeviceType::Lora, 0));
        QCOMPARE(packet.destPan, QByteArray::fromHex("3412"));
        QCOMPARE(packet.srcPan, QByteArray::fromHex("3412"));
        QCOMPARE(packet.srcMac, srcMac);
        QCOMPARE(packet.destMac, QByteArray("dest"));
    }

    void fillLoraTemplateAndMissingDevices()
    {
        HostDeviceConfig config;
        config.lora.address = QByteArray::fromHex("0042");
        HostDevice manager;
        // The debug device is only configured, not initialized; filling a template needs no open
        // device.
        debugDevice(manager)->setConfig(config);

        LoRaWirelessPacket lora;
        lora.destMac = "dd";
        QVERIFY(manager.fillPacketTemplate(lora, DeviceType::Debug, 0));
        QCOMPARE(lora.srcMac, QByteArray::fromHex("0042"));
        QCOMPARE(lora.destMac, QByteArray("dd"));

        // With no LoRa device configured the call returns false, and the packet must come back as
        // it was, not partly filled.
        LoRaWirelessPacket untouchedLora;
        untouchedLora.srcMac = "ss";
        QVERIFY(!manager.fillPacketTemplate(untouchedLora, DeviceType::Lora, 0));
        QCOMPARE(untouchedLora.srcMac, QByteArray("ss"));
        WirelessPacket untouched(WirelessPacket::ShortAddress);
        // No MRF device is open, so this fails in the same way and leaves both PAN fields and the
        // source address empty.
        QVERIFY(!manager.fillPacketTemplate(untouched, DeviceType::Mrf, 0));
        QVERIFY(untouched.srcPan.isEmpty() && untouched.destPan.isEmpty() && untouched.srcMac.isEmpty());
    }
};

// Needs no display: a QCoreApplication is enough for the event loop that the waits and queued
// notifications depend on.
QTEST_GUILESS_MAIN(TestHostDevice)
#include "tst_hostdevice.moc"
