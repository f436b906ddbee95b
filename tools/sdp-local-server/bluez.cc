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
 * Nothing here waits for the bus: every call is asynchronous, at most one
 * call per record is in flight, and a call that gets no answer times out.
 * The bus connection is attached to the server's sd-event loop, and one
 * timer of the loop takes up retries and reconnections.
 *
 * The stack is followed by the owner of its bus name: when the name gets a
 * new owner, the old owner's registrations are gone and every record is
 * registered again; calls go to the owner's unique name, so a call meant
 * for a stack that has left never reaches its successor.
 *
 * A connection is never closed with registrations it may hold: the stack
 * takes a RegisterProfile it reads after its caller has left as a
 * registration that nobody ends, so the record would stay visible until
 * the stack restarts. Before a connection is closed, every record that
 * may be registered gets an UnregisterProfile on it; the bus hands a
 * connection's messages over in the order they were sent, even after it
 * has closed, so the unregistration reaches the stack after the
 * registration it ends. On the way out, the server also waits (for at
 * most BLUEZ_STOP_MS) until the stack has answered a Ping sent after
 * them: the stack answers its calls in order, so then they are done.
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
#include "xml.h"

#define STACK_NAME	"org.bluez"
#define MANAGER_PATH	"/org/bluez"
#define MANAGER_IFACE	"org.bluez.ProfileManager1"
#define PROFILE_IFACE	"org.bluez.Profile1"
/* Our profile objects: PATH_PREFIX "/record_" and the handle in hex. */
#define PATH_PREFIX	"/org/sdp_local_server"
#define PATH_MAX_LEN	64

#define SLOTS		BLUEZ_SLOTS

typedef bluez_slot_t slot_t;
typedef bluez_slot_p slot_p;
#define CALL_TIMEOUT_US	(5 * 1000000ULL)
#define RETRY_FIRST_MS	500
#define RETRY_MAX_MS	30000
#define RECONNECT_MS	5000
/*
 * Longest wait for the bus to take the unregistrations before a close. A
 * connection replaced by another stays open, in the loop, until the bus
 * has answered a Ping sent after them (so it has read them: a bus may
 * drop what it has not read of a connection that closes), at most
 * RETIRE_MS.
 */
#define FLUSH_MS	1000
#define RETIRE_MS	30000
/*
 * Calls in flight at once: the system bus refuses more than 128 unanswered
 * calls of one connection, and a stack that answers slowly should not
 * see them all at once.
 */
#define MAX_IN_FLIGHT	32

/* One record as XML at a time; sd-bus copies it into the message. */
static char xml_buf[RECORD_XML_MAX];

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

static uint64_t
now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

/* ---- Registrations ---- */

static void advance(bluez_p bz, slot_p s);
static void advance_all(bluez_p bz);
static void drop_connection(bluez_p bz, int reconnect_now);

/*
 * Sets the timer to the next retry or reconnection, or to now when the
 * connection is to be dropped; off when nothing waits.
 */
static void
rearm(bluez_p bz)
{
	uint64_t until = UINT64_MAX;

	if (bz->timer == NULL)
		return;
	if (bz->lost)
		until = 0;
	if (bz->retiring != NULL)
		until = bz->retired ? 0 : bz->retire_until;
	if (bz->bus == NULL && bz->reconnect_at != 0 && bz->reconnect_at < until)
		until = bz->reconnect_at;
	for (int i = 0; i < SLOTS; i++) {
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

/*
 * The connection is to be dropped: done from the timer, not from inside
 * the bus's own dispatch.
 */
static void
lose_connection(bluez_p bz)
{
	bz->lost = 1;
	rearm(bz);
}

/* A failure that is the connection's, not one message's. */
static int
connection_lost(bluez_p bz, int r)
{
	return r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE ||
	    r == -ESHUTDOWN || bz->bus == NULL || sd_bus_is_open(bz->bus) <= 0;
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
	if (s->call == NULL)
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
}

static int
is_error(const sd_bus_message *m, const char *name)
{
	return sd_bus_message_is_method_error((sd_bus_message *)m, name) > 0;
}

static void
retry_later(bluez_p bz, slot_p s)
{
	s->retry_ms = s->retry_ms == 0 ? RETRY_FIRST_MS :
	    s->retry_ms * 2 > RETRY_MAX_MS ? RETRY_MAX_MS : s->retry_ms * 2;
	s->retry_at = now_ms() + s->retry_ms;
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
		lose_connection(bz);
		return;
	}
	if (registering && r != -ENOMEM && r != -ENOBUFS && r != -EAGAIN) {
		char why[128];

		snprintf(why, sizeof(why), "the bus refuses the message (%s)",
		    strerror(-r));
		keep_local(bz, s, why);
		return;
	}
	retry_later(bz, s);
	say(bz, "record 0x%08x: %s; trying again in %u ms", s->handle,
	    strerror(-r), s->retry_ms);
}

/* A call whose outcome is unknown: the slot is tried again later. */
static void
retry_unknown(bluez_p bz, slot_p s, const sd_bus_error *e)
{
	s->state = REG_UNKNOWN;
	retry_later(bz, s);
	say(bz, "record 0x%08x: %s; trying again in %u ms", s->handle,
	    e->message ? e->message : e->name, s->retry_ms);
}

/* After an answer: the slot's next step, and the calls that waited for
 * room in flight. */
static void
answered(bluez_p bz, slot_p s)
{
	advance(bz, s);
	if (bz->in_flight == MAX_IN_FLIGHT - 1)
		advance_all(bz);
}

static int
on_registered(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	slot_p s = (slot_p)userdata;
	bluez_p bz = s->bz;
	const sd_bus_error *e = sd_bus_message_get_error(m);

	(void)ret;
	end_call(bz, s);
	if (e == NULL) {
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
		retry_later(bz, s);
		say(bz, "record 0x%08x: %s; registering under another UUID in "
		    "%u ms", s->handle, e->message ? e->message : e->name,
		    s->retry_ms);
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
	slot_p s = (slot_p)userdata;
	bluez_p bz = s->bz;
	const sd_bus_error *e = sd_bus_message_get_error(m);

	(void)ret;
	end_call(bz, s);
	if (e != NULL && lost_call(m)) {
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
	sd_bus_message *m = NULL;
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

/*
 * Moves one record one step towards what the server wants: registered
 * with its current content, or not at all. Each step is one call.
 */
static void
advance(bluez_p bz, slot_p s)
{
	int r = 0, registering = 0;

	if (!s->used || s->call != NULL || bz->bus == NULL || bz->leaving ||
	    bz->closing)
		return;
	if (bz->owner[0] == '\0') {
		/* The stack is gone, and so are its registrations. */
		s->state = REG_NONE;
		if (s->rec == NULL)
			release_slot(bz, s);
		return;
	}
	if (s->state == REG_NONE && s->rec == NULL) {
		release_slot(bz, s);
		return;
	}
	if (s->retry_at != 0 && now_ms() < s->retry_at)
		return;
	/* A slot left waiting here is taken up when a call ends. */
	s->retry_at = 0;
	if (bz->in_flight >= MAX_IN_FLIGHT)
		return;
	switch (s->state) {
	case REG_NONE:
		registering = 1;
		if (s->failed_gen != s->gen)
			r = send_register(bz, s);
		break;
	case REG_DONE:
		if (s->rec == NULL || s->reg_gen != s->gen)
			r = send_unregister(bz, s);
		break;
	case REG_UNKNOWN:
		r = send_unregister(bz, s);
		break;
	default:
		break;
	}
	if (r < 0)
		send_failed(bz, s, r, registering);
}

static void
advance_all(bluez_p bz)
{
	for (int i = 0; i < SLOTS && bz->bus != NULL; i++)
		advance(bz, &bz->slots[i]);
}

static slot_p
find_slot(bluez_p bz, uint32_t handle)
{
	for (int i = 0; i < SLOTS; i++)
		if (bz->slots[i].used && bz->slots[i].handle == handle)
			return &bz->slots[i];
	return NULL;
}

/* ---- The stack's bus name ---- */

static void
new_owner(bluez_p bz, const char *owner)
{
	if (strlen(owner) >= sizeof(bz->owner) ||
	    strcmp(owner, bz->owner) == 0)
		return;
	/* Whatever the old owner held is gone with it. */
	for (int i = 0; i < SLOTS; i++) {
		slot_p s = &bz->slots[i];

		if (!s->used)
			continue;
		end_call(bz, s);
		s->state = REG_NONE;
		s->failed_gen = 0;
		s->retry_at = 0;
		s->retry_ms = 0;
		if (s->rec == NULL)
			release_slot(bz, s);
	}
	strcpy(bz->owner, owner);
	if (bz->leaving) {
		/* The stack that held our registrations has gone with them. */
		bz->ping = sd_bus_slot_unref(bz->ping);
		bz->left = 1;
		return;
	}
	if (owner[0] == '\0') {
		if (!bz->said_absent)
			say(bz, "the Bluetooth stack is not on the system bus; "
			    "records are handed over when it appears");
		bz->said_absent = 1;
		return;
	}
	bz->said_absent = 0;
	say(bz, "the Bluetooth stack is on the system bus (%s)", owner);
	advance_all(bz);
}

static int
on_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = (bluez_p)userdata;
	const char *name, *old_owner, *owner;

	(void)ret;
	if (bz->closing ||
	    sd_bus_message_read(m, "sss", &name, &old_owner, &owner) < 0 ||
	    strcmp(name, STACK_NAME) != 0)
		return 0;
	new_owner(bz, owner);
	return 0;
}

static int
on_get_owner(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = (bluez_p)userdata;
	const char *owner = "";

	(void)ret;
	bz->owner_call = sd_bus_slot_unref(bz->owner_call);
	if (bz->closing)
		return 0;
	/* An error is NameHasNoOwner: the stack is not there (yet). */
	if (sd_bus_message_get_error(m) == NULL &&
	    sd_bus_message_read(m, "s", &owner) < 0)
		owner = "";
	if (owner[0] == '\0' && bz->owner[0] == '\0' && !bz->said_absent) {
		say(bz, "the Bluetooth stack is not on the system bus; "
		    "records are handed over when it appears");
		bz->said_absent = 1;
	}
	new_owner(bz, owner);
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
	bluez_p bz = (bluez_p)userdata;
	const char *sender = sd_bus_message_get_sender(m);

	if (!sd_bus_message_is_method_call(m, PROFILE_IFACE, NULL))
		return 0;
	if (sender == NULL || bz->owner[0] == '\0' ||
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
		return sd_bus_reply_method_return(m, NULL);
	return 0;
}

/* ---- The connection ---- */

/* The bus library's own end-of-connection message. */
static int
on_disconnected(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = (bluez_p)userdata;

	(void)m;
	(void)ret;
	if (!bz->closing)
		lose_connection(bz);
	return 0;
}

static int
connect_bus(bluez_p bz)
{
	sd_bus *bus = NULL;
	int r = sd_bus_open_system(&bus);

	if (r < 0)
		return r;
	bz->bus = bus;
	r = sd_bus_attach_event(bus, bz->event, SD_EVENT_PRIORITY_NORMAL);
	if (r >= 0)
		r = sd_bus_match_signal_async(bus, &bz->disconnected, NULL,
		    "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
		    "Disconnected", on_disconnected, NULL, bz);
	if (r >= 0)
		r = sd_bus_add_match_async(bus, &bz->match,
	    "type='signal',sender='org.freedesktop.DBus',"
	    "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
	    "member='NameOwnerChanged',arg0='" STACK_NAME "'",
	    on_owner_changed, NULL, bz);
	if (r >= 0)
		r = sd_bus_call_method_async(bus, &bz->owner_call,
		    "org.freedesktop.DBus", "/org/freedesktop/DBus",
		    "org.freedesktop.DBus", "GetNameOwner", on_get_owner, bz,
		    "s", STACK_NAME);
	if (r >= 0)
		r = sd_bus_add_fallback(bus, &bz->object, PATH_PREFIX,
		    on_profile_call, bz);
	if (r < 0) {
		drop_connection(bz, -1);
		return r;
	}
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

	if (bz->bus == NULL || bz->owner[0] == '\0')
		return 0;
	for (int i = 0; i < SLOTS; i++) {
		slot_p s = &bz->slots[i];
		char path[PATH_MAX_LEN];
		sd_bus_message *m = NULL;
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
			r = sd_bus_send(bz->bus, m, NULL);
		sd_bus_message_unref(m);
		if (r < 0)
			return r;
		n++;
	}
	return n;
}

/*
 * Writes what is queued on the connection, for at most `ms`: a bus that
 * does not read cannot hold the server longer. Answers that come meanwhile
 * only end their calls (bz->closing).
 */
static int
unwritten(sd_bus *bus)
{
	int ev = sd_bus_get_events(bus);

	return ev >= 0 && (ev & POLLOUT) && sd_bus_is_open(bus) > 0;
}

static void
flush_for(sd_bus *bus, int ms)
{
	uint64_t end = now_ms() + (uint64_t)ms;

	for (;;) {
		uint64_t now = now_ms();

		if (!unwritten(bus) || now >= end)
			return;

		struct pollfd p = { sd_bus_get_fd(bus), POLLOUT, 0 };

		if (poll(&p, 1, (int)(end - now)) < 0 && errno != EINTR)
			return;
		if (sd_bus_process(bus, NULL) < 0)
			return;
	}
}

/* Closes the connection being replaced, after what it has left to write. */
static void
close_retiring(bluez_p bz, int ms)
{
	if (bz->retiring == NULL)
		return;
	flush_for(bz->retiring, ms);
	bz->retire_call = sd_bus_slot_unref(bz->retire_call);
	bz->retiring = sd_bus_close_unref(bz->retiring);
	bz->retired = 0;
}

/* The bus has read all the replaced connection sent: it may close. */
static int
on_retired(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = (bluez_p)userdata;

	(void)m;
	(void)ret;
	bz->retire_call = sd_bus_slot_unref(bz->retire_call);
	bz->retired = 1;
	rearm(bz);
	return 0;
}

/*
 * Closes the connection, which ends all its registrations the stack has
 * taken, and, through the unregistrations queued first, those it has not
 * read yet. reconnect_now: 1 at once, 0 after RECONNECT_MS, -1 never.
 */
static void
drop_connection(bluez_p bz, int reconnect_now)
{
	int retire = 0, queued = 0;

	if (bz->bus != NULL && sd_bus_is_open(bz->bus) > 0) {
		bz->closing = 1;
		/* bluez_leave has queued them already */
		queued = bz->leaving ? !bz->left : unregister_all(bz) > 0;
		if (queued && reconnect_now >= 0) {
			flush_for(bz->bus, FLUSH_MS);
			/*
			 * The loop goes on with it while the new connection
			 * starts, until the bus has read them.
			 */
			retire = 1;
		} else if (queued) {
			/*
			 * For good: a Ping the bus answers once it has read
			 * them, for at most FLUSH_MS.
			 */
			sd_bus_message *m = NULL;

			if (sd_bus_message_new_method_call(bz->bus, &m,
			    "org.freedesktop.DBus", "/org/freedesktop/DBus",
			    "org.freedesktop.DBus.Peer", "Ping") >= 0)
				(void)sd_bus_call(bz->bus, m,
				    (uint64_t)FLUSH_MS * 1000, NULL, NULL);
			sd_bus_message_unref(m);
		}
		bz->closing = 0;
	}
	for (int i = 0; i < SLOTS; i++) {
		slot_p s = &bz->slots[i];

		end_call(bz, s);
		s->state = REG_NONE;
		s->retry_at = 0;
		s->retry_ms = 0;
		if (s->used && s->rec == NULL)
			release_slot(bz, s);
	}
	bz->lost = 0;
	bz->match = sd_bus_slot_unref(bz->match);
	bz->disconnected = sd_bus_slot_unref(bz->disconnected);
	bz->owner_call = sd_bus_slot_unref(bz->owner_call);
	bz->ping = sd_bus_slot_unref(bz->ping);
	bz->object = sd_bus_slot_unref(bz->object);
	if (retire) {
		close_retiring(bz, FLUSH_MS);
		if (sd_bus_call_method_async(bz->bus, &bz->retire_call,
		    "org.freedesktop.DBus", "/org/freedesktop/DBus",
		    "org.freedesktop.DBus.Peer", "Ping", on_retired, bz,
		    "") < 0)
			bz->retired = 1;
		bz->retiring = bz->bus;
		bz->retire_until = now_ms() + RETIRE_MS;
		bz->bus = NULL;
	} else {
		bz->bus = sd_bus_close_unref(bz->bus);
	}
	bz->owner[0] = '\0';
	bz->reconnect_at = 0;
	if (reconnect_now > 0 && connect_bus(bz) == 0)
		return;
	if (reconnect_now >= 0)
		bz->reconnect_at = now_ms() + RECONNECT_MS;
	rearm(bz);
}

/* Retries, reconnections and a connection to drop. */
static int
on_timer(sd_event_source *source, uint64_t usec, void *userdata)
{
	bluez_p bz = (bluez_p)userdata;
	uint64_t now = now_ms();

	(void)source;
	(void)usec;
	if (bz->retiring != NULL && (bz->retired || now >= bz->retire_until))
		close_retiring(bz, 0);
	if (bz->lost) {
		say(bz, "lost the system bus%s", bz->leaving ? "" :
		    "; trying again in 5 s");
		drop_connection(bz, bz->leaving ? -1 : 0);
		if (bz->leaving)
			bz->left = 1;
	}
	if (bz->bus == NULL && bz->reconnect_at != 0 &&
	    now >= bz->reconnect_at) {
		bz->reconnect_at = 0;
		if (connect_bus(bz) < 0)
			bz->reconnect_at = now + RECONNECT_MS;
		else
			say(bz, "connected to the system bus again");
	}
	/* Calls waiting for their back-off. */
	for (int i = 0; i < SLOTS && bz->bus != NULL; i++) {
		slot_p s = &bz->slots[i];

		if (s->used && s->retry_at != 0 && s->retry_at <= now)
			advance(bz, s);
	}
	rearm(bz);
	return 0;
}

bluez_p
bluez_open(bluez_p bz, sd_event *event, int verbose)
{
	int r;

	if (bz == NULL || event == NULL || bz->open)
		return NULL;
	memset(bz, 0, sizeof(*bz));
	for (int i = 0; i < SLOTS; i++)
		bz->slots[i].bz = bz;
	bz->verbose = verbose;
	if (getrandom(bz->salt, sizeof(bz->salt), GRND_NONBLOCK) !=
	    (ssize_t)sizeof(bz->salt)) {
		/* Unique per run is enough; it need not be secret. */
		uint64_t t = now_ms() ^ ((uint64_t)getpid() << 20);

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
		return NULL;
	}
	r = connect_bus(bz);
	if (r < 0) {
		say(bz, "no system bus (%s): records stay local",
		    strerror(-r));
		bz->timer = sd_event_source_disable_unref(bz->timer);
		bz->event = sd_event_unref(bz->event);
		return NULL;
	}
	bz->open = 1;
	return bz;
}

void
bluez_close(bluez_p bz)
{
	if (bz == NULL || !bz->open)
		return;
	/* The bus ends our registrations with the connection. */
	drop_connection(bz, -1);
	close_retiring(bz, FLUSH_MS);
	for (int i = 0; i < SLOTS; i++)
		release_slot(bz, &bz->slots[i]);
	bz->timer = sd_event_source_disable_unref(bz->timer);
	bz->event = sd_event_unref(bz->event);
	bz->open = 0;
}

void
bluez_publish(bluez_p bz, uint32_t handle, const uint8_t *rec, size_t len)
{
	slot_p s;

	if (bz == NULL)
		return;
	s = find_slot(bz, handle);
	if (s == NULL) {
		for (int i = 0; i < SLOTS && s == NULL; i++)
			if (!bz->slots[i].used)
				s = &bz->slots[i];
		if (s == NULL) {
			/*
			 * Every slot holds a record or one the stack has not
			 * answered for: start over on a new connection, which
			 * frees the withdrawn ones.
			 */
			say(bz, "the Bluetooth stack does not answer; "
			    "starting again on a new connection");
			drop_connection(bz, 1);
			for (int i = 0; i < SLOTS && s == NULL; i++)
				if (!bz->slots[i].used)
					s = &bz->slots[i];
			if (s == NULL)
				return;
		}
		s->used = 1;
		s->handle = handle;
	}
	s->rec = rec;
	s->len = len;
	s->gen++;
	advance(bz, s);
}

void
bluez_withdraw(bluez_p bz, uint32_t handle)
{
	slot_p s;

	if (bz == NULL || (s = find_slot(bz, handle)) == NULL)
		return;
	s->rec = NULL;
	s->len = 0;
	s->gen++;
	advance(bz, s);
}

static int
on_ping(sd_bus_message *m, void *userdata, sd_bus_error *ret)
{
	bluez_p bz = (bluez_p)userdata;
	const sd_bus_error *e = sd_bus_message_get_error(m);

	(void)ret;
	bz->ping = sd_bus_slot_unref(bz->ping);
	bz->left = 1;
	if (e == NULL)
		say(bz, "the Bluetooth stack has withdrawn every record");
	else
		say(bz, "the Bluetooth stack did not answer: %s",
		    e->message ? e->message : e->name);
	return 0;
}

void
bluez_leave(bluez_p bz)
{
	int n, r;

	if (bz == NULL || bz->leaving)
		return;
	bz->leaving = 1;
	bz->reconnect_at = 0;
	if (bz->bus == NULL || bz->owner[0] == '\0') {
		bz->left = 1;
		return;
	}
	/*
	 * The Ping goes after the unregistrations; the stack answers it
	 * when it has read them. Its own timeout is the server's bound.
	 */
	n = r = unregister_all(bz);
	if (r >= 0)
		r = sd_bus_call_method_async(bz->bus, &bz->ping, bz->owner, "/",
		    "org.freedesktop.DBus.Peer", "Ping", on_ping, bz, "");
	if (r < 0) {
		say(bz, "cannot withdraw the records: %s", strerror(-r));
		bz->left = 1;
		return;
	}
	say(bz, "withdrawing %d records from the Bluetooth stack", n);
}

int
bluez_left(bluez_p bz)
{
	return bz == NULL || bz->left;
}
