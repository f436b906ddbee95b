// SPDX-License-Identifier: MIT
/*
 * The answers to the three standard SDP requests about served records.
 *
 * Answers are stateless: a continuation state says where the cut answer
 * goes on and which records the rest of it covers, and a later request
 * resumes by building the same answer again and skipping what was sent.
 * An answer is the records as they were when its first part was sent:
 * a record registered or changed since (its version is newer) is not in
 * it. The state holds
 *
 *   the handle of the record the next part starts in (for a search: the
 *     next handle to send) (4 bytes),
 *   the offset into that record's attribute list (for a search: the
 *     handles already sent) (2),
 *   the low half of the version counter when the answer began (4),
 *   a check (6): a hash of the request, of the bytes above, and of the
 *     handle and version of every record that the rest of the answer
 *     covers.
 *
 * A state is refused when the check differs, that is when one of those
 * records has changed or gone; records the answer has already sent, and
 * records that are not in it, may change as they like. The records must
 * keep their order for as long as they stay.
 */
#include "codec-int.h"
#include "record.h"

#include <string.h>

namespace {

constexpr int MAX_PATTERN = 12;		/* UUIDs in a ServiceSearchPattern */
constexpr uint16_t MIN_ATTR_BYTES = 7;	/* smallest MaximumAttributeByteCount */
constexpr size_t CONT_LEN = 16;		/* our continuation state */
constexpr size_t CONT_SIGNED = 10;	/* its bytes the check covers */
constexpr uint64_t CHECK_MASK = 0xffffffffffffu;	/* 48 bits */

/* FNV-1a, 64 bits: tells one request or record set from another, no
 * secret. */
constexpr uint64_t FNV_BASIS = 14695981039346656037u;
constexpr uint64_t FNV_PRIME = 1099511628211u;

/* A parsed request: what every kind shares. */
struct query {
	uint8_t pid;
	uint16_t tid;
	uint8_t pattern[MAX_PATTERN][16];
	int npattern;
	uint16_t max_records;	/* ServiceSearch */
	uint32_t handle;	/* ServiceAttribute */
	uint16_t max_bytes;	/* the attribute requests */
	const uint8_t *ids_at;	/* AttributeIDList */
	const uint8_t *ids;	/* its content */
	const uint8_t *ids_end;
	uint64_t hash;		/* of everything that shapes the answer */
	uint64_t since;		/* the answer holds records of this version
				   and older */
	int cont;		/* a continuation state came with it */
	const uint8_t *cont_at;	/* its bytes */
	uint32_t cont_handle;
	uint16_t cont_off;
	uint32_t cont_stamp;
	uint64_t cont_check;
};
typedef struct query query_t;
typedef struct query *query_p;

size_t
error_rsp(uint16_t tid, uint16_t code, uint8_t *rsp, size_t rspcap)
{
	if (rspcap < PDU_HEADER + 2)
		return 0;
	rsp[0] = PDU_ERROR_RSP;
	put16(rsp + 1, tid);
	put16(rsp + 3, 2);
	put16(rsp + 5, code);
	return PDU_HEADER + 2;
}

uint64_t
hash_bytes(uint64_t h, const uint8_t *p, size_t len)
{
	while (len-- > 0) {
		h ^= *p++;
		h *= FNV_PRIME;
	}
	return h;
}

int
parse_pattern(query_p q, const uint8_t **pp, const uint8_t *end)
{
	de_t seq, e;

	if (de_read(*pp, end, &seq) < 0 || seq.type != DE_SEQ)
		return -1;
	q->npattern = 0;
	for (const uint8_t *p = seq.val; p < seq.next; p = e.next) {
		if (q->npattern == MAX_PATTERN ||
		    de_read(p, seq.next, &e) < 0 ||
		    de_uuid128(&e, q->pattern[q->npattern]) < 0)
			return -1;
		q->npattern++;
	}
	if (q->npattern == 0)
		return -1;
	*pp = seq.next;
	return 0;
}

/*
 * AttributeIDList: IDs (uint16) and ranges (uint32, first ID in the upper
 * half), ascending and not overlapping, so that picking the attributes of
 * a record is one walk over both.
 */
int
parse_ids(query_p q, const uint8_t **pp, const uint8_t *end)
{
	de_t seq, e;
	long last = -1;

	if (de_read(*pp, end, &seq) < 0 || seq.type != DE_SEQ ||
	    seq.len == 0)
		return -1;
	for (const uint8_t *p = seq.val; p < seq.next; p = e.next) {
		long lo, hi;

		if (de_read(p, seq.next, &e) < 0 || e.type != DE_UINT)
			return -1;
		if (e.len == 2) {
			lo = hi = get16(e.val);
		} else if (e.len == 4) {
			lo = get16(e.val);
			hi = get16(e.val + 2);
		} else {
			return -1;
		}
		if (lo > hi || lo <= last)
			return -1;
		last = hi;
	}
	q->ids_at = *pp;
	q->ids = seq.val;
	q->ids_end = seq.next;
	*pp = seq.next;
	return 0;
}

/*
 * Reads the request into `q`. Returns 0, or the error code to answer
 * with.
 */
uint16_t
parse_query(const uint8_t *req, size_t reqlen, query_p q)
{
	const uint8_t *p = req + PDU_HEADER, *end = req + reqlen;

	if (get16(req + 3) != reqlen - PDU_HEADER)
		return SDP_ERR_INVALID_PDU_SIZE;
	switch (q->pid) {
	case PDU_SEARCH_REQ:
		if (parse_pattern(q, &p, end) < 0)
			return SDP_ERR_INVALID_SYNTAX;
		if (end - p < 2)
			return SDP_ERR_INVALID_PDU_SIZE;
		q->max_records = get16(p);
		p += 2;
		if (q->max_records == 0)
			return SDP_ERR_INVALID_SYNTAX;
		break;
	case PDU_ATTR_REQ:
		if (end - p < 6)
			return SDP_ERR_INVALID_PDU_SIZE;
		q->handle = get32(p);
		q->max_bytes = get16(p + 4);
		p += 6;
		if (q->max_bytes < MIN_ATTR_BYTES ||
		    parse_ids(q, &p, end) < 0)
			return SDP_ERR_INVALID_SYNTAX;
		break;
	case PDU_SEARCH_ATTR_REQ:
		if (parse_pattern(q, &p, end) < 0)
			return SDP_ERR_INVALID_SYNTAX;
		if (end - p < 2)
			return SDP_ERR_INVALID_PDU_SIZE;
		q->max_bytes = get16(p);
		p += 2;
		if (q->max_bytes < MIN_ATTR_BYTES ||
		    parse_ids(q, &p, end) < 0)
			return SDP_ERR_INVALID_SYNTAX;
		break;
	default:
		return SDP_ERR_INVALID_SYNTAX;
	}

	/*
	 * The hash covers the PDU id and the parameters before the
	 * continuation state, except MaximumAttributeByteCount: a client may
	 * ask for the rest in other sizes.
	 */
	uint64_t h = hash_bytes(FNV_BASIS, &q->pid, 1);
	size_t params = static_cast<size_t>(p - req) - PDU_HEADER;

	if (q->pid == PDU_ATTR_REQ) {
		h = hash_bytes(h, req + PDU_HEADER, 4);
		h = hash_bytes(h, req + PDU_HEADER + 6, params - 6);
	} else if (q->pid == PDU_SEARCH_ATTR_REQ) {
		/* the pattern, then the ID list with its header */
		const uint8_t *ids = q->ids_at;

		h = hash_bytes(h, req + PDU_HEADER,
		    static_cast<size_t>(ids - 2 - req) - PDU_HEADER);
		h = hash_bytes(h, ids, static_cast<size_t>(p - ids));
	} else {
		h = hash_bytes(h, req + PDU_HEADER, params);
	}
	q->hash = h;

	if (p == end)
		return SDP_ERR_INVALID_PDU_SIZE;
	size_t info = *p++;

	if (static_cast<size_t>(end - p) != info)
		return SDP_ERR_INVALID_PDU_SIZE;
	q->cont = info != 0;
	if (!q->cont)
		return 0;
	if (info != CONT_LEN)
		return SDP_ERR_INVALID_CONT;
	q->cont_at = p;
	q->cont_handle = get32(p);
	q->cont_off = get16(p + 4);
	q->cont_stamp = get32(p + 6);
	q->cont_check = get_be(p + 10, 6);
	return 0;
}

/*
 * Marks in *found the pattern UUIDs among the elements of [p, end),
 * sequences and alternatives included.
 */
void
find_uuids(const query_t *q, const uint8_t *p, const uint8_t *end,
    unsigned *found, int depth)
{
	de_t e;
	uint8_t u[16];

	while (p < end && de_read(p, end, &e) == 0) {
		if (de_uuid128(&e, u) == 0) {
			for (int i = 0; i < q->npattern; i++)
				if (memcmp(u, q->pattern[i], 16) == 0)
					*found |= 1u << i;
		} else if (de_is_container(&e) && depth > 0) {
			find_uuids(q, e.val, e.next, found, depth - 1);
		}
		p = e.next;
	}
}

struct window;
size_t list_content(const query_t *q, const record_ref_t *r,
    struct window *w);

/*
 * A record this answer holds: one the server can have built, as old as
 * the answer, for the searches one with every UUID of the pattern, and
 * for ServiceSearchAttribute one with any of the attributes asked for
 * (the Bluetooth stack's server leaves the others out, and remote devices
 * see that).
 */
bool
covered(const query_t *q, const record_ref_t *r)
{
	if (r->rec == nullptr || r->len > RECORD_MAX || r->version > q->since)
		return false;
	if (q->pid == PDU_ATTR_REQ)
		return true;

	unsigned found = 0;

	find_uuids(q, r->rec, r->rec + r->len, &found, DE_MAX_DEPTH);
	return found == (1u << q->npattern) - 1 &&
	    (q->pid != PDU_SEARCH_ATTR_REQ || list_content(q, r, nullptr) > 0);
}

/* The index of the record with `handle`, or n. */
size_t
index_of(const record_ref_t *recs, size_t n, uint32_t handle)
{
	size_t i = 0;

	while (i < n && recs[i].handle != handle)
		i++;
	return i;
}

/*
 * The check of a continuation state whose first CONT_SIGNED bytes are
 * `state`: over the request, those bytes and the first `limit` records
 * the answer holds from record `from` on.
 */
uint64_t
check_of(const query_t *q, const uint8_t *state, const record_ref_t *recs,
    size_t n, size_t from, size_t limit)
{
	uint64_t h = hash_bytes(q->hash, state, CONT_SIGNED);

	for (size_t i = from; i < n && limit > 0; i++) {
		if (!covered(q, &recs[i]))
			continue;

		uint8_t b[12];

		put32(b, recs[i].handle);
		put32(b + 4, static_cast<uint32_t>(recs[i].version >> 32));
		put32(b + 8, static_cast<uint32_t>(recs[i].version));
		h = hash_bytes(h, b, sizeof(b));
		limit--;
	}
	return h & CHECK_MASK;
}

/*
 * Writes the continuation state (with its length byte) at p: the answer
 * goes on at record `at`, `off` bytes into its list (or after `off`
 * handles), and `limit` records from there on are still to come.
 */
uint8_t *
put_cont(uint8_t *p, const query_t *q, const record_ref_t *recs, size_t n,
    size_t at, size_t off, size_t limit)
{
	p[0] = CONT_LEN;
	put32(p + 1, recs[at].handle);
	put16(p + 5, static_cast<uint16_t>(off));
	put32(p + 7, static_cast<uint32_t>(q->since));

	uint64_t check = check_of(q, p + 1, recs, n, at, limit);

	put16(p + 11, static_cast<uint16_t>(check >> 32));
	put32(p + 13, static_cast<uint32_t>(check));
	return p + 1 + CONT_LEN;
}

/*
 * The state that came with the request, if the rest of its answer is what
 * it was: the index of the record it goes on at, or n when it is refused.
 * `limit` records from there on are checked (the searches: as many as
 * are left of the answer).
 */
size_t
resume_at(const query_t *q, const record_ref_t *recs, size_t n,
    size_t limit)
{
	size_t i = index_of(recs, n, q->cont_handle);

	if (i == n || !covered(q, &recs[i]) ||
	    check_of(q, q->cont_at, recs, n, i, limit) != q->cont_check)
		return n;
	return i;
}

/*
 * Where part of an answer goes: of the bytes passed through it, those from
 * offset `skip` on, at most `room` of them, are copied to `dst`.
 */
struct window {
	uint8_t *dst;
	size_t skip;		/* bytes of the list before the window */
	size_t room;		/* bytes the window still takes */
	size_t pos;		/* bytes of the list passed so far */
	size_t copied;
};
typedef struct window window_t;
typedef struct window *window_p;

void
window_put(window_p w, const uint8_t *src, size_t len)
{
	size_t start = w->pos, stop = w->pos + len;

	w->pos = stop;
	if (w->dst == nullptr || stop <= w->skip || w->room == 0)
		return;
	if (start < w->skip) {
		src += w->skip - start;
		len -= w->skip - start;
	}
	if (len > w->room)
		len = w->room;
	memcpy(w->dst + w->copied, src, len);
	w->copied += len;
	w->room -= len;
}

/*
 * The content of record r's attribute list for the request. Both the
 * record's IDs and the request's are ascending: one walk over the two.
 */
size_t
list_content(const query_t *q, const record_ref_t *r, window_p w)
{
	de_t rec, val, want;
	size_t size = 0;
	const uint8_t *p, *v, *ip = q->ids;
	uint16_t id, hi = 0;

	if (de_read(r->rec, r->rec + r->len, &rec) < 0 ||
	    de_read(ip, q->ids_end, &want) < 0)
		return 0;
	hi = want.len == 4 ? get16(want.val + 2) : get16(want.val);
	for (p = rec.val; p < rec.next; p = val.next) {
		if (de_read_attr_id(p, rec.next, &id, &v) < 0 ||
		    de_read(v, rec.next, &val) < 0)
			break;
		while (id > hi) {
			ip = want.next;
			if (ip >= q->ids_end)
				return size;
			de_read(ip, q->ids_end, &want);
			hi = want.len == 4 ? get16(want.val + 2) :
			    get16(want.val);
		}
		if (id < get16(want.val))
			continue;

		size_t len = static_cast<size_t>(val.next - p);

		size += len;
		if (w != nullptr)
			window_put(w, p, len);
	}
	return size;
}

/* Record r's whole attribute list (header and content) through `w`. */
size_t
list_through(const query_t *q, const record_ref_t *r, window_p w)
{
	uint8_t hdr[DE_HEADER_MAX];
	size_t content = list_content(q, r, nullptr);
	size_t hlen = de_put_header(hdr, DE_SEQ, content);

	if (w != nullptr) {
		window_put(w, hdr, hlen);
		if (w->room > 0 && w->pos + content > w->skip)
			list_content(q, r, w);
		else
			w->pos += content;
	}
	return hlen + content;
}

/* Header of a response whose parameters end at `end`. */
size_t
finish(uint8_t *rsp, uint8_t pid, uint16_t tid, const uint8_t *end)
{
	size_t len = static_cast<size_t>(end - rsp);

	rsp[0] = pid;
	put16(rsp + 1, tid);
	put16(rsp + 3, static_cast<uint16_t>(len - PDU_HEADER));
	return len;
}

/* Records the answer holds from record i on, at most `limit`. */
size_t
count_from(const query_t *q, const record_ref_t *recs, size_t n, size_t i,
    size_t limit)
{
	size_t count = 0;

	for (; i < n && count < limit; i++)
		count += covered(q, &recs[i]);
	return count;
}

size_t
answer_search(const query_t *q, const record_ref_t *recs, size_t n,
    uint8_t *rsp, size_t rspcap)
{
	size_t start = 0, sent = 0, left;

	if (q->cont) {
		sent = q->cont_off;
		if (sent >= q->max_records)
			return error_rsp(q->tid, SDP_ERR_INVALID_CONT, rsp,
			    rspcap);
		/* as many as were left when the state was made, if they
		   are the same records */
		size_t i = index_of(recs, n, q->cont_handle);

		left = count_from(q, recs, n, i, q->max_records - sent);
		start = resume_at(q, recs, n, left);
		if (start == n)
			return error_rsp(q->tid, SDP_ERR_INVALID_CONT, rsp,
			    rspcap);
	} else {
		left = count_from(q, recs, n, 0, q->max_records);
	}

	/* header, two counts, handles, continuation state */
	size_t fit = (rspcap - PDU_HEADER - 4 - 1) / 4;

	if (fit < left)
		fit = (rspcap - PDU_HEADER - 4 - 1 - CONT_LEN) / 4;

	uint8_t *o = rsp + PDU_HEADER + 4;
	size_t cur = 0, i;

	for (i = start; i < n && cur < left && cur < fit; i++) {
		if (!covered(q, &recs[i]))
			continue;
		put32(o, recs[i].handle);
		o += 4;
		cur++;
	}
	put16(rsp + PDU_HEADER, static_cast<uint16_t>(sent + left));
	put16(rsp + PDU_HEADER + 2, static_cast<uint16_t>(cur));
	if (cur < left) {
		while (i < n && !covered(q, &recs[i]))
			i++;
		o = put_cont(o, q, recs, n, i, sent + cur, left - cur);
	} else {
		*o++ = 0;
	}
	return finish(rsp, PDU_SEARCH_RSP, q->tid, o);
}

/*
 * Bytes of attribute list a response may carry: the client's maximum and
 * what fits, without a continuation state or with one.
 */
size_t
room_last(const query_t *q, size_t rspcap)
{
	size_t room = rspcap - PDU_HEADER - 2 - 1;

	return room < q->max_bytes ? room : q->max_bytes;
}

size_t
room_cut(const query_t *q, size_t rspcap)
{
	size_t room = rspcap - PDU_HEADER - 2 - 1 - CONT_LEN;

	return room < q->max_bytes ? room : q->max_bytes;
}

/* The room for an answer of which `left` bytes remain. */
size_t
attr_room(const query_t *q, size_t left, size_t rspcap)
{
	return left <= room_last(q, rspcap) ? left : room_cut(q, rspcap);
}

size_t
answer_attr(const query_t *q, const record_ref_t *recs, size_t n,
    uint8_t *rsp, size_t rspcap)
{
	size_t at = index_of(recs, n, q->handle);

	if (at == n || !covered(q, &recs[at]))
		/* a record that came after the answer began is none of it */
		return error_rsp(q->tid, q->cont && at < n ?
		    SDP_ERR_INVALID_CONT : SDP_ERR_INVALID_HANDLE, rsp, rspcap);

	const record_ref_t *r = &recs[at];
	size_t whole = list_through(q, r, nullptr);
	size_t off = q->cont ? q->cont_off : 0;

	if (q->cont && (q->cont_handle != q->handle || off >= whole ||
	    resume_at(q, recs, n, 1) != at))
		return error_rsp(q->tid, SDP_ERR_INVALID_CONT, rsp, rspcap);

	window_t w = {rsp + PDU_HEADER + 2, off, 0, 0, 0};

	w.room = attr_room(q, whole - off, rspcap);
	list_through(q, r, &w);

	uint8_t *o = w.dst + w.copied;

	put16(rsp + PDU_HEADER, static_cast<uint16_t>(w.copied));
	if (off + w.copied < whole)
		o = put_cont(o, q, recs, n, at, off + w.copied, 1);
	else
		*o++ = 0;
	return finish(rsp, PDU_ATTR_RSP, q->tid, o);
}

/*
 * Copies the lists of the records the answer holds from record `i` on,
 * starting `skip` bytes into the first one, to `dst`: at most `room`
 * bytes. Returns the bytes copied; when some are left, *more is set and
 * *rec_at and *off_at say where they start.
 */
size_t
fill_lists(const query_t *q, const record_ref_t *recs, size_t n, size_t i,
    size_t skip, uint8_t *dst, size_t room, bool *more, size_t *rec_at,
    size_t *off_at)
{
	size_t copied = 0;

	*more = false;
	for (; i < n; i++) {
		if (!covered(q, &recs[i]))
			continue;
		if (room == 0) {
			*more = true;
			*rec_at = i;
			*off_at = 0;
			break;
		}

		window_t w = {dst + copied, skip, room, 0, 0};
		size_t whole = list_through(q, &recs[i], &w);

		copied += w.copied;
		room -= w.copied;
		if (skip + w.copied < whole) {
			*more = true;
			*rec_at = i;
			*off_at = skip + w.copied;
			break;
		}
		skip = 0;
	}
	return copied;
}

/*
 * ServiceSearchAttribute: a sequence of the lists of the records the
 * answer holds. The outer sequence's header goes out whole in the first
 * answer (an answer carries at least MIN_ATTR_BYTES); later answers
 * resume at a record and an offset into that record's list.
 */
size_t
answer_search_attr(const query_t *q, const record_ref_t *recs, size_t n,
    uint8_t *rsp, size_t rspcap)
{
	uint8_t *dst = rsp + PDU_HEADER + 2;
	size_t copied, rec_at = 0, off_at = 0;
	bool more;

	if (!q->cont) {
		/* the header needs the length of the whole */
		size_t left = 0;

		for (size_t k = 0; k < n; k++)
			if (covered(q, &recs[k]))
				left += list_through(q, &recs[k], nullptr);

		size_t hlen = de_put_header(dst, DE_SEQ, left);
		size_t room = attr_room(q, hlen + left, rspcap) - hlen;

		copied = hlen + fill_lists(q, recs, n, 0, 0, dst + hlen, room,
		    &more, &rec_at, &off_at);
	} else {
		size_t i = resume_at(q, recs, n, n), skip = q->cont_off;

		if (i == n || skip >= list_through(q, &recs[i], nullptr))
			return error_rsp(q->tid, SDP_ERR_INVALID_CONT, rsp,
			    rspcap);
		/*
		 * Whether the rest fits without a continuation state shows by
		 * trying; sizing the rest first would mean listing every
		 * later record for each answer.
		 */
		copied = fill_lists(q, recs, n, i, skip, dst,
		    room_last(q, rspcap), &more, &rec_at, &off_at);
		if (more)
			copied = fill_lists(q, recs, n, i, skip, dst,
			    room_cut(q, rspcap), &more, &rec_at, &off_at);
	}

	uint8_t *o = dst + copied;

	put16(rsp + PDU_HEADER, static_cast<uint16_t>(copied));
	if (more)
		o = put_cont(o, q, recs, n, rec_at, off_at, n);
	else
		*o++ = 0;
	return finish(rsp, PDU_SEARCH_ATTR_RSP, q->tid, o);
}

} // namespace

size_t
query_answer(const uint8_t *req, size_t reqlen, const record_ref_t *recs,
    size_t n, uint64_t now, uint8_t *rsp, size_t rspcap)
{
	query_t q;

	if (rsp == nullptr || rspcap < PDU_HEADER + 2)
		return 0;
	if (req == nullptr || reqlen < PDU_HEADER)
		return error_rsp(req != nullptr && reqlen >= 3 ?
		    get16(req + 1) : 0, SDP_ERR_INVALID_PDU_SIZE, rsp, rspcap);
	memset(&q, 0, sizeof(q));
	q.pid = req[0];
	q.tid = get16(req + 1);
	/* the smallest answer with a continuation state must fit */
	if (rspcap < 64)
		return error_rsp(q.tid, SDP_ERR_NO_RESOURCES, rsp, rspcap);

	uint16_t code = parse_query(req, reqlen, &q);

	if (code != 0)
		return error_rsp(q.tid, code, rsp, rspcap);
	q.since = now;
	if (q.cont) {
		/* The version counter when the answer began, from its low
		   half: no further back than the counter has come. */
		uint32_t back = static_cast<uint32_t>(now) - q.cont_stamp;

		if (back > now)
			return error_rsp(q.tid, SDP_ERR_INVALID_CONT, rsp,
			    rspcap);
		q.since = now - back;
	}
	/* No table is an empty one, so that no path meets a null pointer. */
	static const record_ref_t no_records[1] = {};

	if (recs == nullptr) {
		recs = no_records;
		n = 0;
	}
	switch (q.pid) {
	case PDU_SEARCH_REQ:
		return answer_search(&q, recs, n, rsp, rspcap);
	case PDU_ATTR_REQ:
		return answer_attr(&q, recs, n, rsp, rspcap);
	default:
		return answer_search_attr(&q, recs, n, rsp, rspcap);
	}
}
