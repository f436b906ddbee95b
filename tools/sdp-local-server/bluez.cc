// SPDX-License-Identifier: MIT
/*
 * Hand-off of the server's records to the host's Bluetooth stack
 * (bluetoothd) over the system bus, with sd-bus.
 *
 * Every record is registered as a profile of its own through
 * org.bluez.ProfileManager1.RegisterProfile, with the record as the
 * ServiceRecord option in the XML form the stack reads, on an object path
 * of its own (the stack calls org.bluez.Profile1 there). A change is an
 * unregistration followed by a registration; a withdrawal unregisters.
 *
 * Two lives are followed, each as one state moved by one function. A
 * record's (REG_*) is moved by advance(), one call at a time: at most one
 * call per record is in flight, and a call that gets no answer times out.
 * The connection's (CONN_*) is moved by step() on the events that concern
 * it: the stack's name gets or loses an owner, the bus is lost, the table
 * of records is full, the server leaves or closes, and the timer. The bus
 * connection is attached to the server's sd-event loop, and one timer of
 * the loop takes up retries and reconnections.
 *
 * No client holds back another: at most MAX_IN_FLIGHT calls are in flight,
 * at most CLIENT_IN_FLIGHT of them for the records of one client. A record
 * that needs a call waits in line, and each place that frees goes to the
 * record that has waited longest among those whose client has room; a
 * record whose answer has just come and that needs another call goes to
 * the back. A record's call thus waits only for the line ahead of it.
 *
 * The stack is followed by the owner of its bus name: when the name gets a
 * new owner, the old owner's registrations are gone and every record is
 * registered again at once; calls go to the owner's unique name, so a call
 * meant for a stack that has left never reaches its successor.
 *
 * A connection is never closed with registrations it may hold: the stack
 * takes a RegisterProfile it reads after its caller has left as a
 * registration that nobody ends, so the record would stay visible until
 * the stack restarts. Before a connection is closed, every record that
 * may be registered gets an UnregisterProfile on it; the bus hands a
 * connection's messages over in the order they were sent, even after it
 * has closed, so the unregistration reaches the stack after the
 * registration it ends. On the way out, the server also waits (for at
 * most BLUEZ_STOP_MS, in its loop) until the stack has answered a Ping
 * sent after them: the stack answers its calls in order, so then they are
 * done.
 *
 * Apart from that, two waits hold the server outside its loop, each for
 * at most FLUSH_MS (1 s), both while a connection that may hold
 * registrations ends:
 *  - start_over(), a connection replaced by a new one: its
 *    unregistrations are written out first, so that the bus reads them
 *    before the new connection registers the same records; it then stays
 *    in the loop until the bus has answered a Ping behind them;
 *  - close_for_good(), the server ending: the bus answers a Ping behind
 *    the unregistrations, so it has read them before the connection
 *    closes (a bus may drop what it has not read of a connection that
 *    closes).
 *
 * The profile UUID of each registration is a private one, made up of a
 * per-run random part and the record handle, never the service's own
 * class: the stack listens on an RFCOMM channel of its own for the
 * profiles it knows (Serial Port on channel 3), and incoming connections
 * there would go to the stack instead of the program that offers the
 * service.
 */
#include <sys/random.h>

#include <err.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "bluez.h"
#include "deadline.h"
#include "xml.h"

/* Macros, as they are spliced into a match rule and the object paths. */
#define STACK_NAME	"org.bluez"
/* Our profile objects: PATH_PREFIX "/record_" and the handle in hex. */
#define PATH_PREFIX	"/org/sdp_local_server"

constexpr char MANAGER_PATH[] = "/org/bluez";
constexpr char MANAGER_IFACE[] = "org.bluez.ProfileManager1";
constexpr char PROFILE_IFACE[] = "org.bluez.Profile1";
constexpr int PATH_MAX_LEN = 64;

constexpr int SLOTS = BLUEZ_SLOTS;

typedef bluez_slot_t slot_t;
typedef bluez_slot_p slot_p;
constexpr uint64_t CALL_TIMEOUT_US = 5 * 1000000ULL;
constexpr int RETRY_FIRST_MS = 500;
constexpr int RETRY_MAX_MS = 30000;
constexpr int RECONNECT_MS = 5000;
/*
 * A name owner that does not serve the profile manager is a stack still
 * starting: its registrations are tried again soon.
 */
constexpr unsigned RETRY_SOON_MS = 100;
/*
 * Each of the two waits outside the loop. A connection replaced by another
 * stays open, in the loop, until the bus has answered a Ping sent after
 * its unregistrations (so it has read them), at most RETIRE_MS.
 */
constexpr int FLUSH_MS = 1000;
constexpr int RETIRE_MS = 30000;
/*
 * Calls in flight at once: the system bus refuses more than 128 unanswered
 * calls of one connection, and a stack that answers slowly should not
 * see them all at once.
 */
constexpr int MAX_IN_FLIGHT = 32;
/*
 * One client's share of them: four busy clients fill them all, and any
 * other client's record takes the next place that frees.
 */
constexpr int CLIENT_IN_FLIGHT = MAX_IN_FLIGHT / 4;

/* One record as XML at a time; sd-bus copies it into the message. */
static char xml_buf[RECORD_XML_MAX];

/* What moves the connection: step(). */
enum conn_event {
	EV_OWNER,	/* the stack's name has an owner (maybe a new one) */
	EV_NO_OWNER,	/* the stack's name has none */
	EV_BUS_LOST,	/* the connection failed */
	EV_TIMER,	/* CONN_LOST, or CONN_DOWN at reconnect_at */
	EV_LEAVE,	/* bluez_leave */
	EV_LEFT,	/* the stack answered the Ping behind the withdrawals */
	EV_FULL,	/* a record found every slot taken */
	EV_CLOSE,	/* bluez_close */
};

/* The call a record needs next. */
enum next_call {
	CALL_NONE,
	CALL_REGISTER,
	CALL_UNREGISTER,
};

static void say(bluez_p bz, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

static void
say(bluez_p bz, const char *fmt, ...)
{
	va_list ap;

	if (!bz->verbose)
		return;
	fputs("bluez: ", stdout);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	fflush(stdout);
}

static void step(bluez_p bz, conn_event ev, const char *owner);

/* ---- Registrations ---- */

/*
 * Sets the timer to the connection's next step, the replaced connection's
 * end or the next retry; off when nothing waits.
 */
static void
rearm(bluez_p bz)
{
	uint64_t until = UINT64_MAX;

	if (bz->timer == nullptr)
		return;
	if (bz->conn == CONN_LOST)
		until = 0;
	else if (bz->conn == CONN_DOWN)
		until = bz->reconnect_at;
	if (bz->retiring != nullptr) {
		uint64_t t = bz->retire_call == nullptr ? 0 : bz->retire_until;

		if (t < until)
			until = t;
	}
	for (int i = 0; i < bz->top && bz->conn == CONN_UP; i++) {
		const slot_t *s = &bz->slots[i];

		if (s->used && s->retry_at != 0 && s->retry_at < until)
			until = s->retry_at;
	}
	if (until == UINT64_MAX) {
		sd_event_source_set_enabled(bz->timer, SD_EVENT_OFF);
		return;
	}
	sd_event_source_set_time(bz->timer, until * 1000);
	sd_event_source_set_enabled(bz->timer, SD_EVENT_ONESHOT);
}

/* A failure that is the connection's, not one message's. */
static int
connection_lost(bluez_p bz, int r)
{
	return r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE ||
	    r == -ESHUTDOWN || bz->bus == nullptr ||
	    sd_bus_is_open(bz->bus) <= 0;
}

static void
object_path(const slot_t *s, char *out)
{
	snprintf(out, PATH_MAX_LEN, PATH_PREFIX "/record_%08x", s->handle);
}

/*
 * Private profile UUID: the per-run salt, the handle, and the slot's epoch,
 * which moves on when a registration that is not ours to end holds the
 * UUID.
 */
static void
profile_uuid(bluez_p bz, const slot_t *s, char *out)
{
	const uint8_t *r = bz->salt;
	unsigned e = s->uuid_epoch;

	snprintf(out, 37, "%08x-%02x%02x-4%x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
	    s->handle, r[0] ^ (e & 0xff), r[1] ^ ((e >> 8) & 0xff),
	    r[2] & 0x0f, r[3], 0x80 | (r[4] & 0x3f),
	    r[5], r[6], r[7], r[8], r[9], r[0] ^ r[9], r[1] ^ r[8]);
}

/* Forgets the slot's call; an answer that still comes is dropped. */
static void
end_call(bluez_p bz, slot_p s)
{
	if (s->call == nullptr)
		return;
	s->call = sd_bus_slot_unref(s->call);
	bz->in_flight--;
}

static void
release_slot(bluez_p bz, slot_p s)
{
	end_call(bz, s);
	memset(s, 0, sizeof(*s));
	s->bz = bz;
	while (bz->top > 0 && !bz->slots[bz->top - 1].used)
		bz->top--;
}

/*
 * The stack holds nothing of ours any more: its owner has gone, or our
 * connection has ended. Every record is unregistered, its call dropped,
 * and a withdrawn one forgotten; what was refused may be offered again.
 * A record waiting for room keeps its place in line.
 */
static void
forget_all(bluez_p bz)
{
	for (int i = 0; i < bz->top; i++) {
		slot_p s = &bz->slots[i];

		if (!s->used)
			continue;
		end_call(bz, s);
		s->state = REG_NONE;
		s->failed_gen = 0;
		s->retry_at = 0;
		s->retry_ms = 0;
		if (s->rec == nullptr)
			release_slot(bz, s);
	}
}

static int
is_error(const sd_bus_message *m, const char *name)
{
	return sd_bus_message_is_method_error(
	    const_cast<sd_bus_message *>(m), name) > 0;
}

/* Back-off from `first_ms`, doubled at each failure up to RETRY_MAX_MS. */
static void
retry_later(bluez_p bz, slot_p s, unsigned first_ms)
{
	s->retry_ms = s->retry_ms == 0 ? first_ms :
	    s->retry_ms * 2 > RETRY_MAX_MS ? RETRY_MAX_MS : s->retry_ms * 2;
	s->retry_at = monotonic_ms() + s->retry_ms;
	rearm(bz);
}

/* The call got no answer, or its destination is gone. */
static int
lost_call(const sd_bus_message *m)
{
	return is_error(m, SD_BUS_ERROR_NO_REPLY) ||
	    is_error(m, SD_BUS_ERROR_TIMEOUT) ||
	    is_error(m, SD_BUS_ERROR_LIMITS_EXCEEDED);
}

/*
 * The call reached no profile manager: the name's owner does not serve
 * one (yet), or has gone. Nothing was done with it.
 */
static int
not_served(const sd_bus_message *m)
{
	return is_error(m, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
	    is_error(m, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
	    is_error(m, SD_BUS_ERROR_UNKNOWN_METHOD) ||
	    is_error(m, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
	    is_error(m, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

/*
 * A record that cannot be handed over as it is: it stays local until it
 * changes, and says so whether verbose or not. Other records go on.
 */
static void
keep_local(bluez_p bz, slot_p s, const char *why)
{
	(void)bz;
	s->state = REG_NONE;
	s->failed_gen = s->gen;
	warnx("record 0x%08x: not handed to the Bluetooth stack: %s; "
	    "it stays local", s->handle, why);
}

/*
 * A call that could not be sent. A lost connection is started over;
 * anything else is this record's alone: a message the bus library will
 * not build or send for this content keeps the record local, and a
 * shortage of memory or queue room is tried again later.
 */
static void
send_failed(bluez_p bz, slot_p s, int r, int registering)
{
	if (connection_lost(bz, r)) {
		say(bz, "the system bus connection failed: %s", strerror(-r));
		step(bz, EV_BUS_LOST, nullptr);
		return;
	}
	if (registering && r != -ENOMEM && r != -ENOBUFS && r != -EAGAIN) {
		char why[128];

		snprintf(why, sizeof(why), "the bus refuses the message (%s)",
		    strerror(-r));
		keep_local(bz, s, why);
		return;
	}
	retry_later(bz, s, RETRY_FIRST_MS);
	say(bz, "record 0x%08x: %s; trying again in %u ms", s->handle,
	    strerror(-r), s->retry_ms);
}

/* A call whose outcome is unknown: the slot is tried again later. */
static void
retry_unknown(bluez_p bz, slot_p s, const sd_bus_error *e)
{
	s->state = REG_UNKNOWN;
	retry_later(bz, s, RETRY_FIRST_MS);
	say(bz, "record 0x%08x: %s; trying again in %u ms", s->handle,
	    e->message ? e->message : e->name, s->retry_ms);
}

static next_call
wanted_call(const slot_t *s)
{
	switch (s->state) {
	case REG_NONE:
		return s->rec != nullptr && s->failed_gen != s->gen ?
		    CALL_REGISTER : CALL_NONE;
	case REG_DONE:
		return s->rec == nullptr || s->reg_gen != s->gen ?
		    CALL_UNREGISTER : CALL_NONE;
	case REG_UNKNOWN:
		return CALL_UNREGISTER;
	default:
		return CALL_NONE;
	}
}

/*
 * Moves one record towards what the server wants: registered with its
 * current content, or not at all. A record that needs a call takes its
 * place in line (it keeps the one it has); hand_out() sends the calls.
 */
static void
advance(bluez_p bz, slot_p s)
{
	if (!s->used || s->call != nullptr)
		return;
	switch (bz->conn) {
	case CONN_DOWN:
	case CONN_ASKING:
	case CONN_ABSENT:
	case CONN_UP:
		break;
	default:
		/* lost, being ended or leaving: nothing more is sent */
		return;
	}
	if (s->state == REG_NONE && s->rec == nullptr) {
		/* withdrawn, and nothing of it is with the stack */
		release_slot(bz, s);
		return;
	}
	if (bz->conn != CONN_UP ||
	    (s->retry_at != 0 && monotonic_ms() < s->retry_at))
		return;
	s->retry_at = 0;
	if (wanted_call(s) == CALL_NONE)
		s->ticket = 0;
	else if (s->ticket == 0)
		s->ticket = ++bz->tickets;
}

static void
advance_all(bluez_p bz)
{
	for (int i = 0; i < bz->top; i++)
		advance(bz, &bz->slots[i]);
}

static int send_register(bluez_p bz, slot_p s);
static int send_unregister(bluez_p bz, slot_p s);

/*
 * The record that gets the next place in flight: the one that has waited
 * longest among those whose client has less than its share in flight.
 */
static slot_p
next_in_line(bluez_p bz)
{
	unsigned long client[MAX_IN_FLIGHT];
	int calls[MAX_IN_FLIGHT], n = 0;
	slot_p best = nullptr;

	for (int i = 0; i < bz->top; i++) {
		const slot_t *s = &bz->slots[i];
		int j = 0;

		if (s->call == nullptr)
			continue;
		while (j < n && client[j] != s->client)
			j++;
		if (j == n) {
			if (n == MAX_IN_FLIGHT)
				continue;
			client[n] = s->client;
			calls[n++] = 0;
		}
		calls[j]++;
	}
	for (int i = 0; i < bz->top; i++) {
		slot_p s = &bz->slots[i];
		int j = 0;

		if (s->ticket == 0 || (best != nullptr && s->ticket > best->ticket))
			continue;
		while (j < n && client[j] != s->client)
			j++;
		if (j < n && calls[j] >= CLIENT_IN_FLIGHT)
			continue;
		best = s;
	}
	return best;
}

/* Gives the free places in flight to the records in line. */
static void
hand_out(bluez_p bz)
{
	while (bz->conn == CONN_UP && bz->in_flight < MAX_IN_FLIGHT) {
		slot_p s = next_in_line(bz);

		if (s == nullptr)
			return;
		s->ticket = 0;

		next_call c = wanted_call(s);
		int r = 0;

		if (c == CALL_REGISTER)
			r = send_register(bz, s);
		else if (c == CALL_UNREGISTER)
			r = send_unregister(bz, s);
		if (r < 0)
			send_failed(bz, s, r, c == CALL_REGISTER);
	}
}

/*
 * After an answer: the record's next step, behind those that waited, and
 * the place its call held to the next in line.
 */
static void
answered(bluez_p bz, slot_p s)
{
	advance(bz, s);
	hand_out(bz);
}

static int
on_registered(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	slot_p s = static_cast<slot_p>(userdata);
	bluez_p bz = s->bz;
	const sd_bus_error *e = sd_bus_message_get_error(m);

	(void)ret;
	end_call(bz, s);
	if (e == nullptr) {
		s->state = REG_DONE;
		s->retry_ms = 0;
		say(bz, "record 0x%08x: registered", s->handle);
	} else if (lost_call(m) || is_error(m, "org.bluez.Error.AlreadyExists")) {
		/*
		 * It may have been registered after all, or this connection
		 * holds the path already: unregistered, then registered.
		 */
		retry_unknown(bz, s, e);
	} else if (is_error(m, "org.bluez.Error.NotPermitted")) {
		/*
		 * "UUID already registered": a registration this connection
		 * cannot end holds the UUID (one read by the stack after an
		 * earlier connection of ours had closed). The record is not
		 * refused: it is registered under a UUID of its own again.
		 */
		s->state = REG_NONE;
		s->uuid_epoch++;
		retry_later(bz, s, RETRY_FIRST_MS);
		say(bz, "record 0x%08x: %s; registering under another UUID in "
		    "%u ms", s->handle, e->message ? e->message : e->name,
		    s->retry_ms);
	} else if (not_served(m)) {
		/* Not refused: nobody took it. */
		s->state = REG_NONE;
		retry_later(bz, s, RETRY_SOON_MS);
		say(bz, "record 0x%08x: no profile manager on the bus (%s); "
		    "trying again in %u ms", s->handle, e->name, s->retry_ms);
	} else {
		/* InvalidArguments and the like: this record's alone. */
		char why[256];

		snprintf(why, sizeof(why), "refused by the stack: %s: %s",
		    e->name, e->message ? e->message : "");
		keep_local(bz, s, why);
		s->failed_gen = s->reg_gen;	/* what was refused */
	}
	answered(bz, s);
	return 0;
}

static int
on_unregistered(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	slot_p s = static_cast<slot_p>(userdata);
	bluez_p bz = s->bz;
	const sd_bus_error *e = sd_bus_message_get_error(m);

	(void)ret;
	end_call(bz, s);
	if (e != nullptr && lost_call(m)) {
		retry_unknown(bz, s, e);
	} else {
		/* Done, or it was not registered (DoesNotExist). */
		s->state = REG_NONE;
		s->retry_ms = 0;
		say(bz, "record 0x%08x: unregistered", s->handle);
	}
	answered(bz, s);
	return 0;
}

static int
send_register(bluez_p bz, slot_p s)
{
	char path[PATH_MAX_LEN], uuid[37];
	sd_bus_message *m = nullptr;
	size_t n = record_xml(s->rec, s->len, xml_buf, sizeof(xml_buf));
	int r;

	if (n == 0) {
		keep_local(bz, s, "it cannot be written as the stack's XML");
		return 0;
	}
	object_path(s, path);
	profile_uuid(bz, s, uuid);
	r = sd_bus_message_new_method_call(bz->bus, &m, bz->owner,
	    MANAGER_PATH, MANAGER_IFACE, "RegisterProfile");
	if (r < 0)
		return r;
	r = sd_bus_message_append(m, "os", path, uuid);
	/*
	 * Role "server" with no Channel or PSM: the stack serves the record
	 * and takes no channel of its own for a profile it does not know.
	 */
	if (r >= 0)
		r = sd_bus_message_append(m, "a{sv}", 2,
		    "ServiceRecord", "s", xml_buf,
		    "AutoConnect", "b", 0);
	if (r >= 0)
		r = sd_bus_call_async(bz->bus, &s->call, m, on_registered, s,
		    CALL_TIMEOUT_US);
	sd_bus_message_unref(m);
	if (r < 0)
		return r;
	bz->in_flight++;
	s->state = REG_PENDING;
	s->reg_gen = s->gen;
	return 0;
}

static int
send_unregister(bluez_p bz, slot_p s)
{
	char path[PATH_MAX_LEN];
	int r;

	object_path(s, path);
	r = sd_bus_call_method_async(bz->bus, &s->call, bz->owner,
	    MANAGER_PATH, MANAGER_IFACE, "UnregisterProfile", on_unregistered,
	    s, "o", path);
	if (r < 0)
		return r;
	bz->in_flight++;
	s->state = REG_LEAVING;
	return 0;
}

static slot_p
find_slot(bluez_p bz, uint32_t handle)
{
	for (int i = 0; i < bz->top; i++)
		if (bz->slots[i].used && bz->slots[i].handle == handle)
			return &bz->slots[i];
	return nullptr;
}

static slot_p
free_slot(bluez_p bz)
{
	for (int i = 0; i < SLOTS; i++)
		if (!bz->slots[i].used)
			return &bz->slots[i];
	return nullptr;
}

/* ---- The stack's bus name ---- */

static void
owner_is(bluez_p bz, const char *owner)
{
	step(bz, owner[0] != '\0' ? EV_OWNER : EV_NO_OWNER, owner);
}

static int
on_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = static_cast<bluez_p>(userdata);
	const char *name, *old_owner, *owner;

	(void)ret;
	if (sd_bus_message_read(m, "sss", &name, &old_owner, &owner) < 0 ||
	    strcmp(name, STACK_NAME) != 0)
		return 0;
	owner_is(bz, owner);
	return 0;
}

static int
on_get_owner(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = static_cast<bluez_p>(userdata);
	const char *owner = "";

	(void)ret;
	bz->owner_call = sd_bus_slot_unref(bz->owner_call);
	/* An error is NameHasNoOwner: the stack is not there (yet). */
	if (sd_bus_message_get_error(m) == nullptr &&
	    sd_bus_message_read(m, "s", &owner) < 0)
		owner = "";
	owner_is(bz, owner);
	return 0;
}

/*
 * org.bluez.Profile1 on every record's path. Only the stack may call it;
 * it should never offer a connection (it listens on nothing for us), and
 * one it offers anyway is refused: the descriptor closes with the message.
 */
static int
on_profile_call(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = static_cast<bluez_p>(userdata);
	const char *sender = sd_bus_message_get_sender(m);

	if (!sd_bus_message_is_method_call(m, PROFILE_IFACE, nullptr))
		return 0;
	if (sender == nullptr || bz->owner[0] == '\0' ||
	    strcmp(sender, bz->owner) != 0)
		return sd_bus_error_set(ret, SD_BUS_ERROR_ACCESS_DENIED,
		    "only the Bluetooth stack may call this");
	if (sd_bus_message_is_method_call(m, PROFILE_IFACE, "NewConnection")) {
		say(bz, "the Bluetooth stack offered a connection on %s; "
		    "refused", sd_bus_message_get_path(m));
		return sd_bus_error_set(ret, "org.bluez.Error.Rejected",
		    "the service's own program takes its connections");
	}
	if (sd_bus_message_is_method_call(m, PROFILE_IFACE, "Release") ||
	    sd_bus_message_is_method_call(m, PROFILE_IFACE,
	    "RequestDisconnection"))
		return sd_bus_reply_method_return(m, nullptr);
	return 0;
}

/* ---- The connection ---- */

/* The bus library's own end-of-connection message. */
static int
on_disconnected(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	(void)m;
	(void)ret;
	step(static_cast<bluez_p>(userdata), EV_BUS_LOST, nullptr);
	return 0;
}

/* Lets go of the connection and of what we hold on it. */
static void
end_connection(bluez_p bz)
{
	bz->match = sd_bus_slot_unref(bz->match);
	bz->disconnected = sd_bus_slot_unref(bz->disconnected);
	bz->owner_call = sd_bus_slot_unref(bz->owner_call);
	bz->ping = sd_bus_slot_unref(bz->ping);
	bz->object = sd_bus_slot_unref(bz->object);
	bz->bus = sd_bus_close_unref(bz->bus);
	bz->owner[0] = '\0';
}

/* A new connection, which asks who owns the stack's name: CONN_ASKING. */
static int
connect_bus(bluez_p bz)
{
	sd_bus *bus = nullptr;
	int r = sd_bus_open_system(&bus);

	if (r < 0)
		return r;
	bz->bus = bus;
	r = sd_bus_attach_event(bus, bz->event, SD_EVENT_PRIORITY_NORMAL);
	if (r >= 0)
		r = sd_bus_match_signal_async(bus, &bz->disconnected, nullptr,
		    "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
		    "Disconnected", on_disconnected, nullptr, bz);
	if (r >= 0)
		r = sd_bus_add_match_async(bus, &bz->match,
		    "type='signal',sender='org.freedesktop.DBus',"
		    "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
		    "member='NameOwnerChanged',arg0='" STACK_NAME "'",
		    on_owner_changed, nullptr, bz);
	if (r >= 0)
		r = sd_bus_call_method_async(bus, &bz->owner_call,
		    "org.freedesktop.DBus", "/org/freedesktop/DBus",
		    "org.freedesktop.DBus", "GetNameOwner", on_get_owner, bz,
		    "s", STACK_NAME);
	if (r >= 0)
		r = sd_bus_add_fallback(bus, &bz->object, PATH_PREFIX,
		    on_profile_call, bz);
	if (r < 0) {
		end_connection(bz);
		return r;
	}
	bz->conn = CONN_ASKING;
	return 0;
}

/*
 * Queues an UnregisterProfile, no answer wanted, for every record the stack
 * may hold from this connection, behind the calls already sent. Answers
 * that are not wanted take no room among the calls the bus lets one
 * connection have unanswered. Returns the number queued, or an error.
 */
static int
unregister_all(bluez_p bz)
{
	int n = 0;

	if (bz->bus == nullptr || bz->owner[0] == '\0')
		return 0;
	for (int i = 0; i < bz->top; i++) {
		slot_p s = &bz->slots[i];
		char path[PATH_MAX_LEN];
		sd_bus_message *m = nullptr;
		int r;

		/*
		 * REG_LEAVING too: the unregistration on its way may be
		 * lost, and a second one costs the stack nothing.
		 */
		if (!s->used || s->state == REG_NONE)
			continue;
		object_path(s, path);
		r = sd_bus_message_new_method_call(bz->bus, &m, bz->owner,
		    MANAGER_PATH, MANAGER_IFACE, "UnregisterProfile");
		if (r >= 0)
			r = sd_bus_message_append(m, "o", path);
		if (r >= 0)
			r = sd_bus_message_set_expect_reply(m, 0);
		if (r >= 0)
			r = sd_bus_send(bz->bus, m, nullptr);
		sd_bus_message_unref(m);
		if (r < 0)
			return r;
		n++;
	}
	return n;
}

/* A Ping to the bus itself, which it answers once it has read what came
 * before it on this connection. */
static int
ping_bus(sd_bus *bus, sd_bus_slot **slot, sd_bus_message_handler_t done,
    bluez_p bz)
{
	int r = sd_bus_call_method_async(bus, slot, "org.freedesktop.DBus",
	    "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", done,
	    bz, "");

	if (r < 0)
		*slot = nullptr;
	return r;
}

/* What an ending connection still owes: writes, or a Ping's answer. */
static int
owes(sd_bus *bus, const sd_bus_slot *ping)
{
	if (bus == nullptr || sd_bus_is_open(bus) <= 0)
		return 0;
	if (ping != nullptr)
		return 1;

	int ev = sd_bus_get_events(bus);

	return ev >= 0 && (ev & POLLOUT);
}

/*
 * Either of the two waits outside the loop: runs the connection being
 * ended and the replaced one until neither owes anything, for at most
 * FLUSH_MS, so that a bus that does not read cannot hold the server
 * longer. Answers that come meanwhile only end their calls
 * (CONN_CLOSING).
 */
static void
settle(bluez_p bz)
{
	deadline_t end = deadline_in_ms(FLUSH_MS);

	for (;;) {
		sd_bus *owing[2];
		struct pollfd p[2];
		nfds_t n = 0;

		if (owes(bz->bus, bz->ping))
			owing[n++] = bz->bus;
		if (owes(bz->retiring, bz->retire_call))
			owing[n++] = bz->retiring;

		if (n == 0 || deadline_passed(&end))
			return;
		for (nfds_t i = 0; i < n; i++) {
			int ev = sd_bus_get_events(owing[i]);

			p[i].fd = sd_bus_get_fd(owing[i]);
			p[i].events = static_cast<short>(ev > 0 ? ev : POLLIN);
			p[i].revents = 0;
		}
		if (poll(p, n, deadline_left_ms(&end)) < 0 &&
		    errno != EINTR)
			return;
		for (nfds_t i = 0; i < n; i++)
			while (sd_bus_process(owing[i], nullptr) > 0 &&
			    !deadline_passed(&end))
				;
	}
}

static void
close_retiring(bluez_p bz)
{
	bz->retire_call = sd_bus_slot_unref(bz->retire_call);
	bz->retiring = sd_bus_close_unref(bz->retiring);
}

/* The bus has read all the replaced connection sent: it may close. */
static int
on_retired(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = static_cast<bluez_p>(userdata);

	(void)m;
	(void)ret;
	bz->retire_call = sd_bus_slot_unref(bz->retire_call);
	rearm(bz);
	return 0;
}

/* The bus has read what the connection closing for good sent. */
static int
on_bus_read(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = static_cast<bluez_p>(userdata);

	(void)m;
	(void)ret;
	bz->ping = sd_bus_slot_unref(bz->ping);
	return 0;
}

/*
 * Ends this connection and starts again on a new one in `after_ms`. What
 * the stack may hold of it is unregistered, written out (the first of the
 * two waits), and the connection stays in the loop until the bus has read
 * that; one replaced earlier and still there is closed then.
 */
static void
start_over(bluez_p bz, unsigned after_ms)
{
	int queued = 0;

	bz->conn = CONN_CLOSING;
	if (bz->bus != nullptr && sd_bus_is_open(bz->bus) > 0)
		queued = unregister_all(bz) > 0;
	if (queued) {
		settle(bz);
		close_retiring(bz);
		bz->retiring = bz->bus;
		bz->bus = nullptr;
		bz->retire_until = monotonic_ms() + RETIRE_MS;
		(void)ping_bus(bz->retiring, &bz->retire_call, on_retired, bz);
	}
	end_connection(bz);
	forget_all(bz);
	bz->conn = CONN_DOWN;
	bz->reconnect_at = monotonic_ms() + after_ms;
}

/*
 * Ends the connection for good. What the stack may hold of it is
 * unregistered (bluez_leave has done it already), and the bus answers a
 * Ping behind that before the connection closes (the second of the two
 * waits, which also lets a replaced connection finish).
 */
static void
close_for_good(bluez_p bz)
{
	bluez_conn was = bz->conn;
	int queued = 0;

	bz->conn = CONN_CLOSING;
	bz->ping = sd_bus_slot_unref(bz->ping);
	if (bz->bus != nullptr && sd_bus_is_open(bz->bus) > 0)
		queued = was == CONN_LEAVING ||
		    (was != CONN_LEFT && unregister_all(bz) > 0);
	if (queued)
		(void)ping_bus(bz->bus, &bz->ping, on_bus_read, bz);
	settle(bz);
	close_retiring(bz);
	end_connection(bz);
	forget_all(bz);
}

static int
on_ping(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = static_cast<bluez_p>(userdata);
	const sd_bus_error *e = sd_bus_message_get_error(m);

	(void)ret;
	bz->ping = sd_bus_slot_unref(bz->ping);
	if (e == nullptr)
		say(bz, "the Bluetooth stack has withdrawn every record");
	else
		say(bz, "the Bluetooth stack did not answer: %s",
		    e->message ? e->message : e->name);
	step(bz, EV_LEFT, nullptr);
	return 0;
}

/*
 * On the way out: an unregistration of every record the stack may hold,
 * and a Ping behind them, which the stack answers once it has done them.
 */
static void
withdraw_all(bluez_p bz)
{
	int n = unregister_all(bz), r = n;

	if (r >= 0)
		r = sd_bus_call_method_async(bz->bus, &bz->ping, bz->owner, "/",
		    "org.freedesktop.DBus.Peer", "Ping", on_ping, bz, "");
	if (r < 0) {
		say(bz, "cannot withdraw the records: %s", strerror(-r));
		bz->conn = CONN_LEFT;
		return;
	}
	say(bz, "withdrawing %d records from the Bluetooth stack", n);
	bz->conn = CONN_LEAVING;
}

/*
 * The connection's one step on an event, as advance() is a record's:
 *
 *   ASKING, ABSENT, UP  --owner-->       UP (a new owner: records again)
 *   ASKING, UP          --no owner-->    ABSENT
 *   ASKING, ABSENT, UP  --bus lost-->    LOST --timer--> DOWN
 *   DOWN                --timer-->       ASKING (or DOWN, 5 s later)
 *   DOWN...UP, LOST     --table full-->  DOWN, a new connection at once
 *   UP                  --leave-->       LEAVING --answer--> LEFT
 *   DOWN...ABSENT, LOST --leave-->       LEFT
 *   LEAVING  --owner changes, bus lost-->LEFT
 *   any                 --close-->       CLOSED
 *
 * Leaving the stack's owner or the connection forgets every
 * registration; any other pair changes nothing.
 */
static void
step(bluez_p bz, conn_event ev, const char *owner)
{
	bluez_conn was = bz->conn;

	switch (ev) {
	case EV_OWNER:
		if (was == CONN_LEAVING && strcmp(owner, bz->owner) != 0) {
			/* The stack that held our registrations is gone. */
			forget_all(bz);
			bz->ping = sd_bus_slot_unref(bz->ping);
			bz->conn = CONN_LEFT;
			break;
		}
		if ((was != CONN_ASKING && was != CONN_ABSENT && was != CONN_UP) ||
		    strlen(owner) >= sizeof(bz->owner) ||
		    (was == CONN_UP && strcmp(owner, bz->owner) == 0))
			break;
		/* Whatever an old owner held is gone with it. */
		forget_all(bz);
		strcpy(bz->owner, owner);
		bz->conn = CONN_UP;
		say(bz, "the Bluetooth stack is on the system bus (%s)", owner);
		advance_all(bz);
		hand_out(bz);
		break;
	case EV_NO_OWNER:
		if (was == CONN_LEAVING) {
			forget_all(bz);
			bz->ping = sd_bus_slot_unref(bz->ping);
			bz->conn = CONN_LEFT;
			break;
		}
		if (was != CONN_ASKING && was != CONN_UP)
			break;
		forget_all(bz);
		bz->owner[0] = '\0';
		bz->conn = CONN_ABSENT;
		say(bz, "the Bluetooth stack is not on the system bus; "
		    "records are handed over when it appears");
		break;
	case EV_BUS_LOST:
		/* Dropped from the timer, not inside the bus's dispatch. */
		if (was == CONN_ASKING || was == CONN_ABSENT || was == CONN_UP) {
			bz->conn = CONN_LOST;
		} else if (was == CONN_LEAVING) {
			bz->ping = sd_bus_slot_unref(bz->ping);
			bz->conn = CONN_LEFT;
		}
		break;
	case EV_TIMER:
		if (was == CONN_LOST) {
			say(bz, "lost the system bus; trying again in %d s",
			    RECONNECT_MS / 1000);
			start_over(bz, RECONNECT_MS);
		} else if (was == CONN_DOWN) {
			if (connect_bus(bz) == 0)
				say(bz, "connected to the system bus again");
			else
				bz->reconnect_at = monotonic_ms() + RECONNECT_MS;
		}
		break;
	case EV_LEAVE:
		if (was == CONN_UP)
			withdraw_all(bz);
		else if (was != CONN_LEAVING && was != CONN_CLOSED)
			bz->conn = CONN_LEFT;
		break;
	case EV_LEFT:
		if (was == CONN_LEAVING)
			bz->conn = CONN_LEFT;
		break;
	case EV_FULL:
		/*
		 * Every slot holds a record or one the stack has not answered
		 * for: a new connection frees the withdrawn ones.
		 */
		if (was == CONN_DOWN || was == CONN_ASKING ||
		    was == CONN_ABSENT || was == CONN_UP || was == CONN_LOST) {
			say(bz, "the Bluetooth stack does not answer; "
			    "starting again on a new connection");
			start_over(bz, 0);
		}
		break;
	case EV_CLOSE:
		if (was != CONN_CLOSED) {
			close_for_good(bz);
			bz->conn = CONN_CLOSED;
		}
		break;
	}
	rearm(bz);
}

/* The connection's time, the replaced connection's end, and retries. */
static int
on_timer(sd_event_source *source, uint64_t usec, void *userdata)
{
	bluez_p bz = static_cast<bluez_p>(userdata);
	uint64_t now = monotonic_ms();

	(void)source;
	(void)usec;
	if (bz->retiring != nullptr &&
	    (bz->retire_call == nullptr || now >= bz->retire_until))
		close_retiring(bz);
	if (bz->conn == CONN_LOST ||
	    (bz->conn == CONN_DOWN && now >= bz->reconnect_at))
		step(bz, EV_TIMER, nullptr);
	if (bz->conn == CONN_UP) {
		for (int i = 0; i < bz->top; i++) {
			slot_p s = &bz->slots[i];

			if (s->used && s->retry_at != 0 && s->retry_at <= now)
				advance(bz, s);
		}
		hand_out(bz);
	}
	rearm(bz);
	return 0;
}

bluez_p
bluez_open(bluez_p bz, sd_event *event, int verbose)
{
	int r;

	if (bz == nullptr || event == nullptr || bz->conn != CONN_CLOSED)
		return nullptr;
	memset(bz, 0, sizeof(*bz));
	for (int i = 0; i < SLOTS; i++)
		bz->slots[i].bz = bz;
	bz->verbose = verbose;
	if (getrandom(bz->salt, sizeof(bz->salt), GRND_NONBLOCK) !=
	    static_cast<ssize_t>(sizeof(bz->salt))) {
		/* Unique per run is enough; it need not be secret. */
		uint64_t t = monotonic_ms() ^
		    (static_cast<uint64_t>(getpid()) << 20);

		memcpy(bz->salt, &t, sizeof(t));
	}
	bz->event = sd_event_ref(event);
	r = sd_event_add_time(event, &bz->timer, CLOCK_MONOTONIC, UINT64_MAX,
	    1000, on_timer, bz);
	if (r >= 0)
		r = sd_event_source_set_enabled(bz->timer, SD_EVENT_OFF);
	if (r < 0) {
		say(bz, "no timer (%s): records stay local", strerror(-r));
		bz->timer = sd_event_source_unref(bz->timer);
		bz->event = sd_event_unref(bz->event);
		return nullptr;
	}
	r = connect_bus(bz);
	if (r < 0) {
		say(bz, "no system bus (%s): records stay local",
		    strerror(-r));
		bz->timer = sd_event_source_disable_unref(bz->timer);
		bz->event = sd_event_unref(bz->event);
		return nullptr;
	}
	return bz;
}

void
bluez_close(bluez_p bz)
{
	if (bz == nullptr || bz->conn == CONN_CLOSED)
		return;
	step(bz, EV_CLOSE, nullptr);
	for (int i = 0; i < SLOTS; i++)
		release_slot(bz, &bz->slots[i]);
	bz->timer = sd_event_source_disable_unref(bz->timer);
	bz->event = sd_event_unref(bz->event);
}

void
bluez_publish(bluez_p bz, uint32_t handle, unsigned long client,
    const uint8_t *rec, size_t len)
{
	if (bz == nullptr)
		return;

	slot_p s = find_slot(bz, handle);

	if (s == nullptr && (s = free_slot(bz)) == nullptr) {
		step(bz, EV_FULL, nullptr);
		if ((s = free_slot(bz)) == nullptr)
			return;
	}
	if (!s->used) {
		s->used = 1;
		s->handle = handle;
		if (s - bz->slots >= bz->top)
			bz->top = static_cast<int>(s - bz->slots) + 1;
	}
	s->client = client;
	s->rec = rec;
	s->len = len;
	s->gen++;
	advance(bz, s);
	hand_out(bz);
}

void
bluez_withdraw(bluez_p bz, uint32_t handle)
{
	slot_p s;

	if (bz == nullptr || (s = find_slot(bz, handle)) == nullptr)
		return;
	s->rec = nullptr;
	s->len = 0;
	s->gen++;
	advance(bz, s);
	hand_out(bz);
}

void
bluez_leave(bluez_p bz)
{
	if (bz != nullptr)
		step(bz, EV_LEAVE, nullptr);
}

int
bluez_left(bluez_p bz)
{
	return bz == nullptr || bz->conn == CONN_LEFT;
}
