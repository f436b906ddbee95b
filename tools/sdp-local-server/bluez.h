// SPDX-License-Identifier: MIT
/*
 * Hand-off of the server's records to the host's Bluetooth stack over the
 * system bus. The server calls these from its one event loop; nothing here
 * blocks for long, and a missing bus or stack only makes them do nothing
 * until the stack appears.
 */
#ifndef SDP_LOCAL_SERVER_BLUEZ_H
#define SDP_LOCAL_SERVER_BLUEZ_H

#include <stddef.h>
#include <stdint.h>

struct bluez;
typedef struct bluez bluez_t;
typedef struct bluez *bluez_p;

/*
 * Connects to the system bus and starts following the stack's bus name.
 * Without a bus it says so once when verbose and returns NULL: every other
 * call accepts NULL and does nothing.
 */
bluez_p bluez_open(int verbose);
void bluez_close(bluez_p bz);

/* For the event loop: the descriptor to watch (-1: none), the epoll events
 * it wants, and the longest wait in milliseconds (-1: no limit). */
int bluez_fd(bluez_p bz);
uint32_t bluez_events(bluez_p bz);
int bluez_timeout_ms(bluez_p bz);
/* Call when the descriptor is ready or the wait has passed. */
void bluez_process(bluez_p bz);

/*
 * Offers record `handle` to the stack, replacing what was offered under that
 * handle before. `rec` is the whole record as the server serves it: one
 * data element sequence of attribute ID and value pairs, IDs ascending,
 * 0x0000 (the handle) first. It stays valid and unchanged until the next
 * bluez_publish or bluez_withdraw of the same handle.
 */
void bluez_publish(bluez_p bz, uint32_t handle, const uint8_t *rec, size_t len);
void bluez_withdraw(bluez_p bz, uint32_t handle);

/*
 * Before the server ends: withdraws every record from the stack and asks
 * it to answer once it has read the withdrawals. bluez_left is 1 when it
 * has (or there is nothing to wait for: no bus, no stack, the connection
 * or the stack gone); until then the server keeps processing, for at most
 * BLUEZ_STOP_MS, and then closes with bluez_close. Nothing is registered
 * after bluez_leave.
 */
#define BLUEZ_STOP_MS	5000
void bluez_leave(bluez_p bz);
int bluez_left(bluez_p bz);

/*
 * The record as the ServiceRecord XML the stack reads (attribute 0x0000
 * left out: the stack numbers its records itself), NUL-terminated in `out`.
 * Returns its length, or 0 when the record is malformed or the XML does
 * not fit in `cap` bytes; BLUEZ_XML_MAX holds any record of RECORD_MAX.
 */
#define BLUEZ_XML_MAX	65536
size_t bluez_record_xml(const uint8_t *rec, size_t len, char *out,
    size_t cap);

#endif
