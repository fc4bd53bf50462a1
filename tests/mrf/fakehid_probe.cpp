// Linked with the system's hidapi only: run with LD_PRELOAD to check that the
// stand-in takes its place. Opens the dongle, sends one frame, and prints the
// first received report it gets within ten seconds. Ends once its input is
// closed, so that the stand-in's control thread can finish its reply first.
#include <hidapi/hidapi.h>

#include <cstdio>

int main()
{
    hid_init();
    hid_device* dongle = hid_open(0x1234, 0x0001, nullptr);
    if (!dongle) {
        std::puts("absent");
        return 1;
    }
    std::puts("opened");
    std::fflush(stdout);
    const unsigned char chunk[64] = {0x00, 0x05, 0x00, 0x02, 0xaa, 0xbb};
    const unsigned char transmit[2] = {0x00, 0x06};
    hid_write(dongle, chunk, sizeof chunk);
    hid_write(dongle, transmit, sizeof transmit);

    unsigned char report[64] = {};
    if (hid_read_timeout(dongle, report, sizeof report, 10000) == 64)
        std::printf("report %02x%02x%02x\n", report[0], report[1], report[2]);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    hid_close(dongle);
    return 0;
}
