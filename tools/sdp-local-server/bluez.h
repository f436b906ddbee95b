// SPDX-License-Identifier: MIT
/*
 * Hand-off of the server's records to the host's Bluetooth stack over the
 * system bus. It runs on the server's sd-event loop; nothing here blocks
 * for long, and a missing bus or stack only makes it do nothing until the
 * stack appears.
 */
#ifndef SDP_LOCAL_SERVER_BLUEZ_H
#define SDP_LOCAL_SERVER_BLUEZ_H

#include <stddef.h>
#include <stdint.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

/*
 * Records the hand-off follows: those the server holds, and withdrawn ones
 * until the stack has answered for them. When every slot is taken (a stack
 * that stopped answering while records come and go), the connection is
 * replaced.
 */
constexpr int BLUEZ_SLOTS = 512;

/* Where a record stands with the stack. */
constexpr int REG_NONE = 0;	/* not registered */
constexpr int REG_PENDING = 1;	/* RegisterProfile sent */
constexpr int REG_DONE = 2;	/* registered, content of reg_gen */
constexpr int REG_LEAVING = 3;	/* UnregisterProfile sent */
constexpr int REG_UNKNOWN = 4;	/* a call got no answer: maybe registered */

struct bluez;

struct bluez_slot {
	int used;
	uint32_t handle;
	unsigned long client;	/* whose record: calls in flight are shared
				   out among clients */
	const uint8_t *rec;	/* nullptr: withdrawn */
	size_t len;
	unsigned gen;		/* bumped by every publish, from 1 */
	unsigned reg_gen;	/* the content registered or being registered */
	unsigned failed_gen;	/* refused by the stack: not retried; 0: none */
	int state;		/* REG_* */
	unsigned retry_ms;	/* current back-off after a lost call */
	uint64_t retry_at;	/* ms; 0: none */
	uint64_t ticket;	/* its place among those waiting for room in
				   flight, the lowest first; 0: not waiting */
	unsigned uuid_epoch;	/* bumped when a stale registration holds
				   the private UUID */
	sd_bus_slot *call;	/* the call in flight */
	struct bluez *bz;	/* for the callbacks */
};
typedef struct bluez_slot bluez_slot_t;
typedef struct bluez_slot *bluez_slot_p;

/* Where the connection to the bus and the stack stands. */
enum bluez_conn {
	CONN_CLOSED,	/* before bluez_open and after bluez_close */
	CONN_DOWN,	/* no connection: one is made at reconnect_at */
	CONN_ASKING,	/* connected, asking who owns the stack's name */
	CONN_ABSENT,	/* connected, the stack is not on the bus */
	CONN_UP,	/* the stack is there (owner): records are handed over */
	CONN_LOST,	/* the connection failed: dropped from the timer */
	CONN_CLOSING,	/* being ended: answers only end their calls */
	CONN_LEAVING,	/* bluez_leave: withdrawals sent, the stack to answer */
	CONN_LEFT,	/* nothing more is sent: the server may close */
};

/* The hand-off's state; the server holds it, only bluez.cc looks inside. */
struct bluez {
	enum bluez_conn conn;
	int verbose;
	sd_event *event;	/* the server's loop */
	sd_event_source *timer;	/* retries, reconnection, a lost connection */
	sd_bus *bus;		/* nullptr in CONN_DOWN and CONN_CLOSED */
	uint64_t reconnect_at;	/* ms, in CONN_DOWN */
	sd_bus_slot *match;	/* NameOwnerChanged of the stack's name */
	sd_bus_slot *disconnected; /* the end of the connection */
	sd_bus_slot *owner_call; /* GetNameOwner in flight */
	sd_bus_slot *object;	/* our profile objects */
	sd_bus_slot *ping;	/* sent behind the withdrawals on the way out */
	char owner[256];	/* the stack's unique name in CONN_UP, else "" */
	sd_bus *retiring;	/* replaced, still writing unregistrations */
	sd_bus_slot *retire_call; /* Ping behind them; nullptr: answered */
	uint64_t retire_until;	/* ms */
	int in_flight;		/* calls of slots */
	int top;		/* one past the last slot in use: scans of the
				   slots stop there */
	uint64_t tickets;	/* the last place given among the waiting */
	uint8_t salt[10];	/* random part of the private UUIDs */
	bluez_slot_t slots[BLUEZ_SLOTS];
};
typedef struct bluez bluez_t;
typedef struct bluez *bluez_p;

/*
 * Connects to the system bus, attaches it to the loop `event` and starts
 * following the stack's bus name; `bz` is the storage, which must stay
 * until bluez_close. Without a bus it says so once when verbose and
 * returns nullptr: every other call accepts nullptr and does nothing.
 */
bluez_p bluez_open(bluez_p bz, sd_event *event, int verbose);
void bluez_close(bluez_p bz);

/*
 * Offers record `handle` of `client` to the stack, replacing what was
 * offered under that handle before. `rec` is the whole record as the
 * server serves it: one data element sequence of attribute ID and value
 * pairs, IDs ascending, 0x0000 (the handle) first. It stays valid and
 * unchanged until the next bluez_publish or bluez_withdraw of the same
 * handle. `client` names whoever made the record (any number, the same
 * for all the records of one client): records wait for room among the
 * calls in flight in the order they came, and one client has at most a
 * share of those calls, so no client's records hold back another's.
 */
void bluez_publish(bluez_p bz, uint32_t handle, unsigned long client,
    const uint8_t *rec, size_t len);
void bluez_withdraw(bluez_p bz, uint32_t handle);

/*
 * Before the server ends: withdraws every record from the stack and asks
 * it to answer once it has read the withdrawals. bluez_left is 1 when it
 * has (or there is nothing to wait for: no bus, no stack, the connection
 * or the stack gone); until then the server keeps its loop running, for at most
 * BLUEZ_STOP_MS, and then closes with bluez_close. Nothing is registered
 * after bluez_leave.
 */
constexpr int BLUEZ_STOP_MS = 5000;
void bluez_leave(bluez_p bz);
int bluez_left(bluez_p bz);

/* A record's XML form for the stack: record_xml (xml.h). */

#endif
