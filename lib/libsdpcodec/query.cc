// SPDX-License-Identifier: MIT
/*
 * The answers to the three standard SDP requests about served records.
 *
 * Answers are stateless: a continuation state carries where the cut answer
 * goes on (record index, byte offset, records already listed), the records'
 * generation and a hash of the request, so a later request resumes by
 * building the same answer again and skipping what was sent. The records
 * must be passed in the same order for as long as the generation stays.
 */
#include "codec-int.h"
#include "record.h"

#include <string.h>

#define MAX_PATTERN	12	/* UUIDs in a ServiceSearchPattern */
#define MIN_ATTR_BYTES	7	/* smallest MaximumAttributeByteCount */
/*
 * Our continuation state: generation (4), request hash (4), record index
 * (2), offset into that record's part of the answer (4; for a search: the
 * handles already sent), records in the whole answer (2; search only).
 */
#define CONT_LEN	16

/* ---- queries ---- */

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
	uint32_t hash;		/* of everything that shapes the answer */
	int cont;		/* a continuation state came with it */
	uint32_t cont_gen;
	uint32_t cont_hash;
	uint16_t cont_rec;
	uint32_t cont_off;
	uint16_t cont_total;
};
typedef struct query query_t;
typedef struct query *query_p;

static size_t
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

/* FNV-1a: only tells one request from another, no secret. */
static uint32_t
hash_bytes(uint32_t h, const uint8_t *p, size_t len)
{
	while (len-- > 0) {
		h ^= *p++;
		h *= 16777619u;
	}
	return h;
}

static int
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
static int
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
static uint16_t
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
	uint32_t h = hash_bytes(2166136261u, &q->pid, 1);

	if (q->pid == PDU_ATTR_REQ) {
		h = hash_bytes(h, req + PDU_HEADER, 4);
		h = hash_bytes(h, req + PDU_HEADER + 6,
		    (size_t)(p - req) - PDU_HEADER - 6);
	} else if (q->pid == PDU_SEARCH_ATTR_REQ) {
		/* the pattern, then the ID list with its header */
		const uint8_t *ids = q->ids_at;

		h = hash_bytes(h, req + PDU_HEADER,
		    (size_t)(ids - 2 - req) - PDU_HEADER);
		h = hash_bytes(h, ids, (size_t)(p - ids));
	} else {
		h = hash_bytes(h, req + PDU_HEADER, (size_t)(p - req) -
		    PDU_HEADER);
	}
	q->hash = h;

	if (p == end)
		return SDP_ERR_INVALID_PDU_SIZE;
	size_t info = *p++;

	if ((size_t)(end - p) != info)
		return SDP_ERR_INVALID_PDU_SIZE;
	q->cont = info != 0;
	if (!q->cont)
		return 0;
	if (info != CONT_LEN)
		return SDP_ERR_INVALID_CONT;
	q->cont_gen = get32(p);
	q->cont_hash = get32(p + 4);
	q->cont_rec = get16(p + 8);
	q->cont_off = get32(p + 10);
	q->cont_total = get16(p + 14);
	return 0;
}

static void
put_cont(uint8_t *p, uint32_t gen, const query_t *q, size_t rec, size_t off,
    size_t total)
{
	p[0] = CONT_LEN;
	put32(p + 1, gen);
	put32(p + 5, q->hash);
	put16(p + 9, (uint16_t)rec);
	put32(p + 11, (uint32_t)off);
	put16(p + 15, (uint16_t)total);
}

/*
 * Marks in *found the pattern UUIDs among the elements of [p, end),
 * sequences and alternatives included.
 */
static void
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

static int
record_matches(const query_t *q, const record_ref_t *r)
{
	unsigned found = 0;

	find_uuids(q, r->rec, r->rec + r->len, &found, DE_MAX_DEPTH);
	return found == (1u << q->npattern) - 1;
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

static void
window_put(window_p w, const uint8_t *src, size_t len)
{
	size_t start = w->pos, stop = w->pos + len;

	w->pos = stop;
	if (w->dst == NULL || stop <= w->skip || w->room == 0)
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
static size_t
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
		size += (size_t)(val.next - p);
		if (w != NULL)
			window_put(w, p, (size_t)(val.next - p));
	}
	return size;
}

/* Record r's whole attribute list (header and content) through `w`. */
static size_t
list_through(const query_t *q, const record_ref_t *r, window_p w)
{
	uint8_t hdr[5];
	size_t content = list_content(q, r, NULL);
	size_t hlen = de_put_header(hdr, DE_SEQ, content);

	if (w != NULL) {
		window_put(w, hdr, hlen);
		if (w->room > 0 && w->pos + content > w->skip)
			list_content(q, r, w);
		else
			w->pos += content;
	}
	return hlen + content;
}

static const record_ref_t *
find_record(const record_ref_t *recs, size_t n, uint32_t handle)
{
	for (size_t i = 0; i < n; i++)
		if (recs[i].handle == handle)
			return &recs[i];
	return NULL;
}

/* Header of a response whose parameters end at `end`. */
static size_t
finish(uint8_t *rsp, uint8_t pid, uint16_t tid, const uint8_t *end)
{
	size_t len = (size_t)(end - rsp);

	rsp[0] = pid;
	put16(rsp + 1, tid);
	put16(rsp + 3, (uint16_t)(len - PDU_HEADER));
	return len;
}

static size_t
answer_search(const query_t *q, const record_ref_t *recs, size_t n,
    uint32_t gen, uint8_t *rsp, size_t rspcap)
{
	size_t total = 0, start = 0, sent = 0;

	if (q->cont) {
		/* recorded on the first answer, as it applies to all */
		total = q->cont_total;
		start = q->cont_rec;
		sent = q->cont_off;
		if (start >= n || sent >= total || total > q->max_records)
			return error_rsp(q->tid, SDP_ERR_INVALID_CONT, rsp,
			    rspcap);
	} else {
		for (size_t i = 0; i < n && total < q->max_records; i++)
			total += record_matches(q, &recs[i]);
	}

	/* header, two counts, handles, continuation state */
	size_t fit = (rspcap - PDU_HEADER - 4 - 1) / 4;
	size_t left = total - sent;

	if (fit < left)
		fit = (rspcap - PDU_HEADER - 4 - 1 - CONT_LEN) / 4;

	uint8_t *o = rsp + PDU_HEADER + 4;
	size_t cur = 0, i;

	for (i = start; i < n && cur < left && cur < fit; i++) {
		if (!record_matches(q, &recs[i]))
			continue;
		put32(o, recs[i].handle);
		o += 4;
		cur++;
	}
	if (cur < left && i >= n)
		/* fewer matches than the state said: not our state */
		return error_rsp(q->tid, SDP_ERR_INVALID_CONT, rsp, rspcap);
	put16(rsp + PDU_HEADER, (uint16_t)total);
	put16(rsp + PDU_HEADER + 2, (uint16_t)cur);
	if (cur < left) {
		put_cont(o, gen, q, i, sent + cur, total);
		o += 1 + CONT_LEN;
	} else {
		*o++ = 0;
	}
	return finish(rsp, PDU_SEARCH_RSP, q->tid, o);
}

/*
 * Bytes of attribute list a response may carry: the client's maximum and
 * what fits, without a continuation state or with one.
 */
static size_t
room_last(const query_t *q, size_t rspcap)
{
	size_t room = rspcap - PDU_HEADER - 2 - 1;

	return room < q->max_bytes ? room : q->max_bytes;
}

static size_t
room_cut(const query_t *q, size_t rspcap)
{
	size_t room = rspcap - PDU_HEADER - 2 - 1 - CONT_LEN;

	return room < q->max_bytes ? room : q->max_bytes;
}

/* The room for an answer of which `left` bytes remain. */
static size_t
attr_room(const query_t *q, size_t left, size_t rspcap)
{
	return left <= room_last(q, rspcap) ? left : room_cut(q, rspcap);
}

static size_t
answer_attr(const query_t *q, const record_ref_t *recs, size_t n,
    uint32_t gen, uint8_t *rsp, size_t rspcap)
{
	const record_ref_t *r = find_record(recs, n, q->handle);

	if (r == NULL)
		return error_rsp(q->tid, SDP_ERR_INVALID_HANDLE, rsp, rspcap);

	size_t whole = list_through(q, r, NULL);
	size_t off = q->cont ? q->cont_off : 0;

	if (q->cont && (q->cont_rec != 0 || off >= whole))
		return error_rsp(q->tid, SDP_ERR_INVALID_CONT, rsp, rspcap);

	window_t w = {rsp + PDU_HEADER + 2, off, 0, 0, 0};

	w.room = attr_room(q, whole - off, rspcap);
	list_through(q, r, &w);

	uint8_t *o = w.dst + w.copied;

	put16(rsp + PDU_HEADER, (uint16_t)w.copied);
	if (off + w.copied < whole) {
		put_cont(o, gen, q, 0, off + w.copied, 0);
		o += 1 + CONT_LEN;
	} else {
		*o++ = 0;
	}
	return finish(rsp, PDU_ATTR_RSP, q->tid, o);
}

/*
 * Copies the lists of the matching records from record `i` on, starting
 * `skip` bytes into the first one, to `dst`: at most `room` bytes. Returns
 * the bytes copied; when some are left, *more is set and *rec_at and
 * *off_at say where they start.
 */
static size_t
fill_lists(const query_t *q, const record_ref_t *recs, size_t n, size_t i,
    size_t skip, uint8_t *dst, size_t room, int *more, size_t *rec_at,
    size_t *off_at)
{
	size_t copied = 0;

	*more = 0;
	for (; i < n; i++) {
		if (!record_matches(q, &recs[i]))
			continue;
		if (room == 0) {
			*more = 1;
			*rec_at = i;
			*off_at = 0;
			break;
		}

		window_t w = {dst + copied, skip, room, 0, 0};
		size_t whole = list_through(q, &recs[i], &w);

		copied += w.copied;
		room -= w.copied;
		if (skip + w.copied < whole) {
			*more = 1;
			*rec_at = i;
			*off_at = skip + w.copied;
			break;
		}
		skip = 0;
	}
	return copied;
}

/*
 * ServiceSearchAttribute: a sequence of every matching record's list. The
 * outer sequence's header goes out whole in the first answer (an answer
 * carries at least MIN_ATTR_BYTES); later answers resume at a record index
 * and an offset into that record's list.
 */
static size_t
answer_search_attr(const query_t *q, const record_ref_t *recs, size_t n,
    uint32_t gen, uint8_t *rsp, size_t rspcap)
{
	uint8_t *dst = rsp + PDU_HEADER + 2;
	size_t copied, rec_at = 0, off_at = 0;
	int more;

	if (!q->cont) {
		/* the header needs the length of the whole */
		size_t left = 0;

		for (size_t k = 0; k < n; k++)
			if (record_matches(q, &recs[k]))
				left += list_through(q, &recs[k], NULL);

		size_t hlen = de_put_header(dst, DE_SEQ, left);
		size_t room = attr_room(q, hlen + left, rspcap) - hlen;

		copied = hlen + fill_lists(q, recs, n, 0, 0, dst + hlen, room,
		    &more, &rec_at, &off_at);
	} else {
		size_t i = q->cont_rec, skip = q->cont_off;

		if (i >= n || !record_matches(q, &recs[i]) ||
		    skip >= list_through(q, &recs[i], NULL))
			return error_rsp(q->tid, SDP_ERR_INVALID_CONT, rsp,
			    rspcap);
		/*
		 * Whether the rest fits without a continuation state shows by
		 * trying; sizing the rest first would mean going through
		 * every later record for each answer.
		 */
		copied = fill_lists(q, recs, n, i, skip, dst,
		    room_last(q, rspcap), &more, &rec_at, &off_at);
		if (more)
			copied = fill_lists(q, recs, n, i, skip, dst,
			    room_cut(q, rspcap), &more, &rec_at, &off_at);
	}

	uint8_t *o = dst + copied;

	put16(rsp + PDU_HEADER, (uint16_t)copied);
	if (more) {
		put_cont(o, gen, q, rec_at, off_at, 0);
		o += 1 + CONT_LEN;
	} else {
		*o++ = 0;
	}
	return finish(rsp, PDU_SEARCH_ATTR_RSP, q->tid, o);
}

size_t
query_answer(const uint8_t *req, size_t reqlen, const record_ref_t *recs,
    size_t n, uint32_t generation, uint8_t *rsp, size_t rspcap)
{
	query_t q;

	if (rsp == NULL || rspcap < PDU_HEADER + 2)
		return 0;
	if (req == NULL || reqlen < PDU_HEADER)
		return error_rsp(reqlen >= 3 ? get16(req + 1) : 0,
		    SDP_ERR_INVALID_PDU_SIZE, rsp, rspcap);
	memset(&q, 0, sizeof(q));
	q.pid = req[0];
	q.tid = get16(req + 1);
	/* the smallest answer with a continuation state must fit */
	if (rspcap < 64)
		return error_rsp(q.tid, SDP_ERR_NO_RESOURCES, rsp, rspcap);

	uint16_t code = parse_query(req, reqlen, &q);

	if (code != 0)
		return error_rsp(q.tid, code, rsp, rspcap);
	if (q.cont && q.cont_gen != generation)
		return error_rsp(q.tid, SDP_ERR_INVALID_CONT, rsp, rspcap);
	if (q.cont && q.cont_hash != q.hash)
		return error_rsp(q.tid, SDP_ERR_INVALID_CONT, rsp, rspcap);
	if (recs == NULL)
		n = 0;
	switch (q.pid) {
	case PDU_SEARCH_REQ:
		return answer_search(&q, recs, n, generation, rsp, rspcap);
	case PDU_ATTR_REQ:
		return answer_attr(&q, recs, n, generation, rsp, rspcap);
	default:
		return answer_search_attr(&q, recs, n, generation, rsp,
		    rspcap);
	}
}
