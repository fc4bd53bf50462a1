// Emulated MRF USB dongle behind hidapi's C functions.
#include "dongle.h"
#include "fakehid.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct hid_device_
{
    unsigned generation;
    bool nonblocking;
};

namespace {

using Bytes = std::vector<unsigned char>;
using Report = Bytes; // an input report at its real length, 1..64 bytes

constexpr unsigned short DongleVendor = 0x1234;
constexpr unsigned short DongleProduct = 0x0001;
// Limits where a loaded piece may end, not its length: at offset 100, 28 bytes are taken and 29
// are ignored.
constexpr size_t MaxFrame = 128;
constexpr int AnyRequest = -1;
constexpr const char* DefaultVersion = "MRF dongle VER 7";

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A received message held back until the reply to a request is due.
struct HeldMessage
{
    int request;
    std::vector<Report> reports;
};

// The state shared by the hidapi functions, the control functions and the threads that call them.
// Callers take mutex first; the methods below expect it held and do not lock, since one thread
// cannot take a std::mutex twice.
struct Dongle
{
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable stallEnded;

    bool plugged = true;
    unsigned generation = 1; // handles of an older generation are dead
    bool answersVersion = true;
    std::string versionText = DefaultVersion;
    int modeReply = -1;
    int mode = 0;
    bool failReads = false;
    int readErrors = 0;
    int failWrites = 0;
    int stallMs = 0;
    int stallCount = 0; // < 0: every write
    unsigned stallEpoch = 0; // bumped to end the stalls in progress
    size_t stalled = 0;
    std::vector<int> reportSizes; // empty: padded 64-byte reports
    bool repliesInOrder = false;

    std::deque<Report> replies; // answers to requests, read before received data
    std::deque<Report> received;
    std::vector<HeldMessage> held;
    std::vector<Bytes> reports;
    std::vector<Bytes> frames;
    std::array<unsigned char, 256> assembly{};
    size_t assembled = 0;
    // Last value written to each register, -1 for one not written yet.
    std::array<int, 256> registers{};
    long long settingsNs = -1; // the last configuration or register report, on the steady clock

    size_t inits = 0, opens = 0, closes = 0, handles = 0, reads = 0;
    FILE* log = nullptr;

    Dongle() { registers.fill(-1); }

    // A null handle, an unplugged dongle and a handle from before the last unplug or reset all
    // count as dead, so an old handle does not come back to life when the dongle is plugged in
    // again.
    bool alive(const hid_device* dev) const { return dev && plugged && dev->generation == generation; }

    void dropInput()
    {
        replies.clear();
        received.clear();
        held.clear();
        assembly.fill(0);
        assembled = 0;
    }

    void resetLocked()
    {
        plugged = true;
        ++generation;
        answersVersion = true;
        versionText = DefaultVersion;
        modeReply = -1;
        mode = 0;
        failReads = false;
        readErrors = 0;
        failWrites = 0;
        stallMs = 0;
        stallCount = 0;
        ++stallEpoch;
        reportSizes.clear();
        repliesInOrder = false;
        dropInput();
        reports.clear();
        frames.clear();
        registers.fill(-1);
        settingsNs = -1;
        // stalled is left alone: writes still waiting subtract themselves from it when they wake,
        // and a size_t would wrap below 0. The log stays open as well.
        inits = opens = closes = handles = reads = 0;
    }

    // One report as the current shape cuts it: padded to 64 bytes, or as long
    // as what it carries.
    Report cut(const unsigned char* bytes, size_t size) const
    {
        Report report(bytes, bytes + std::min<size_t>(size, FAKEHID_REPORT_SIZE));
        // With a size list set, a reply keeps its own length: the mode answer is then 6 bytes long
        // instead of 64. The listed sizes themselves are applied in split().
        if (reportSizes.empty())
            report.resize(FAKEHID_REPORT_SIZE, 0);
        return report;
    }

    // A message split as the firmware sends it: the length in byte 0 of the
    // first report, 0 in the others, each carrying what its size leaves room for.
    std::vector<Report> split(const unsigned char* message, size_t length) const
    {
        // With full reports a 100-byte message gives two: 100 and 63 bytes, then 0 and 37 bytes
        // with padding. With sizes 1,7,64 a 10-byte message gives three: just the length, then 0
        // with 6 bytes, then 0 with the last 4. The sizes start over when the list is used up.
        std::vector<Report> out;
        size_t offset = 0;
        do {
            const size_t size = reportSizes.empty() ? FAKEHID_REPORT_SIZE
                                                    : size_t(reportSizes[out.size() % reportSizes.size()]);
            // One byte of each report goes to the leading length or 0, so a size of 1 carries
            // nothing and offset stands still; fakehid_set_report_sizes insists on one larger size
            // so that the loop ends.
            const size_t carried = std::min(size - 1, length - offset);
            Bytes bytes{static_cast<unsigned char>(out.empty() ? length : 0)};
            bytes.insert(bytes.end(), message + offset, message + offset + carried);
            out.push_back(cut(bytes.data(), bytes.size()));
            offset += carried;
        } while (offset < length);
        return out;
    }

    std::deque<Report>& replyQueue() { return repliesInOrder ? received : replies; }

    // What was held back for this request goes out first, then the reply.
    void reply(int request, const void* bytes, size_t size)
    {
        // Held messages join the same queue as the reply, which keeps them ahead of it in both
        // orders. They go out even when bytes is null, so a version request that gets no answer
        // still releases them.
        std::deque<Report>& queue = replyQueue();
        for (auto it = held.begin(); it != held.end();) {
            if (it->request == request || it->request == AnyRequest) {
                queue.insert(queue.end(), it->reports.begin(), it->reports.end());
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        if (bytes)
            queue.push_back(cut(static_cast<const unsigned char*>(bytes), size));
    }

    void transmit()
    {
        // The frame reaches to the furthest byte loaded, and gaps between pieces are zeros because
        // the buffer is cleared after each frame. Sending with nothing loaded records an empty
        // frame.
        Bytes frame(assembly.begin(), assembly.begin() + long(assembled));
        frames.push_back(frame);
        assembly.fill(0);
        assembled = 0;
        if (log) {
            std::fprintf(log, "%s\n", fakehid::toHex(frame).c_str());
            std::fflush(log);
        }
    }

    // The firmware's view of one output report (byte 0 is the report number).
    void handle(const unsigned char* data, size_t size)
    {
        if (size < 2 || data[0] != 0)
            return;
        switch (data[1]) {
        case 0x0B:
            // The text goes out without a closing zero; in full reports the padding supplies one.
            reply(0x0B, answersVersion ? versionText.c_str() : nullptr, versionText.size());
            break;
        case 0x0C: {
            if (size < 3)
                break;
            // The requested mode is kept even when modeReply makes the answer differ: asked for 2
            // with modeReply at 5, the status line shows 2 and the answer ends in 5.
            mode = data[2];
            const unsigned char answer[] = {'M', 'O', 'D', 'E', 0,
                                            static_cast<unsigned char>(modeReply < 0 ? mode : modeReply)};
            reply(0x0C, answer, sizeof answer);
            break;
        }
        case 0x02: // the host configuration: recorded, and taken as it stands
            settingsNs = nowNs();
            break;
        case 0x07:
            if (size >= 4) {
                registers[data[2]] = data[3];
                settingsNs = nowNs();
            }
            break;
        case 0x05: {
            const size_t offset = data[2], length = data[3];
            if (size >= 4 + length && offset + length <= MaxFrame) {
                std::memcpy(assembly.data() + offset, data + 4, length);
                // Pieces may come in any order: 20 bytes at offset 60 and then 60 at offset 0
                // leave assembled at 80, not 60.
                assembled = std::max(assembled, offset + length);
            }
            break;
        }
        case 0x06:
            transmit();
            break;
        default: // anything else: recorded only
            break;
        }
    }

    // Holds the calling write for the stall time; false when the handle died meanwhile.
    bool stall(std::unique_lock<std::mutex>& lock, const hid_device* dev)
    {
        // The wait below releases the lock, so reads and control calls go on while a write stalls.
        // It ends at the time limit, when the handle dies or when stallEpoch moves on; only a dead
        // handle makes the write fail.
        if (stallCount == 0 || stallMs <= 0)
            return true;
        if (stallCount > 0)
            --stallCount;
        // Kept to notice a change: fakehid_stall_writes bumps stallEpoch even when it sets the
        // same time again, so writes already waiting go on at once.
        const unsigned epoch = stallEpoch;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
        ++stalled;
        stallEnded.wait_until(lock, until, [&] { return !alive(dev) || stallEpoch != epoch; });
        --stalled;
        return alive(dev);
    }
};

// Never destroyed: a preloaded library must outlive every caller, even at exit.
Dongle& dongle()
{
    static Dongle* instance = new Dongle;
    return *instance;
}

// Returns the record's full length even when capacity cuts the copy: of a 10-byte record with
// capacity 4, 4 bytes are copied and 10 returned. A null buffer asks for the length only. An index
// past the end gives 0, as does an empty record.
size_t copyRecord(const std::vector<Bytes>& records, size_t index, unsigned char* buffer, size_t capacity)
{
    if (index >= records.size())
        return 0;
    const Bytes& record = records[index];
    if (buffer)
        std::memcpy(buffer, record.data(), std::min(capacity, record.size()));
    return record.size();
}

} // namespace

namespace fakehid {

std::string toHex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// Takes digits in either case and no separators: "0A1f" gives 10 and 31. Empty text is valid and
// gives no bytes. On an odd number of digits bytes stays as it was; on a bad digit it holds what
// came before it.
bool fromHex(const std::string& text, std::vector<unsigned char>& bytes)
{
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

std::string statusLine()
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    std::string sizes;
    for (int size : d.reportSizes)
        sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    char line[768];
    // The quoted version is a temporary string; its c_str() stays valid until the end of this
    // statement, which is long enough for snprintf.
    std::snprintf(line, sizeof line,
                  "plugged=%d version=%s mode=%d reads=%s report-sizes=%s replies=%s handles=%zu reports=%zu "
                  "frames=%zu pending=%zu held=%zu stalled=%zu register0=%d",
                  d.plugged ? 1 : 0, d.answersVersion ? ("\"" + d.versionText + "\"").c_str() : "silent",
                  d.mode, d.failReads ? "fail" : "wait", sizes.empty() ? "full" : sizes.c_str(),
                  d.repliesInOrder ? "in-order" : "first", d.handles, d.reports.size(), d.frames.size(),
                  d.replies.size() + d.received.size(), d.held.size(), d.stalled, d.registers[0]);
    return line;
}

} // namespace fakehid

// --- hidapi -----------------------------------------------------------------

extern "C" {

int hid_init(void)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    ++d.inits;
    return 0;
}

int hid_exit(void)
{
    return 0;
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t*)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Only this vendor and product pair is found, and the serial number is ignored. Several
    // handles can be open at once; they share the same queues, so a report read through one is
    // gone for the others.
    if (!d.plugged || vendor_id != DongleVendor || product_id != DongleProduct)
        return nullptr;
    ++d.opens;
    ++d.handles;
    return new hid_device_{d.generation, false};
}

void hid_close(hid_device* dev)
{
    if (!dev)
        return;
    Dongle& d = dongle();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        ++d.closes;
        // A reset sets handles to 0 while some may still be open; closing those must not wrap the
        // counter.
        if (d.handles)
            --d.handles;
    }
    delete dev;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    Dongle& d = dongle();
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.alive(dev) || !data)
        return -1;
    // An injected failure comes before the stall and before recording, so the report shows up in
    // neither reports nor frames.
    if (d.failWrites > 0) {
        --d.failWrites;
        return -1;
    }
    // Recording and handling wait until the stall is over, so a report whose handle died in the
    // meantime leaves no trace.
    if (!d.stall(lock, dev))
        return -1;
    d.reports.emplace_back(data, data + length);
    d.handle(data, length);
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    Dongle& d = dongle();
    std::unique_lock<std::mutex> lock(d.mutex);
    ++d.reads;
    // A dead handle and an injected error count as ready, so that they end a wait as data does;
    // the checks after the wait tell them apart.
    auto ready = [&] { return !d.alive(dev) || d.readErrors > 0 || !d.replies.empty() || !d.received.empty(); };
    if (!ready() && !d.failReads && milliseconds != 0) {
        if (milliseconds < 0)
            d.readable.wait(lock, ready);
        else
            d.readable.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
    }
    if (!d.alive(dev) || !data)
        return -1;
    if (d.readErrors > 0) {
        --d.readErrors;
        return -1;
    }
    // Replies overtake received data here; received gets its turn when there are none. If both are
    // empty the read returns 0, as on a time-out.
    std::deque<Report>& queue = d.replies.empty() ? d.received : d.replies;
    if (queue.empty())
        return 0;
    // hidraw hands a report over at its own length, cut to the buffer.
    const size_t size = std::min(length, queue.front().size());
    // What does not fit is lost with the report: a 64-byte report read into 16 bytes returns 16
    // and drops 48.
    std::memcpy(data, queue.front().data(), size);
    queue.pop_front();
    return static_cast<int>(size);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length)
{
    // -1 waits without limit, 0 returns at once. A null handle is passed on with -1 too but does
    // not wait, as alive() is false for it.
    return hid_read_timeout(dev, data, length, dev && dev->nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock)
{
    if (!dev)
        return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

const wchar_t* hid_error(hid_device* dev)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (dev && !d.alive(dev))
        return L"fake dongle: device unplugged";
    return L"Success";
}

// --- control ----------------------------------------------------------------

void fakehid_reset(void)
{
    Dongle& d = dongle();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.resetLocked();
    }
    // Waiting reads and stalled writes check their handle again, find it dead and return -1.
    d.readable.notify_all();
    d.stallEnded.notify_all();
}

void fakehid_set_version(int version)
{
    std::string text = "MRF dongle";
    // 7 gives "MRF dongle VER 7", the default text; a negative version gives the text without a
    // number. The lock is taken in fakehid_set_version_text, so it must not be held here.
    if (version >= 0)
        text += " VER " + std::to_string(version);
    fakehid_set_version_text(text.c_str());
}

void fakehid_set_version_text(const char* text)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.answersVersion = text != nullptr;
    // At most 63 characters are kept, so that a padded 64-byte report still ends the text with a
    // zero.
    d.versionText = text ? std::string(text).substr(0, FAKEHID_REPORT_SIZE - 1) : std::string();
}

void fakehid_set_mode_reply(int value)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Any negative value means echo; others keep their low byte, so 300 becomes 44.
    d.modeReply = value < 0 ? -1 : (value & 0xff);
}

void fakehid_plug(int plugged)
{
    Dongle& d = dongle();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.plugged == (plugged != 0))
            return;
        d.plugged = plugged != 0;
        if (!d.plugged) {
            // Counted up on unplugging, which keeps old handles dead after the next plug. Mode,
            // registers and the recorded reports and frames survive an unplug; queued input, held
            // messages and a half-loaded frame do not.
            ++d.generation;
            d.dropInput();
        }
    }
    d.readable.notify_all();
    d.stallEnded.notify_all();
}

int fakehid_is_plugged(void)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.plugged ? 1 : 0;
}

void fakehid_set_fail_reads(int on)
{
    Dongle& d = dongle();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.failReads = on != 0;
    }
    d.readable.notify_all();
}

void fakehid_read_errors(int count)
{
    Dongle& d = dongle();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.readErrors = std::max(0, count);
    }
    d.readable.notify_all();
}

void fakehid_fail_writes(int count)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.failWrites = std::max(0, count);
}

void fakehid_stall_writes(int milliseconds, int count)
{
    Dongle& d = dongle();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stallMs = std::max(0, milliseconds);
        d.stallCount = count;
        ++d.stallEpoch;
    }
    d.stallEnded.notify_all();
}

size_t fakehid_stalled_writes(void)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.stalled;
}

int fakehid_set_report_sizes(const int* sizes, size_t count)
{
    if (count && !sizes)
        return -1;
    // An empty list restores padded full reports. A new list affects messages split from now on,
    // not reports already queued or held.
    std::vector<int> list(sizes, sizes + count);
    const bool inRange = std::all_of(list.begin(), list.end(), [](int size) { return size >= 1 && size <= 64; });
    const bool carries = list.empty() || std::any_of(list.begin(), list.end(), [](int size) { return size >= 2; });
    if (!inRange || !carries)
        return -1;
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.reportSizes = list;
    return 0;
}

void fakehid_set_replies_in_order(int on)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.repliesInOrder = on != 0;
}

int fakehid_inject_rx(const unsigned char* message, size_t length)
{
    if (!message || length == 0 || length > 255)
        return -1;
    Dongle& d = dongle();
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.plugged)
            return -1;
        const std::vector<Report> reports = d.split(message, length);
        d.received.insert(d.received.end(), reports.begin(), reports.end());
        count = reports.size();
    }
    d.readable.notify_all();
    return static_cast<int>(count);
}

int fakehid_inject_rx_before_reply(int request, const unsigned char* message, size_t length)
{
    // The length travels in one byte, hence the limit of 255. Only 0x0B and 0x0C are answered
    // through reply(), so a message held for another request would never go out.
    if (!message || length == 0 || length > 255 || (request != 0x0B && request != 0x0C && request != AnyRequest))
        return -1;
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.plugged)
        return -1;
    // No waiting read is woken, as the message cannot be read until its request comes. It is split
    // now, with the sizes set at this moment.
    d.held.push_back({request, d.split(message, length)});
    return static_cast<int>(d.held.back().reports.size());
}

int fakehid_inject_report(const unsigned char* report, size_t length)
{
    if (!report || length == 0 || length > FAKEHID_REPORT_SIZE)
        return -1;
    Dongle& d = dongle();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.plugged)
            return -1;
        // Queued as given, without padding, splitting or an added length byte, so malformed input
        // can be produced as well.
        d.received.emplace_back(report, report + length);
    }
    d.readable.notify_all();
    return 1;
}

size_t fakehid_pending_reports(void)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Held messages are not counted; they become pending once their request is answered.
    return d.replies.size() + d.received.size();
}

size_t fakehid_report_count(void)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.reports.size();
}

size_t fakehid_report(size_t index, unsigned char* buffer, size_t capacity)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    return copyRecord(d.reports, index, buffer, capacity);
}

size_t fakehid_frame_count(void)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.frames.size();
}

size_t fakehid_frame(size_t index, unsigned char* buffer, size_t capacity)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    return copyRecord(d.frames, index, buffer, capacity);
}

void fakehid_clear_records(void)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.reports.clear();
    d.frames.clear();
}

int fakehid_register(unsigned char reg)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.registers[reg];
}

long long fakehid_settings_time_ns(void)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.settingsNs;
}

// Defines a getter that reads one counter under the lock.
#define FAKEHID_COUNTER(name, field)                                                                                   \
    size_t name(void)                                                                                                  \
    {                                                                                                                  \
        Dongle& d = dongle();                                                                                          \
        std::lock_guard<std::mutex> lock(d.mutex);                                                                     \
        return d.field;                                                                                                \
    }
FAKEHID_COUNTER(fakehid_init_count, inits)
FAKEHID_COUNTER(fakehid_open_count, opens)
FAKEHID_COUNTER(fakehid_close_count, closes)
FAKEHID_COUNTER(fakehid_open_handles, handles)
FAKEHID_COUNTER(fakehid_read_count, reads)
#undef FAKEHID_COUNTER

int fakehid_set_log(const char* path)
{
    Dongle& d = dongle();
    std::lock_guard<std::mutex> lock(d.mutex);
    // stderr belongs to the program and is not closed. The old log is closed first, so when a new
    // one cannot be opened there is no log at all.
    if (d.log && d.log != stderr)
        std::fclose(d.log);
    d.log = nullptr;
    if (!path || !*path)
        return 0;
    if (std::strcmp(path, "-") == 0) {
        d.log = stderr;
        return 0;
    }
    d.log = std::fopen(path, "a");
    return d.log ? 0 : -1;
}

} // extern "C"
