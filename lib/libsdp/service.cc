// SPDX-License-Identifier: MIT
/*
 * Service registration on the local SDP control channel: register, change
 * and unregister a service record. Each call is one request written with a
 * single gathered write straight from the caller's buffers and one response
 * read into the session's buffer. Nothing is allocated or copied, errno is
 * left as the caller had it, and the only state is the session record.
 */
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "sdp-int.h"
#include "wire.h"

static_assert(sizeof(sdp_pdu_t) == PDU_HEADER, "the PDU header");

/*
 * Writes the request whole. Should the socket take only part of it, the rest
 * follows, so the server is never left with half a request.
 */
static int32_t
sdp_send_request(sdp_session_p ss, struct iovec *iov, int iovcnt)
{
	int saved_errno = errno;

	while (iovcnt > 0) {
		ssize_t n = writev(ss->s, iov, iovcnt);

		if (n < 0) {
			if (errno == EINTR)
				continue;
			ss->error = errno;
			errno = saved_errno;
			return -1;
		}
		if (n == 0) {
			/* No progress on a non-empty request: do not spin. */
			ss->error = EIO;
			errno = saved_errno;
			return -1;
		}
		while (iovcnt > 0 && static_cast<size_t>(n) >= iov->iov_len) {
			n -= static_cast<ssize_t>(iov->iov_len);
			iov++;
			iovcnt--;
		}
		if (iovcnt > 0) {
			iov->iov_base =
			    static_cast<uint8_t *>(iov->iov_base) + n;
			iov->iov_len -= static_cast<size_t>(n);
		}
	}
	errno = saved_errno;
	return 0;
}

/*
 * Reads one response and accepts it only when it is a well-formed success
 * answer to the request just sent. Returns the number of bytes received, or
 * -1 with the session's error set.
 */
static int32_t
sdp_receive_error_pdu(sdp_session_p ss)
{
	int saved_errno = errno;
	ssize_t n;

	/*
	 * The read is a recv with MSG_TRUNC: a plain read drops the tail of an
	 * over-long message unseen, so a response whose length field happened
	 * to match the buffer's size would pass the length test. With the
	 * message's true size in n it fails, as any response run together
	 * with more bytes does.
	 */
	do {
		n = recv(ss->s, ss->rsp,
		    static_cast<size_t>(ss->rsp_e - ss->rsp), MSG_TRUNC);
	} while (n < 0 && errno == EINTR);
	if (n < 0) {
		ss->error = errno;
		errno = saved_errno;
		return -1;
	}
	errno = saved_errno;

	/*
	 * Too short to hold a header and an error code. Checked first so that
	 * no byte beyond those received (a previous response, say) is read.
	 * Only bytes 0-10 are ever looked at, and the buffer holds at least
	 * 11, so a response longer than the buffer is still read safely.
	 */
	if (n < SDP_ERROR_RESPONSE_SIZE) {
		ss->error = EIO;
		return -1;
	}

	uint16_t len = get16(ss->rsp + 3);
	uint16_t code = get16(ss->rsp + PDU_HEADER);

	if (ss->rsp[0] != SDP_PDU_ERROR_RESPONSE ||
	    get16(ss->rsp + 1) != ss->tid ||
	    len < 2 ||
	    n - static_cast<ssize_t>(PDU_HEADER) != static_cast<ssize_t>(len) ||
	    code != 0) {
		ss->error = EIO;
		return -1;
	}
	return static_cast<int32_t>(n);
}

/*
 * One exchange: checks the session and the request's size, numbers the
 * request, sends it and receives its answer. iov[0] is the caller's
 * buffer of PDU_HEADER bytes for the header; the parameters follow in iov[1..iovcnt-1] as they lie in the
 * caller's memory. `args_ok` says whether the operation's own arguments
 * passed. Returns the answer's length, or -1 with the session's error set
 * (nothing at all for a null session).
 */
static int32_t
sdp_transaction(sdp_session_p ss, bool args_ok, uint8_t pid,
    struct iovec *iov, int iovcnt)
{
	if (ss == nullptr)
		return -1;
	if (!args_ok || !(ss->flags & SDP_SESSION_LOCAL)) {
		ss->error = EINVAL;
		return -1;
	}

	size_t room = SDP_LOCAL_MAX_REQUEST - PDU_HEADER;

	for (int i = 1; i < iovcnt; i++) {
		if (iov[i].iov_len > room) {
			ss->error = EMSGSIZE;
			return -1;
		}
		room -= iov[i].iov_len;
	}

	uint8_t *pdu = static_cast<uint8_t *>(iov[0].iov_base);

	ss->tid = static_cast<uint16_t>(ss->tid + 1);
	pdu[0] = pid;
	put16(pdu + 1, ss->tid);
	put16(pdu + 3, static_cast<uint16_t>(SDP_LOCAL_MAX_REQUEST -
	    PDU_HEADER - room));
	if (sdp_send_request(ss, iov, iovcnt) < 0)
		return -1;
	return sdp_receive_error_pdu(ss);
}

extern "C" SDP_EXPORT int32_t
sdp_register_service(void *xss, uint16_t uuid, const bdaddr_p bdaddr,
    const uint8_t *data, uint32_t datalen, uint32_t *handle)
{
	sdp_session_p ss = static_cast<sdp_session_p>(xss);
	uint8_t pdu[PDU_HEADER], uuid_be[2];
	struct iovec iov[4] = {
		{pdu, sizeof(pdu)},
		{uuid_be, sizeof(uuid_be)},
		{bdaddr, sizeof(bdaddr_t)},
		{const_cast<uint8_t *>(data), datalen},
	};

	put16(uuid_be, uuid);

	int32_t n = sdp_transaction(ss, bdaddr != nullptr && data != nullptr &&
	    datalen != 0, SDP_PDU_SERVICE_REGISTER_REQUEST, iov, 4);

	if (n < 0)
		return -1;
	if (n != SDP_REGISTER_RESPONSE_SIZE) {
		ss->error = EIO;
		return -1;
	}
	if (handle != nullptr)
		*handle = get32(ss->rsp + PDU_HEADER + 2);
	return 0;
}

extern "C" SDP_EXPORT int32_t
sdp_unregister_service(void *xss, uint32_t handle)
{
	uint8_t pdu[PDU_HEADER], handle_be[4];
	struct iovec iov[2] = {
		{pdu, sizeof(pdu)},
		{handle_be, sizeof(handle_be)},
	};

	put32(handle_be, handle);
	return sdp_transaction(static_cast<sdp_session_p>(xss), true,
	    SDP_PDU_SERVICE_UNREGISTER_REQUEST, iov, 2) < 0 ? -1 : 0;
}

extern "C" SDP_EXPORT int32_t
sdp_change_service(void *xss, uint32_t handle, const uint8_t *data,
    uint32_t datalen)
{
	uint8_t pdu[PDU_HEADER], handle_be[4];
	struct iovec iov[3] = {
		{pdu, sizeof(pdu)},
		{handle_be, sizeof(handle_be)},
		{const_cast<uint8_t *>(data), datalen},
	};

	put32(handle_be, handle);
	return sdp_transaction(static_cast<sdp_session_p>(xss),
	    data != nullptr && datalen != 0, SDP_PDU_SERVICE_CHANGE_REQUEST,
	    iov, 3) < 0 ? -1 : 0;
}
