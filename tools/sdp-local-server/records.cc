// SPDX-License-Identifier: MIT
/*
 * The server's records and who may touch them. A record belongs to the
 * connection that registered it: only that connection changes or removes
 * it, and it goes when the connection closes, so a program that ends or
 * crashes leaves nothing behind. Registering takes root, the server's own
 * user or a member of the server's group, judged from the credentials the
 * kernel gives for the peer; every user has a share of the tables, and root a reserve that no
 * other user can take. Queries are answered for anyone.
 */
#include <sys/types.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "server.h"

/* Handles below this are never handed out (SDP keeps them for itself). */
constexpr uint32_t FIRST_HANDLE = 0x00010000;
constexpr uint32_t LAST_HANDLE = 0xffffffff;

/*
 * Handles start at a random point of their range, so that a new run does
 * not hand out again what the last one did: a program that still holds a
 * handle from before a restart names no other program's record with it.
 */
void
records_init(server_p sv)
{
	uint32_t r;

	for (int i = 0; i < MAX_RECORDS; i++)
		sv->records[i].rec = sv->bodies[i];

	if (getrandom(&r, sizeof(r), GRND_NONBLOCK) !=
	    static_cast<ssize_t>(sizeof(r))) {
		/* Early in boot: the clock and pid still differ run to run. */
		struct timespec ts;

		clock_gettime(CLOCK_REALTIME, &ts);
		r = static_cast<uint32_t>(ts.tv_nsec) * 2654435761u ^
		    static_cast<uint32_t>(ts.tv_sec) ^
		    (static_cast<uint32_t>(getpid()) << 16);
	}
	sv->next_handle = FIRST_HANDLE + r % (LAST_HANDLE - FIRST_HANDLE + 1);
}

/*
 * Takes the peer's user and decides whether it may register. Credentials
 * are those of the process that connected, as the kernel recorded them;
 * the supplementary groups count too.
 */
void
client_credentials(server_p sv, client_p c)
{
	struct ucred cred;
	socklen_t len = sizeof(cred);

	c->privileged = 0;
	c->uid = static_cast<uid_t>(-1);
	if (getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
		return;
	c->uid = cred.uid;
	/* The server's own user: a user's private server serves its user. */
	if (cred.uid == 0 || cred.uid == geteuid() ||
	    (sv->have_group && cred.gid == sv->gid)) {
		c->privileged = 1;
		return;
	}
	if (!sv->have_group)
		return;
	len = sizeof(sv->peer_groups);
	if (getsockopt(c->fd, SOL_SOCKET, SO_PEERGROUPS, sv->peer_groups,
	    &len) < 0)
		return;
	for (size_t i = 0; i < len / sizeof(gid_t); i++)
		if (sv->peer_groups[i] == sv->gid)
			c->privileged = 1;
}

/* A new connection within its user's share and outside root's reserve. */
int
client_allowed(server_p sv, client_p c)
{
	if (c->uid == 0)
		return 1;
	if (sv->nclients > MAX_CLIENTS - ROOT_RESERVE_CLIENTS)
		return 0;

	unsigned n = 0;

	for (int i = 0; i < MAX_CLIENTS; i++)
		if (sv->clients[i].fd >= 0 && sv->clients[i].uid == c->uid)
			n++;
	return n <= sv->user_clients;	/* c itself is counted */
}

static record_p
find_record(server_p sv, uint32_t handle)
{
	for (int i = 0; i < MAX_RECORDS; i++)
		if (sv->records[i].used && sv->records[i].handle == handle)
			return &sv->records[i];
	return nullptr;
}

/* The next handle of the range not in use, wrapping within the range. */
static uint32_t
new_handle(server_p sv)
{
	for (;;) {
		uint32_t h = sv->next_handle;

		sv->next_handle = h == LAST_HANDLE ? FIRST_HANDLE : h + 1;
		if (h >= FIRST_HANDLE && find_record(sv, h) == nullptr)
			return h;
	}
}

/*
 * After every add, change or remove: what queries see. The records stay in
 * table order, which a record keeps for its whole life, as continuations
 * need; a continuation that covers a record that changed or went knows it
 * by the record's version.
 */
static void
records_changed(server_p sv)
{
	size_t n = 0;

	for (int i = 0; i < MAX_RECORDS; i++) {
		record_p r = &sv->records[i];

		if (!r->used)
			continue;
		sv->refs[n].handle = r->handle;
		sv->refs[n].rec = r->rec;
		sv->refs[n].len = r->len;
		sv->refs[n].version = r->version;
		n++;
	}
	sv->nrecords = static_cast<int>(n);
}

static void
remove_record(server_p sv, record_p r)
{
	r->used = 0;
	bluez_withdraw(sv->bz, r->handle);
}

static uint16_t
do_register(server_p sv, client_p c, const uint8_t *param, uint32_t len,
    uint32_t *handle)
{
	static const uint8_t any[6] = {0, 0, 0, 0, 0, 0};

	if (len < SDP_REGISTER_REQUEST_FIXED - sizeof(sdp_pdu_t) + 1)
		return SDP_ERR_INVALID_PDU_SIZE;
	if (!c->privileged)
		return ERR_NOT_PERMITTED;
	/*
	 * The stack serves a record on every adapter and cannot keep one to
	 * a single adapter: served wider than asked would be a wrong result.
	 */
	if (memcmp(param + 2, any, sizeof(any)) != 0)
		return ERR_ADDRESS;

	record_p r = nullptr;
	unsigned mine = 0;

	for (int i = 0; i < MAX_RECORDS; i++) {
		if (!sv->records[i].used) {
			if (r == nullptr)
				r = &sv->records[i];
		} else if (sv->records[i].uid == c->uid) {
			mine++;
		}
	}
	if (r == nullptr)
		return SDP_ERR_NO_RESOURCES;
	if (c->uid != 0) {
		if (mine >= sv->user_records)
			return ERR_USER_LIMIT;
		if (sv->nrecords >= MAX_RECORDS - ROOT_RESERVE_RECORDS)
			return SDP_ERR_NO_RESOURCES;
	}

	uint16_t uuid = static_cast<uint16_t>((param[0] << 8) | param[1]);
	uint32_t h = new_handle(sv);
	/* The slot is free: nothing reads it until it is marked used. */
	size_t n = record_build(h, uuid, param + 8, len - 8, r->rec);

	if (n == 0)
		return SDP_ERR_INVALID_SYNTAX;
	r->used = 1;
	r->owner = static_cast<int>(c - sv->clients);
	r->uid = c->uid;
	r->uuid = uuid;
	r->handle = h;
	r->version = ++sv->version;
	r->len = static_cast<uint32_t>(n);
	records_changed(sv);
	bluez_publish(sv->bz, h, c->id, r->rec, n);
	*handle = h;
	return ERR_NONE;
}

/* The record named at param, if this client may change or remove it. */
static uint16_t
owned_record(server_p sv, client_p c, const uint8_t *param, record_p *rp)
{
	if (!c->privileged)
		return ERR_NOT_PERMITTED;
	*rp = find_record(sv, get32(param));
	if (*rp == nullptr)
		return SDP_ERR_INVALID_HANDLE;
	if ((*rp)->owner != static_cast<int>(c - sv->clients))
		return ERR_NOT_OWNER;
	return ERR_NONE;
}

static uint16_t
do_unregister(server_p sv, client_p c, const uint8_t *param, uint32_t len)
{
	if (len != SDP_UNREGISTER_REQUEST_SIZE - sizeof(sdp_pdu_t))
		return SDP_ERR_INVALID_PDU_SIZE;

	record_p r;
	uint16_t code = owned_record(sv, c, param, &r);

	if (code != ERR_NONE)
		return code;
	remove_record(sv, r);
	records_changed(sv);
	return ERR_NONE;
}

static uint16_t
do_change(server_p sv, client_p c, const uint8_t *param, uint32_t len)
{
	if (len < SDP_CHANGE_REQUEST_FIXED - sizeof(sdp_pdu_t) + 1)
		return SDP_ERR_INVALID_PDU_SIZE;

	record_p r;
	uint16_t code = owned_record(sv, c, param, &r);

	if (code != ERR_NONE)
		return code;

	/* The class it was registered with stays the default. */
	size_t n = record_build(r->handle, r->uuid, param + 4, len - 4,
	    sv->build);

	if (n == 0)
		return SDP_ERR_INVALID_SYNTAX;
	/*
	 * Data that builds the record as it is (the same bytes, or another
	 * encoding of them) changes nothing: the stack is not asked to
	 * register it again, and answers being read go on.
	 */
	if (n == r->len && memcmp(r->rec, sv->build, n) == 0) {
		verbose(sv, "record 0x%08x: unchanged", r->handle);
		return ERR_NONE;
	}
	memcpy(r->rec, sv->build, n);
	r->version = ++sv->version;
	r->len = static_cast<uint32_t>(n);
	records_changed(sv);
	bluez_publish(sv->bz, r->handle, c->id, r->rec, n);
	return ERR_NONE;
}

/* The connection is closing: its records go with it. */
void
drop_records_of(server_p sv, client_p c)
{
	int dropped = 0;

	for (int i = 0; i < MAX_RECORDS; i++) {
		record_p r = &sv->records[i];

		if (r->used && r->owner == static_cast<int>(c - sv->clients)) {
			verbose(sv, "client %lu: record 0x%08x removed", c->id,
			    r->handle);
			remove_record(sv, r);
			dropped = 1;
		}
	}
	if (dropped)
		records_changed(sv);
}

static int
is_query(uint8_t pid)
{
	return pid == PDU_SEARCH_REQ || pid == PDU_ATTR_REQ ||
	    pid == PDU_SEARCH_ATTR_REQ;
}

/*
 * Builds the answer to the request of n bytes (n as MSG_TRUNC reports it)
 * from client c: a standard query gets its standard answer, every other
 * request one PDU 0x01 with an error code, 0 for success, and the new
 * handle after a register.
 */
void
answer_request(server_p sv, client_p c, ssize_t n, answer_p a)
{
	const sdp_pdu_t *pdu = reinterpret_cast<const sdp_pdu_t *>(sv->req);
	uint16_t tid = 0;
	uint16_t code;
	uint32_t handle = 0;
	uint8_t pid = 0;

	if (n >= static_cast<ssize_t>(sizeof(sdp_pdu_t)) &&
	    n <= static_cast<ssize_t>(sizeof(sv->req)) && is_query(pdu->pid)) {
		a->len = static_cast<uint16_t>(query_answer(sv->req,
		    static_cast<size_t>(n), sv->refs,
		    static_cast<size_t>(sv->nrecords), sv->version, a->bytes,
		    sizeof(a->bytes)));
		verbose(sv, "request 0x%02x tid %u: answer 0x%02x, %u bytes "
		    "(client %lu)", pdu->pid, get16(sv->req + 1), a->bytes[0],
		    a->len, c->id);
		return;
	}
	if (n < static_cast<ssize_t>(sizeof(sdp_pdu_t))) {
		code = SDP_ERR_INVALID_PDU_SIZE;
	} else {
		pid = pdu->pid;
		tid = get16(sv->req + 1);
		uint32_t len = get16(sv->req + 3);
		const uint8_t *param = sv->req + sizeof(sdp_pdu_t);

		if (n > static_cast<ssize_t>(sizeof(sv->req)) ||
		    static_cast<size_t>(n) - sizeof(sdp_pdu_t) != len)
			code = SDP_ERR_INVALID_PDU_SIZE;
		else if (pid == SDP_PDU_SERVICE_REGISTER_REQUEST)
			code = do_register(sv, c, param, len, &handle);
		else if (pid == SDP_PDU_SERVICE_UNREGISTER_REQUEST)
			code = do_unregister(sv, c, param, len);
		else if (pid == SDP_PDU_SERVICE_CHANGE_REQUEST)
			code = do_change(sv, c, param, len);
		else
			code = SDP_ERR_INVALID_SYNTAX;
		if (code == ERR_NONE && pid != SDP_PDU_SERVICE_REGISTER_REQUEST)
			handle = get32(param);
	}

	a->len = SDP_ERROR_RESPONSE_SIZE;
	if (code == ERR_NONE && pid == SDP_PDU_SERVICE_REGISTER_REQUEST) {
		a->len = SDP_REGISTER_RESPONSE_SIZE;
		put32(a->bytes + PDU_HEADER + 2, handle);
	}
	a->bytes[0] = SDP_PDU_ERROR_RESPONSE;
	put16(a->bytes + 1, tid);
	put16(a->bytes + 3, static_cast<uint16_t>(a->len - PDU_HEADER));
	put16(a->bytes + PDU_HEADER, code);

	if (code == ERR_NONE)
		verbose(sv, "request 0x%02x tid %u: record 0x%08x ok "
		    "(client %lu)", pid, tid, handle, c->id);
	else
		verbose(sv, "request 0x%02x tid %u: error 0x%04x (client %lu)",
		    pid, tid, code, c->id);
}
