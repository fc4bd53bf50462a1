// USBHostDevice::readRXData: reassembly of the dongle's input reports into messages.
// The input is the stream of reports the dongle sends, each with its length: a byte h
// gives a report of h % 64 + 1 bytes, the bytes that follow (fewer when the input ends),
// as hidraw hands reports over at their real length. hid_read_timeout is defined here,
// so the real hidapi is never reached.
#include "fuzzsupport.h"

#include "mrf/usbhostdevice.h"
#include "mrf/wirelesspacket.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t ReportSize = 64;

std::vector<QByteArray> reports;
size_t nextReport = 0;
int handleTag;
hid_device* const fakeHandle = reinterpret_cast<hid_device*>(&handleTag);

void splitReports(const uint8_t* data, size_t size)
{
    reports.clear();
    for (size_t at = 0; at < size;) {
        const size_t length = std::min<size_t>(data[at] % ReportSize + 1, size - at - 1);
        ++at;
        if (length == 0)
            break;
        reports.emplace_back(reinterpret_cast<const char*>(data + at), int(length));
        at += length;
    }
}

// What the stream holds, read as whole runs rather than report by report: a report
// whose byte 0 is n opens a message of n bytes, made of the bytes after byte 0 of it
// and of the continuation reports (byte 0 = 0) right behind it, cut to n. The message
// is complete at the report that brings its n-th byte; a new opening report before that
// drops it. A continuation report with no message open is a stray.
struct Expected
{
    bool stray;
    QByteArray message;
    size_t reportsRead; // reports consumed once it has been returned
};

std::vector<Expected> expectedRun(bool& openAtEnd)
{
    std::vector<Expected> out;
    openAtEnd = false;
    for (size_t i = 0; i < reports.size();) {
        if (reports[i].at(0) == 0) {
            out.push_back({true, QByteArray(), ++i});
            continue;
        }
        const int length = uchar(reports[i].at(0));
        QByteArray body = reports[i].mid(1);
        size_t j = i + 1;
        for (; body.size() < length && j < reports.size() && reports[j].at(0) == 0; ++j)
            body += reports[j].mid(1);
        if (body.size() >= length)
            out.push_back({false, body.left(length), j});
        else
            openAtEnd = j == reports.size();
        i = j;
    }
    return out;
}

} // namespace

extern "C" int hid_read_timeout(hid_device* device, unsigned char* buffer, size_t length, int)
{
    FUZZ_CHECK(device == fakeHandle);
    FUZZ_CHECK(length >= ReportSize);
    if (nextReport >= reports.size())
        return 0; // a read that timed out
    const QByteArray& report = reports[nextReport++];
    std::memcpy(buffer, report.constData(), size_t(report.size()));
    return report.size();
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    splitReports(data, size);
    nextReport = 0;
    bool openAtEnd = false;
    const std::vector<Expected> expected = expectedRun(openAtEnd);

    // One assembly across calls, as the work thread keeps it; the time-out is long
    // enough that only the stream's end stops a call.
    USBHostDevice::RXAssembly assembly;
    for (size_t call = 0;; ++call) {
        QByteArray message("untouched");
        bool readError = true;
        const bool complete = USBHostDevice::readRXData(fakeHandle, assembly, message, 60000, &readError);
        FUZZ_CHECK(!readError);
        FUZZ_CHECK(complete == (call < expected.size()));
        if (!complete) {
            FUZZ_CHECK(nextReport == reports.size());
            FUZZ_CHECK(assembly.isOpen() == openAtEnd);
            break;
        }
        FUZZ_CHECK(nextReport == expected[call].reportsRead);
        FUZZ_CHECK(message == (expected[call].stray ? QByteArray("untouched") : expected[call].message));

        // What the work thread does with each message.
        (void)WirelessPacket::fromRXBytes(message).toVariant();
    }
    return 0;
}
