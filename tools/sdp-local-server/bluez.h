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

/* A record's XML form for the stack: bluez_record_xml (record.h). */

#endif
