/* Control interface of the USB dongle stand-in (libtovira-fakehid.so).
 *
 * The library exports hidapi's functions with an emulated MRF dongle
 * (vendor 0x1234, product 0x0001) behind them. Tests link it ahead of the
 * core library; by hand it is loaded with LD_PRELOAD and driven through the
 * control socket (see fakehid-ctl.cpp and the README). */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKEHID_REPORT_SIZE 64

/* Back to the power-on state: plugged in, version text "MRF dongle VER 7",
 * mode requests answered with the requested mode, idle reads waiting out their
 * time-out, 64-byte reports, replies ahead of received data, write and read
 * faults and stalls off, queues and records empty. Open handles die. */
void fakehid_reset(void);

/* Version reply "MRF dongle VER <n>"; a negative n gives a reply without any
 * version text. */
void fakehid_set_version(int version);
/* Any version reply text (up to 63 characters); NULL makes the dongle ignore
 * version requests altogether. */
void fakehid_set_version_text(const char* text);
/* The byte the mode reply carries after its first zero; negative = echo the
 * requested mode (the default). */
void fakehid_set_mode_reply(int value);

/* Unplugging kills every open handle (reads and writes return -1) and empties
 * the queues; hid_open fails until the dongle is plugged in again. */
void fakehid_plug(int plugged);
int fakehid_is_plugged(void);

/* With nothing to deliver, reads return 0 at once instead of waiting. */
void fakehid_set_fail_reads(int on);
/* The next `count` reads on live handles return -1 (the handle stays usable). */
void fakehid_read_errors(int count);
/* The next `count` writes on live handles return -1 without reaching the dongle. */
void fakehid_fail_writes(int count);
/* The next `count` writes (every write when count < 0, none when 0) block for
 * `milliseconds` before they reach the dongle, as a write to a busy or failing
 * endpoint does. A new call or a reset ends stalls in progress (the writes then
 * go through); unplugging ends them with -1. */
void fakehid_stall_writes(int milliseconds, int count);
/* Writes blocked in a stall right now. */
size_t fakehid_stalled_writes(void);

/* How input reports are cut, as hidraw hands them over at their real length.
 * count 0 (the default): every report is 64 bytes, padded with zeros. Otherwise
 * the reports of a received message take the lengths in `sizes` in turn (1..64,
 * repeating the list), each cut after the last message byte it carries, and a
 * reply is cut after its last byte. Returns -1 (and changes nothing) for a size
 * outside 1..64 or a list without any size of 2 or more (it would carry nothing). */
int fakehid_set_report_sizes(const int* sizes, size_t count);
/* 0 (the default): replies to requests are read before any received data.
 * 1: one queue, as on the wire: a reply comes after the received reports that
 * were already waiting. */
void fakehid_set_replies_in_order(int on);

/* Queues a received message the way the firmware delivers it: a report with the
 * total length in byte 0 and as many message bytes as the report shape lets it
 * carry (63 in 64-byte reports), then continuation reports with byte 0 = 0 and
 * the next bytes. Returns the number of reports queued, or -1 when the length is
 * outside 1..255 or the dongle is unplugged. */
int fakehid_inject_rx(const unsigned char* message, size_t length);
/* Holds a received message back until the dongle answers the next request of
 * kind `request` (0x0B version, 0x0C mode, -1 either) and delivers it just ahead
 * of that reply, in the current report shape. Returns the number of reports it
 * takes, or -1 as fakehid_inject_rx. */
int fakehid_inject_rx_before_reply(int request, const unsigned char* message, size_t length);
/* Queues one raw input report of 1..64 bytes, delivered as it stands. Returns
 * -1 for another length or when unplugged. */
int fakehid_inject_report(const unsigned char* report, size_t length);
/* Input reports still waiting to be read. */
size_t fakehid_pending_reports(void);

/* Every report written to the dongle, in order, with the length written. */
size_t fakehid_report_count(void);
/* Copies report `index` (at most `capacity` bytes); returns its full length,
 * 0 when there is no such report. */
size_t fakehid_report(size_t index, unsigned char* buffer, size_t capacity);
/* Every frame sent on air: the chunk bytes assembled when the transmit report
 * (00 06) came. */
size_t fakehid_frame_count(void);
size_t fakehid_frame(size_t index, unsigned char* buffer, size_t capacity);
void fakehid_clear_records(void);

/* The value last written to a short register of the radio (-1: never written). */
int fakehid_register(unsigned char reg);
/* When the radio's settings last reached the dongle: the moment the last host
 * configuration report (0x02) or register write (0x07) was written, in
 * nanoseconds of the steady clock (CLOCK_MONOTONIC, so other processes can
 * compare); -1 before any. Programs that measure how soon a configuration
 * takes effect read it through the control socket. */
long long fakehid_settings_time_ns(void);

/* Counters since the last reset. */
size_t fakehid_init_count(void);
size_t fakehid_open_count(void);
size_t fakehid_close_count(void);
size_t fakehid_open_handles(void);
size_t fakehid_read_count(void);

/* Listens for text commands on a unix stream socket at `path` (replacing a
 * stale socket file). Returns 0 on success. Started by itself at load time
 * when TOVIRA_FAKEHID_CONTROL names a path. */
int fakehid_control_start(const char* path);
void fakehid_control_stop(void);
/* Runs one control command and returns its one-line reply (without line
 * feed) in `reply`; returns 0 for "ok ...", -1 for "error ...". */
int fakehid_command(const char* line, char* reply, size_t capacity);

/* Appends every transmitted frame as one lower-case hex line to `path`
 * ("-" for standard error, NULL to stop). Returns 0 on success. Set at load
 * time from TOVIRA_FAKEHID_LOG. */
int fakehid_set_log(const char* path);

#ifdef __cplusplus
}
#endif
