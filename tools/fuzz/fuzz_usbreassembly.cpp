// USBHostDevice::readRXData: reassembly of the dongle's 64-byte reports into messages.
// The input is the stream of reports the dongle sends; a short tail is a report that came
// back incomplete. hid_read_timeout is defined here, so the real hidapi is never reached.
#include "fuzzsupport.h"

#include "mrf/usbhostdevice.h"
#include "mrf/wirelesspacket.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t ReportSize = 64;

struct ReportStream
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    int reads = 0;
};

ReportStream stream;
int handleTag;
hid_device* const fakeHandle = reinterpret_cast<hid_device*>(&handleTag);

// The reassembly as a message-level rule: a report with a length byte n opens a message of
// n bytes that takes ceil(n / 63) reports; a new length byte on the way starts over; a
// continuation report with no message open is taken and ignored. Returns whether a message
// was completed, and how many reports that took.
bool expectedMessage(size_t first, QByteArray& message, size_t& reportsUsed)
{
    auto report = [](size_t index) { return stream.data + index * ReportSize; };
    const size_t fullReports = stream.size / ReportSize;
    size_t start = first;
    if (start >= fullReports)
        return false;
    if (report(start)[0] == 0) {
        reportsUsed = 1;
        return true;
    }
    for (;;) {
        const size_t length = report(start)[0];
        const size_t needed = (length + 62) / 63;
        QByteArray body(reinterpret_cast<const char*>(report(start) + 1), 63);
        size_t next = start + 1;
        bool restarted = false;
        for (; next < start + needed; ++next) {
            if (next >= fullReports)
                return false;
            if (report(next)[0] != 0) {
                restarted = true;
                break;
            }
            body.append(reinterpret_cast<const char*>(report(next) + 1), 63);
        }
        if (restarted) {
            start = next;
            continue;
        }
        message = body.left(int(length));
        reportsUsed = next - first;
        return true;
    }
}

} // namespace

extern "C" int hid_read_timeout(hid_device* device, unsigned char* buffer, size_t length, int)
{
    FUZZ_CHECK(device == fakeHandle);
    FUZZ_CHECK(length >= ReportSize);
    ++stream.reads;
    const size_t count = std::min(ReportSize, stream.size - stream.position);
    std::memcpy(buffer, stream.data + stream.position, count);
    stream.position += count;
    return int(count); // 0 once the stream is used up: a read that timed out
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    stream = ReportStream{data, size, 0, 0};
    for (;;) {
        const size_t firstReport = stream.position / ReportSize;
        QByteArray expected;
        size_t reportsUsed = 0;
        const bool expectComplete = expectedMessage(firstReport, expected, reportsUsed);

        QByteArray message("untouched");
        bool readError = true;
        const bool complete = USBHostDevice::readRXData(fakeHandle, message, 30, &readError);
        FUZZ_CHECK(!readError);
        FUZZ_CHECK(complete == expectComplete);
        if (!complete) {
            FUZZ_CHECK(stream.position == stream.size);
            break;
        }
        FUZZ_CHECK(stream.position == (firstReport + reportsUsed) * ReportSize);
        if (expected.isEmpty())
            FUZZ_CHECK(message == "untouched");
        else
            FUZZ_CHECK(message == expected);

        // What the work thread does with each message.
        (void)WirelessPacket::fromRXBytes(message).toVariant();
    }
    return 0;
}
