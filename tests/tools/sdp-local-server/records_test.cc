// SPDX-License-Identifier: MIT
// The server's records as their users meet them: registered, queried with
// the standard requests (continued when long), owned by the connection
// that made them and gone with it, open to registration only for root and
// the server's group, shared out per user, and numbered afresh after a
// restart. Other users are played by children that take the credentials
// and hand their connection back, so the kernel reports those credentials
// to the server.
#include <grp.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <algorithm>
#include <set>

#include "server_util.h"

namespace {

using namespace server_test;

using bytes = std::vector<uint8_t>;

// Error codes of the local requests, as the manual page gives them.
constexpr uint16_t INVALID_HANDLE = 0x0002;
constexpr uint16_t INVALID_SYNTAX = 0x0003;
constexpr uint16_t INVALID_CONT = 0x0005;
constexpr uint16_t NO_RESOURCES = 0x0006;
constexpr uint16_t NOT_PERMITTED = 0x0100;
constexpr uint16_t NOT_OWNER = 0x0101;
constexpr uint16_t ADDRESS = 0x0102;
constexpr uint16_t USER_LIMIT = 0x0103;

constexpr uid_t OTHER_UID = 65534;	// nobody
constexpr uid_t THIRD_UID = 65533;	// needs no account: the kernel says it
constexpr gid_t PLAIN_GID = 65534;

struct creds {
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
};

// A connection to PATH made by a child with the credentials C and handed
// back over a socket pair; -1 on failure.
int
connect_as(const std::string &path, const creds &c)
{
	int sp[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sp) < 0)
		return -1;
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		close(sp[0]);
		if (setgroups(c.groups.size(), c.groups.data()) < 0 ||
		    setresgid(c.gid, c.gid, c.gid) < 0 ||
		    setresuid(c.uid, c.uid, c.uid) < 0)
			_exit(1);
		int s = connect_to(path);
		if (s < 0)
			_exit(2);
		char byte = 0;
		struct iovec iov = {&byte, 1};
		union {
			struct cmsghdr h;
			char buf[CMSG_SPACE(sizeof(int))];
		} u;
		struct msghdr m;
		memset(&m, 0, sizeof(m));
		memset(&u, 0, sizeof(u));
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = u.buf;
		m.msg_controllen = sizeof(u.buf);
		struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_RIGHTS;
		cm->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(cm), &s, sizeof(int));
		_exit(sendmsg(sp[1], &m, 0) == 1 ? 0 : 3);
	}
	close(sp[1]);
	int fd = -1;
	struct pollfd pfd = {sp[0], POLLIN, 0};
	if (poll(&pfd, 1, TIMEOUT_MS) == 1) {
		char byte;
		struct iovec iov = {&byte, 1};
		union {
			struct cmsghdr h;
			char buf[CMSG_SPACE(sizeof(int))];
		} u;
		struct msghdr m;
		memset(&m, 0, sizeof(m));
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = u.buf;
		m.msg_controllen = sizeof(u.buf);
		if (recvmsg(sp[0], &m, MSG_CMSG_CLOEXEC) == 1) {
			struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
			if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS)
				memcpy(&fd, CMSG_DATA(cm), sizeof(int));
		}
	}
	close(sp[0]);
	reap(pid, TIMEOUT_MS);
	return fd;
}

// One request and its answer, bounded; empty when none came.
bytes
ask(int s, const bytes &req)
{
	if (send(s, req.data(), req.size(), MSG_NOSIGNAL) !=
	    static_cast<ssize_t>(req.size()))
		return {};
	uint8_t buf[8192];
	ssize_t n = receive(s, buf, sizeof(buf), TIMEOUT_MS);
	if (n <= 0)
		return {};
	return bytes(buf, buf + n);
}

void
put16(bytes &b, uint16_t v)
{
	b.push_back(static_cast<uint8_t>(v >> 8));
	b.push_back(static_cast<uint8_t>(v));
}

void
put32(bytes &b, uint32_t v)
{
	put16(b, static_cast<uint16_t>(v >> 16));
	put16(b, static_cast<uint16_t>(v));
}

uint16_t
get16(const bytes &b, size_t at)
{
	return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t
get32(const bytes &b, size_t at)
{
	return (static_cast<uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

// A PDU: id, transaction id, then the parameters with their length.
bytes
pdu(uint8_t pid, uint16_t tid, const bytes &param)
{
	bytes b = {pid};
	put16(b, tid);
	put16(b, static_cast<uint16_t>(param.size()));
	b.insert(b.end(), param.begin(), param.end());
	return b;
}

// A data element sequence around CONTENT (one- or two-byte length).
bytes
seq(const bytes &content)
{
	bytes b;
	if (content.size() < 256) {
		b = {0x35, static_cast<uint8_t>(content.size())};
	} else {
		b = {0x36};
		put16(b, static_cast<uint16_t>(content.size()));
	}
	b.insert(b.end(), content.begin(), content.end());
	return b;
}

bytes
text(const std::string &s)
{
	bytes b;
	if (s.size() < 256) {
		b = {0x25, static_cast<uint8_t>(s.size())};
	} else {
		b = {0x26};
		put16(b, static_cast<uint16_t>(s.size()));
	}
	b.insert(b.end(), s.begin(), s.end());
	return b;
}

bytes
cat(std::initializer_list<bytes> parts)
{
	bytes b;
	for (const bytes &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

// Register data: a Serial Port record on RFCOMM CHANNEL named NAME.
// Written long, the same record has its class as a 32-bit UUID and its
// name with a 16-bit length: another encoding, not another record.
bytes
serial_port(const std::string &name, uint8_t channel = 3, bool long_form =
    false)
{
	bytes name_element = text(name);
	if (long_form) {
		name_element = {0x26};
		put16(name_element, static_cast<uint16_t>(name.size()));
		name_element.insert(name_element.end(), name.begin(), name.end());
	}
	return seq(cat({
	    {0x09, 0x00, 0x01}, long_form ? seq({0x1a, 0x00, 0x00, 0x11, 0x01}) :
		seq({0x19, 0x11, 0x01}),
	    {0x09, 0x00, 0x04}, seq(cat({seq({0x19, 0x01, 0x00}),
		seq({0x19, 0x00, 0x03, 0x08, channel})})),
	    {0x09, 0x01, 0x00}, name_element}));
}

bytes
register_request(uint16_t tid, const bytes &data, uint16_t uuid = 0x1101,
    const bytes &bdaddr = bytes(6, 0))
{
	bytes p;
	put16(p, uuid);
	p.insert(p.end(), bdaddr.begin(), bdaddr.end());
	p.insert(p.end(), data.begin(), data.end());
	return pdu(SDP_PDU_SERVICE_REGISTER_REQUEST, tid, p);
}

bytes
change_request(uint16_t tid, uint32_t handle, const bytes &data)
{
	bytes p;
	put32(p, handle);
	p.insert(p.end(), data.begin(), data.end());
	return pdu(SDP_PDU_SERVICE_CHANGE_REQUEST, tid, p);
}

bytes
unregister(uint16_t tid, uint32_t handle)
{
	bytes p;
	put32(p, handle);
	return pdu(SDP_PDU_SERVICE_UNREGISTER_REQUEST, tid, p);
}

// The error code of a local answer, or -1 when it is no such answer.
int
code_of(const bytes &rsp, uint16_t tid)
{
	if (rsp.size() < 7 || rsp[0] != SDP_PDU_ERROR_RESPONSE ||
	    get16(rsp, 1) != tid || get16(rsp, 3) != rsp.size() - 5)
		return -1;
	return get16(rsp, 5);
}

// Registers; the handle, or 0 with *code set to the server's code.
uint32_t
register_on(int s, const bytes &data, int *code = nullptr,
    const bytes &bdaddr = bytes(6, 0))
{
	static uint16_t tid;
	tid++;
	bytes rsp = ask(s, register_request(tid, data, 0x1101, bdaddr));
	int c = code_of(rsp, tid);
	if (code != nullptr)
		*code = c;
	if (c != 0 || rsp.size() != SDP_REGISTER_RESPONSE_SIZE)
		return 0;
	return get32(rsp, 7);
}

int
change_on(int s, uint32_t handle, const bytes &data)
{
	return code_of(ask(s, change_request(9, handle, data)), 9);
}

int
unregister_on(int s, uint32_t handle)
{
	return code_of(ask(s, unregister(8, handle)), 8);
}

// ServiceSearch for a 16-bit UUID: the handles found (small answers).
std::vector<uint32_t>
search(int s, uint16_t uuid)
{
	bytes p = seq({0x19, static_cast<uint8_t>(uuid >> 8),
	    static_cast<uint8_t>(uuid)});
	put16(p, 0xffff);
	p.push_back(0);
	bytes rsp = ask(s, pdu(0x02, 0x33, p));
	std::vector<uint32_t> handles;
	if (rsp.size() < 10 || rsp[0] != 0x03)
		return {0xdeadbeef};	// matches no expectation
	uint16_t count = get16(rsp, 7);
	for (size_t i = 0; i < count && 9 + 4 * i + 4 <= rsp.size(); i++)
		handles.push_back(get32(rsp, 9 + 4 * i));
	return handles;
}

// The parts of a ServiceSearchAttribute answer for every attribute of
// every record of class 0x1101, MAX bytes of list a part, following the
// continuation state; each part's PDU length in *sizes.
struct listing {
	bytes lists;		// the parts put together
	std::vector<size_t> sizes;
	int error = -1;		// an ErrorResponse's code, else -1
};

// The end of an attribute request: every attribute ID, then the
// continuation state CONT.
void
put_all_ids(bytes &p, const bytes &cont)
{
	bytes ids = seq({0x0a, 0x00, 0x00, 0xff, 0xff});
	p.insert(p.end(), ids.begin(), ids.end());
	p.push_back(static_cast<uint8_t>(cont.size()));
	p.insert(p.end(), cont.begin(), cont.end());
}

bytes
search_attribute_request(uint16_t tid, uint16_t max, const bytes &cont,
    uint16_t uuid = 0x1101)
{
	bytes p = seq({0x19, static_cast<uint8_t>(uuid >> 8),
	    static_cast<uint8_t>(uuid)});
	put16(p, max);
	put_all_ids(p, cont);
	return pdu(0x06, tid, p);
}

// Takes one part; false at the end or on an error.
bool
take_part(const bytes &rsp, listing *l, bytes *cont)
{
	l->sizes.push_back(rsp.size());
	if (rsp.size() >= 7 && rsp[0] == 0x01) {
		l->error = get16(rsp, 5);
		return false;
	}
	if (rsp.size() < 8 || (rsp[0] != 0x05 && rsp[0] != 0x07))
		return false;
	uint16_t n = get16(rsp, 5);
	if (7u + n + 1 > rsp.size())
		return false;
	l->lists.insert(l->lists.end(), rsp.begin() + 7, rsp.begin() + 7 + n);
	uint8_t clen = rsp[7 + n];
	*cont = bytes(rsp.begin() + 8 + n, rsp.end());
	return clen != 0 && cont->size() == clen;
}

listing
search_attributes(int s, uint16_t max)
{
	listing l;
	bytes cont;
	for (int i = 0; i < 1000; i++)
		if (!take_part(ask(s, search_attribute_request(
		    static_cast<uint16_t>(i), max, cont)), &l, &cont))
			break;
	return l;
}

bool
contains(const bytes &hay, const bytes &needle)
{
	return std::search(hay.begin(), hay.end(), needle.begin(),
	    needle.end()) != hay.end();
}

class ServerRecords : public SdpServer {
protected:
	gid_t group = 100;
	std::string group_name = "users";

	void SetUp() override
	{
		SdpServer::SetUp();
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to play other users";
		struct group *gr = getgrnam(group_name.c_str());
		if (gr == nullptr)
			GTEST_SKIP() << "needs the group " << group_name;
		group = gr->gr_gid;
		// Other users reach the socket through the directory.
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	}

	creds member() { return {OTHER_UID, PLAIN_GID, {group}}; }
	creds stranger() { return {OTHER_UID, PLAIN_GID, {}}; }
};

// A record is served as registered, found by the standard queries, changed
// and removed; the queries are every user's, registering is not.
TEST_F(ServerRecords, RegisteredRecordIsServedChangedAndRemoved)
{
	ASSERT_GT(start({"-g", group_name}), 0);
	int s = connect_to(path);
	int anyone = connect_as(path, stranger());
	ASSERT_GE(s, 0);
	ASSERT_GE(anyone, 0);

	uint32_t h = register_on(s, serial_port("First name"));
	ASSERT_GE(h, 0x00010000u);
	EXPECT_EQ(search(anyone, 0x1101), std::vector<uint32_t>{h});
	EXPECT_EQ(search(anyone, 0x0003), std::vector<uint32_t>{h})
	    << "RFCOMM in the protocol list is a UUID of the record";
	EXPECT_EQ(search(anyone, 0x1002), std::vector<uint32_t>{h})
	    << "not in the public browse group";
	listing l = search_attributes(anyone, 0xffff);
	EXPECT_TRUE(contains(l.lists, text("First name")));
	EXPECT_TRUE(contains(l.lists,
	    {0x09, 0x00, 0x00, 0x0a, static_cast<uint8_t>(h >> 24),
	    static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
	    static_cast<uint8_t>(h)})) << "no handle";

	EXPECT_EQ(change_on(s, h, serial_port("Second name", 5)), 0);
	l = search_attributes(anyone, 0xffff);
	EXPECT_FALSE(contains(l.lists, text("First name")));
	EXPECT_TRUE(contains(l.lists, text("Second name")));
	EXPECT_EQ(search(anyone, 0x1101), std::vector<uint32_t>{h});

	EXPECT_EQ(unregister_on(s, h), 0);
	EXPECT_EQ(search(anyone, 0x1101), std::vector<uint32_t>{});
	EXPECT_EQ(unregister_on(s, h), INVALID_HANDLE);
	close(s);
	close(anyone);
}

// Answers longer than the server's answer size, or than the client asks
// for, come in parts that put together give the whole; a change between
// two parts makes the continuation state stale.
TEST_F(ServerRecords, LongAnswersContinueAndChangesEndThem)
{
	ASSERT_GT(start(), 0);
	int s = connect_to(path);
	ASSERT_GE(s, 0);
	std::string long_name(3000, 'n');
	uint32_t h = register_on(s, serial_port(long_name));
	ASSERT_NE(h, 0u);
	uint32_t h2 = register_on(s, serial_port("short"));
	ASSERT_NE(h2, 0u);

	listing whole = search_attributes(s, 0xffff);
	EXPECT_EQ(whole.error, -1);
	EXPECT_GE(whole.sizes.size(), 3u) << "3000 bytes in one answer";
	for (size_t n : whole.sizes)
		EXPECT_LE(n, 1024u);
	EXPECT_TRUE(contains(whole.lists, text(long_name)));
	EXPECT_TRUE(contains(whole.lists, text("short")));

	for (uint16_t max : {7, 100, 1000}) {
		SCOPED_TRACE(max);
		listing l = search_attributes(s, max);
		EXPECT_EQ(l.error, -1);
		EXPECT_EQ(l.lists, whole.lists);
		EXPECT_GE(l.sizes.size(), whole.lists.size() / max);
	}

	// First part, a change, then the rest.
	listing l;
	bytes cont;
	ASSERT_TRUE(take_part(ask(s, search_attribute_request(1, 100, cont)),
	    &l, &cont));
	ASSERT_EQ(change_on(s, h2, serial_port("changed")), 0);
	EXPECT_FALSE(take_part(ask(s, search_attribute_request(2, 100, cont)),
	    &l, &cont));
	EXPECT_EQ(l.error, INVALID_CONT);
	close(s);
}

// Only the connection that registered a record changes or removes it,
// whoever else asks; it goes when that connection closes.
TEST_F(ServerRecords, RecordBelongsToItsConnection)
{
	ASSERT_GT(start({"-g", group_name}), 0);
	struct {
		const char *name;
		creds owner, other;
	} cases[] = {
	    {"two connections of root", {0, 0, {}}, {0, 0, {}}},
	    {"two connections of one member", member(), member()},
	    {"member's record, root asks", member(), {0, 0, {}}},
	    {"root's record, a member asks", {0, 0, {}}, member()},
	    {"a member's record, another member asks", member(),
		{THIRD_UID, PLAIN_GID, {group}}},
	};
	int watcher = connect_to(path);
	ASSERT_GE(watcher, 0);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		int owner = connect_as(path, c.owner);
		int other = connect_as(path, c.other);
		ASSERT_GE(owner, 0);
		ASSERT_GE(other, 0);
		uint32_t h = register_on(owner, serial_port("mine"));
		ASSERT_NE(h, 0u);
		uint32_t kept = register_on(other, serial_port("other's"));
		ASSERT_NE(kept, 0u);

		EXPECT_EQ(change_on(other, h, serial_port("taken")), NOT_OWNER);
		EXPECT_EQ(unregister_on(other, h), NOT_OWNER);
		listing l = search_attributes(watcher, 0xffff);
		EXPECT_TRUE(contains(l.lists, text("mine")));
		EXPECT_FALSE(contains(l.lists, text("taken")));

		// The owner closes: its record goes, the other's stays.
		close(owner);
		std::vector<uint32_t> left;
		for (int i = 0; i < 500; i++) {
			left = search(watcher, 0x1101);
			if (left.size() == 1)
				break;
			pause_ms(10);
		}
		EXPECT_EQ(left, std::vector<uint32_t>{kept});
		EXPECT_EQ(unregister_on(other, kept), 0);
		close(other);
	}
	close(watcher);
}

// Registering takes root, or the group as primary or supplementary group
// of the process that connected; -g names the group. Without the group
// only root registers. Queries are everyone's.
TEST_F(ServerRecords, RegisteringTakesRootOrTheGroup)
{
	struct {
		const char *name;
		creds who;
		bool may;
	} cases[] = {
	    {"root", {0, 0, {}}, true},
	    {"root in no group at all", {0, PLAIN_GID, {}}, true},
	    {"group as primary group", {OTHER_UID, group, {}}, true},
	    {"group among supplementary groups", {OTHER_UID, PLAIN_GID,
		{1, 2, group, 3}}, true},
	    {"other groups only", {OTHER_UID, PLAIN_GID, {1, 2, 3}}, false},
	    {"no group", stranger(), false},
	    {"group 0, not uid 0", {OTHER_UID, 0, {0}}, false},
	};
	struct server_case {
		const char *name;
		std::vector<std::string> args;
		bool group_counts;
	};
	std::vector<server_case> servers = {
	    {"-g names the group", {"-g", group_name}, true},
	};
	// The default group, where the machine has none: root alone.
	if (getgrnam("bluetooth") == nullptr)
		servers.push_back({"no group bluetooth: root only", {}, false});
	for (auto &sv : servers) {
		SCOPED_TRACE(sv.name);
		pid_t pid = start(sv.args);
		ASSERT_GT(pid, 0);
		int root = connect_to(path);
		uint32_t roots = register_on(root, serial_port("root's"));
		ASSERT_NE(roots, 0u);
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			bool may = c.who.uid == 0 || (c.may && sv.group_counts);
			int s = connect_as(path, c.who);
			ASSERT_GE(s, 0);
			int code = -1;
			uint32_t h = register_on(s, serial_port("x"), &code);
			EXPECT_EQ(h != 0, may) << "code " << code;
			if (!may) {
				EXPECT_EQ(code, NOT_PERMITTED);
				EXPECT_EQ(unregister_on(s, roots), NOT_PERMITTED);
			}
			std::vector<uint32_t> found = search(s, 0x1101);
			EXPECT_EQ(found.size(), may ? 2u : 1u);
			close(s);
		}
		close(root);
		EXPECT_EQ(exit_code(stop(pid)), 0);
	}
}

// A user's records and connections are limited to a share: when one user
// has used up theirs, another user and root still connect and register.
TEST_F(ServerRecords, OneUserCannotTakeTheOthersShare)
{
	ASSERT_GT(start({"-g", group_name, "-r", "3", "-c", "4"}), 0);
	creds second = {THIRD_UID, PLAIN_GID, {group}};

	// Records: three, then the share is used up, on any connection.
	std::vector<int> a;
	for (int i = 0; i < 4; i++) {
		a.push_back(connect_as(path, member()));
		ASSERT_GE(a.back(), 0);
	}
	for (int i = 0; i < 3; i++)
		EXPECT_NE(register_on(a[i % 2], serial_port("a")), 0u) << i;
	int code = -1;
	EXPECT_EQ(register_on(a[2], serial_port("a"), &code), 0u);
	EXPECT_EQ(code, USER_LIMIT);

	// Connections: the fifth of the same user is closed at once.
	int fifth = connect_as(path, member());
	ASSERT_GE(fifth, 0);
	EXPECT_EQ(ask(fifth, unregister(1, 1)), bytes{}) << "fifth served";
	close(fifth);

	// Others still connect and register, up to their own share.
	int b = connect_as(path, second);
	ASSERT_GE(b, 0);
	EXPECT_NE(register_on(b, serial_port("b")), 0u);
	int root = connect_to(path);
	ASSERT_GE(root, 0);
	for (int i = 0; i < 5; i++)
		EXPECT_NE(register_on(root, serial_port("root")), 0u) << i;
	EXPECT_EQ(search(root, 0x1101).size(), 3u + 1u + 5u);

	// A record given back makes room again.
	close(a[0]);	// held two of the three
	for (int i = 0; i < 500; i++) {
		if (search(root, 0x1101).size() == 1u + 1u + 5u)
			break;
		pause_ms(10);
	}
	EXPECT_NE(register_on(a[2], serial_port("a again")), 0u);
	for (size_t i = 1; i < a.size(); i++)
		close(a[i]);
	close(b);
	close(root);
}

// Data the server refuses leaves everything as it was: no record is made,
// a changed record keeps its data. Another adapter than "every adapter"
// is refused too, since the stack cannot keep a record to one.
TEST_F(ServerRecords, RefusedDataChangesNothing)
{
	ASSERT_GT(start(), 0);
	int s = connect_to(path);
	ASSERT_GE(s, 0);
	uint32_t h = register_on(s, serial_port("kept"));
	ASSERT_NE(h, 0u);

	bytes good = serial_port("new");
	struct {
		const char *name;
		bytes data;
	} cases[] = {
	    {"not a sequence", text("just text")},
	    {"bytes after the sequence", cat({good, {0x00}})},
	    {"length past the end", bytes(good.begin(), good.end() - 1)},
	    {"the handle attribute", seq(cat({{0x09, 0x00, 0x00, 0x0a, 0, 1, 0,
		0}}))},
	    {"ids out of order", seq(cat({{0x09, 0x01, 0x00}, text("b"),
		{0x09, 0x00, 0x01}, seq({0x19, 0x11, 0x01})}))},
	    {"id twice", seq(cat({{0x09, 0x01, 0x00}, text("b"),
		{0x09, 0x01, 0x00}, text("c")}))},
	    {"unknown descriptor", seq({0x09, 0x01, 0x00, 0xff, 0x00})},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		int code = -1;
		EXPECT_EQ(register_on(s, c.data, &code), 0u);
		EXPECT_EQ(code, INVALID_SYNTAX);
		EXPECT_EQ(change_on(s, h, c.data), INVALID_SYNTAX);
		EXPECT_EQ(search(s, 0x1101), std::vector<uint32_t>{h});
		EXPECT_TRUE(contains(search_attributes(s, 0xffff).lists,
		    text("kept")));
	}

	int code = -1;
	EXPECT_EQ(register_on(s, good, &code, {1, 2, 3, 4, 5, 6}), 0u);
	EXPECT_EQ(code, ADDRESS);
	EXPECT_EQ(search(s, 0x1101), std::vector<uint32_t>{h});
	close(s);
}

// A server an ordinary user runs for themself serves that user: they may
// register on it without the group; other users still may not.
TEST_F(ServerRecords, ServersOwnUserMayRegister)
{
	ASSERT_EQ(chown(dir.c_str(), OTHER_UID, PLAIN_GID), 0);
	run_options o;
	o.uid = OTHER_UID;
	ASSERT_GT(start({}, o), 0);
	int own = connect_as(path, stranger());
	int other = connect_as(path, {THIRD_UID, PLAIN_GID, {}});
	ASSERT_GE(own, 0);
	ASSERT_GE(other, 0);
	EXPECT_NE(register_on(own, serial_port("mine")), 0u);
	int code = -1;
	EXPECT_EQ(register_on(other, serial_port("not mine"), &code), 0u);
	EXPECT_EQ(code, NOT_PERMITTED);
	close(own);
	close(other);
}

// Handles are never below 0x00010000 and a new run does not hand out what
// the last one did.
TEST_F(ServerRecords, HandlesDifferAcrossRestarts)
{
	std::set<uint32_t> first;
	for (int run = 0; run < 5; run++) {
		pid_t pid = start();
		ASSERT_GT(pid, 0);
		int s = connect_to(path);
		ASSERT_GE(s, 0);
		uint32_t h = register_on(s, serial_port("x"));
		EXPECT_GE(h, 0x00010000u);
		first.insert(h);
		close(s);
		EXPECT_EQ(exit_code(stop(pid)), 0);
	}
	EXPECT_EQ(first.size(), 5u) << "a run started where another had";
}

// The fixed table: when it is full, root's reserve is still there, and
// the register is refused with "insufficient resources", not a crash.
TEST_F(ServerRecords, FullTableKeepsRootsReserve)
{
	ASSERT_GT(start({"-g", group_name, "-r", "256", "-c", "512"}), 0);
	int m = connect_as(path, member());
	ASSERT_GE(m, 0);
	int n = 0, code = 0;
	while (n < 300 && register_on(m, serial_port("m"), &code) != 0)
		n++;
	EXPECT_EQ(code, NO_RESOURCES);
	EXPECT_EQ(n, 256 - 16) << "root's reserve taken or never reached";
	int root = connect_to(path);
	int r = 0;
	while (r < 300 && register_on(root, serial_port("r"), &code) != 0)
		r++;
	EXPECT_EQ(r, 16);
	EXPECT_EQ(code, NO_RESOURCES);
	close(m);
	close(root);
}

// The server hands its records to the Bluetooth stack as they come and go:
// against a stand-in for the stack's profile manager on a private system
// bus, a registration for each record, replaced when it changes, and gone
// when it is unregistered or its connection closes.
class ServerHandOff : public SdpServer {
protected:
	pid_t bus = -1, mock = -1;
	std::string address, log;

	void SetUp() override
	{
		SdpServer::SetUp();
		std::ofstream conf(dir + "/bus.conf");
		conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS "
		    "Bus Configuration 1.0//EN\" \"http://www.freedesktop.org/"
		    "standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>"
		    "system</type><listen>unix:path=" << dir << "/bus</listen>"
		    "<auth>EXTERNAL</auth><policy context=\"default\">"
		    "<allow user=\"*\"/><allow own=\"*\"/>"
		    "<allow send_destination=\"*\"/>"
		    "<allow receive_sender=\"*\"/></policy></busconfig>\n";
		conf.close();
		address = "unix:path=" + dir + "/bus";
		log = dir + "/mock.log";
		bus = run({"dbus-daemon", "--config-file=" + dir + "/bus.conf",
		    "--nofork", "--nopidfile"});
		for (int i = 0; i < 500 && access((dir + "/bus").c_str(),
		    F_OK) != 0; i++)
			pause_ms(10);
		mock = run({"/usr/bin/python3", BLUEZ_MOCK, log});
		if (!wait_log("ready"))
			GTEST_SKIP() << "no bus or stand-in (dbus-daemon, "
			    "python3-dbus): " << slurp(log);
	}

	void TearDown() override
	{
		for (pid_t p : {mock, bus}) {
			if (p > 0) {
				kill(p, SIGTERM);
				reap(p, TIMEOUT_MS);
			}
		}
		SdpServer::TearDown();
	}

	pid_t run(const std::vector<std::string> &argv)
	{
		pid_t pid = fork();
		if (pid == 0) {
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
			close_range(3, ~0U, 0);
			setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
			std::vector<char *> a;
			for (const std::string &s : argv)
				a.push_back(const_cast<char *>(s.c_str()));
			a.push_back(nullptr);
			execvp(a[0], a.data());
			_exit(127);
		}
		return pid;
	}

	// Waits, bounded, until the stand-in's log holds WANT lines that have
	// every one of WORDS.
	bool wait_log(std::initializer_list<std::string> words, int want = 1)
	{
		for (int i = 0; i < 1000; i++) {
			int n = 0;
			std::istringstream in(slurp(log));
			for (std::string line; std::getline(in, line);) {
				bool all = true;
				for (const std::string &w : words)
					all = all && line.find(w) != std::string::npos;
				n += all;
			}
			if (n >= want)
				return true;
			pause_ms(10);
		}
		return false;
	}

	bool wait_log(const std::string &word) { return wait_log({word}); }
};

std::string
profile_path(uint32_t h)
{
	char p[64];
	snprintf(p, sizeof(p), "/record_%08x", h);
	return p;
}

TEST_F(ServerHandOff, RecordsFollowRegisterChangeUnregisterAndClose)
{
	run_options o;
	o.system_bus = address;
	ASSERT_GT(start({}, o), 0);
	int s = connect_to(path);
	ASSERT_GE(s, 0);

	uint32_t h = register_on(s, serial_port("First name"));
	ASSERT_NE(h, 0u);
	std::string p = profile_path(h);
	EXPECT_TRUE(wait_log({"R ", p, "First name"})) << slurp(log);

	ASSERT_EQ(change_on(s, h, serial_port("Second name")), 0);
	EXPECT_TRUE(wait_log({"R ", p, "Second name"})) << slurp(log);

	// Refused data leaves the stack's copy alone.
	EXPECT_EQ(change_on(s, h, text("no record")), INVALID_SYNTAX);
	EXPECT_EQ(unregister_on(s, h), 0);
	EXPECT_TRUE(wait_log({"U ", p}, 2)) << "a change and the unregister\n"
	    << slurp(log);

	uint32_t h2 = register_on(s, serial_port("Gone with its owner"));
	ASSERT_NE(h2, 0u);
	EXPECT_TRUE(wait_log({"R ", profile_path(h2)})) << slurp(log);
	close(s);
	EXPECT_TRUE(wait_log({"U ", profile_path(h2)})) << slurp(log);

	std::string all = slurp(log);
	EXPECT_EQ(all.find("no record"), std::string::npos) << all;
	EXPECT_EQ(all.find("\nE "), std::string::npos) << all;
	EXPECT_EQ(count_lines_with(all, "R "), 3) << all;
}

// ---- Changes between the parts of an answer ----

// ServiceAttribute for every attribute of record HANDLE.
bytes
attribute_request(uint16_t tid, uint32_t handle, const bytes &cont)
{
	bytes p;
	put32(p, handle);
	put16(p, 0xffff);
	put_all_ids(p, cont);
	return pdu(0x04, tid, p);
}

// Follows an answer through its continuation states, calling BETWEEN
// before each request that carries one.
listing
follow(int s, const std::function<bytes(uint16_t, const bytes &)> &request,
    const std::function<void()> &between)
{
	listing l;
	bytes cont;
	for (int i = 0; i < 1000; i++) {
		if (!cont.empty())
			between();
		if (!take_part(ask(s, request(static_cast<uint16_t>(i), cont)),
		    &l, &cont))
			break;
	}
	return l;
}

// Stands between one client and the server at SERVER: passes each
// request on and its answer back, and calls BETWEEN before passing on
// every request but the first. Ends when the client leaves.
struct meddler {
	int listener = -1;
	std::thread thread;

	meddler(const std::string &at, const std::string &server,
	    std::function<void()> between)
	{
		listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", at.c_str());
		EXPECT_EQ(bind(listener,
		    reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
		EXPECT_EQ(listen(listener, 1), 0);
		thread = std::thread([this, server, between] {
			struct pollfd pfd = {listener, POLLIN, 0};
			if (poll(&pfd, 1, TIMEOUT_MS) != 1)
				return;
			int c = accept4(listener, nullptr, nullptr,
			    SOCK_CLOEXEC);
			int s = connect_to(server);
			uint8_t buf[8192];
			for (int n = 0; c >= 0 && s >= 0; n++) {
				ssize_t len = receive(c, buf, sizeof(buf),
				    TIMEOUT_MS);
				if (len <= 0)
					break;
				if (n > 0)
					between();
				if (send(s, buf, static_cast<size_t>(len),
				    MSG_NOSIGNAL) != len)
					break;
				len = receive(s, buf, sizeof(buf), TIMEOUT_MS);
				if (len <= 0 ||
				    send(c, buf, static_cast<size_t>(len),
				    MSG_NOSIGNAL) != len)
					break;
			}
			if (c >= 0)
				close(c);
			if (s >= 0)
				close(s);
		});
	}

	~meddler()
	{
		thread.join();
		close(listener);
	}
};

// sdp-records on SOCKET: every record, as a remote device would find
// them.
program_run
list_records(const std::string &socket, const std::string &dir)
{
	return run_program(SDP_RECORDS, {"-s", socket}, dir, 30000);
}

class RecordVersions : public SdpServer {};

// A long answer, followed part by part, while another program changes,
// re-encodes, registers or unregisters its own records between the parts,
// or the record's owner writes it again in another encoding: the answer
// completes and is what it was before (each record one version of
// itself), whether read as ServiceAttribute of a 3 KB record, as
// ServiceSearchAttribute of every record, or by sdp-records. A real change
// of the record being read still ends the answer: the continuation is
// refused and sdp-records gives up on that record.
TEST_F(RecordVersions, ContinuationHoldsUnlessARecordItCoversChanges)
{
	ASSERT_GT(start(), 0);
	int reader = connect_to(path);
	ASSERT_GE(reader, 0);
	const std::string big_name(3000, 'a');
	const bytes big = serial_port(big_name);
	const int pool = 8;

	enum actor { OTHER, OWNER };
	enum deed { CHANGE, REENCODE, REGISTER, UNREGISTER };
	struct {
		const char *what;
		actor who;
		deed what_it_does;
		bool holds;
	} cases[] = {
		{"another program changes its record", OTHER, CHANGE, true},
		{"another program re-encodes its record", OTHER, REENCODE, true},
		{"another program registers a record", OTHER, REGISTER, true},
		{"another program unregisters a record", OTHER, UNREGISTER,
		    true},
		{"the owner re-encodes the record being read", OWNER, REENCODE,
		    true},
		{"the owner changes the record being read", OWNER, CHANGE,
		    false},
	};
	enum reading { ATTRIBUTE, SEARCH_ATTRIBUTE, SDP_RECORDS_RUN };
	for (const auto &c : cases) {
		for (reading how : {ATTRIBUTE, SEARCH_ATTRIBUTE,
		    SDP_RECORDS_RUN}) {
			SCOPED_TRACE(std::string(c.what) + ", read by " +
			    (how == ATTRIBUTE ? "ServiceAttribute" : how ==
			    SEARCH_ATTRIBUTE ? "ServiceSearchAttribute" :
			    "sdp-records"));
			// The other program's records come first, so that a
			// listing of all has them in its first part.
			int other = connect_to(path);
			int owner = connect_to(path);
			ASSERT_GE(other, 0);
			ASSERT_GE(owner, 0);
			uint32_t mine = register_on(other, serial_port("Other"));
			ASSERT_NE(mine, 0u);
			std::vector<uint32_t> spare;
			for (int i = 0; i < pool; i++) {
				spare.push_back(register_on(other,
				    serial_port("Spare")));
				ASSERT_NE(spare.back(), 0u);
			}
			uint32_t h = register_on(owner, big);
			ASSERT_NE(h, 0u);

			int turn = 0;
			auto meddle = [&] {
				bool odd = turn++ % 2 == 0;
				int s = c.who == OTHER ? other : owner;
				uint32_t target = c.who == OTHER ? mine : h;
				std::string name = c.who == OTHER ? "Other" :
				    big_name;
				switch (c.what_it_does) {
				case CHANGE:
					EXPECT_EQ(change_on(s, target, serial_port(
					    odd ? name + "!" : name)), 0);
					break;
				case REENCODE:
					EXPECT_EQ(change_on(s, target, serial_port(
					    name, 3, odd)), 0);
					break;
				case REGISTER:
					EXPECT_NE(register_on(s, serial_port(
					    "New")), 0u);
					break;
				case UNREGISTER:
					if (!spare.empty()) {
						EXPECT_EQ(unregister_on(s,
						    spare.back()), 0);
						spare.pop_back();
					}
					break;
				}
			};
			auto attribute = [&](uint16_t tid, const bytes &cont) {
				return attribute_request(tid, h, cont);
			};
			auto search_attribute = [&](uint16_t tid,
			    const bytes &cont) {
				return search_attribute_request(tid, 0xffff, cont,
				    0x1002);
			};
			if (how == SDP_RECORDS_RUN) {
				program_run before = list_records(path, dir);
				ASSERT_EQ(exit_code(before.status), 0) << before.err;
				program_run during;
				{
					meddler m(dir + "/meddler", path, meddle);
					during = list_records(dir + "/meddler", dir);
				}
				unlink((dir + "/meddler").c_str());
				if (c.holds) {
					EXPECT_EQ(exit_code(during.status), 0)
					    << during.err;
					// (not EXPECT_EQ: 3 KB of listing)
					EXPECT_TRUE(during.out == before.out)
					    << "another listing than before, of "
					    << during.out.size() << " bytes";
				} else {
					EXPECT_EQ(exit_code(during.status), 1);
					EXPECT_NE(during.err.find("kept changing"),
					    std::string::npos) << during.err;
				}
			} else {
				auto request = how == ATTRIBUTE ?
				    std::function<bytes(uint16_t, const bytes &)>(
				    attribute) : search_attribute;
				listing before = follow(reader, request, [] {});
				ASSERT_EQ(before.error, -1);
				ASSERT_GE(before.sizes.size(), 3u)
				    << "not a long answer";
				listing during = follow(reader, request, meddle);
				if (c.holds) {
					EXPECT_EQ(during.error, -1);
					EXPECT_TRUE(during.lists == before.lists)
					    << "another answer than before, of "
					    << during.lists.size() << " bytes";
				} else {
					EXPECT_EQ(during.error, INVALID_CONT);
				}
				EXPECT_GT(turn, 0) << "nothing happened between "
				    "the parts";
			}
			close(other);
			close(owner);
			bool gone = false;
			for (int i = 0; i < 500 && !gone; i++) {
				gone = search(reader, 0x1002).empty();
				if (!gone)
					pause_ms(10);
			}
			ASSERT_TRUE(gone) << "the records outlived their session";
		}
	}
	close(reader);
}

// ---- What reaches the Bluetooth stack ----

class HandOff : public ServerHandOff {
protected:
	// A server that hands its records to the stand-in.
	void start_handing_off()
	{
		run_options o;
		o.system_bus = address;
		ASSERT_GT(start({}, o), 0);
	}
};

// A change that leaves the record as it was, in the same bytes or in
// another encoding of the same record, is answered with success and asks
// nothing of the stack: the record is not withdrawn and registered again.
TEST_F(HandOff, UnchangedRecordIsNotHandedOverAgain)
{
	ASSERT_NO_FATAL_FAILURE(start_handing_off());
	int s = connect_to(path);
	ASSERT_GE(s, 0);
	uint32_t h = register_on(s, serial_port("Same"));
	ASSERT_NE(h, 0u);
	std::string p = profile_path(h);
	ASSERT_TRUE(wait_log({"R ", p})) << slurp(log);

	EXPECT_EQ(change_on(s, h, serial_port("Same")), 0);
	EXPECT_EQ(change_on(s, h, serial_port("Same", 3, true)), 0);
	// A record the stack does get: what was sent before has arrived.
	uint32_t witness = register_on(s, serial_port("Witness"));
	ASSERT_NE(witness, 0u);
	ASSERT_TRUE(wait_log({"R ", profile_path(witness)})) << slurp(log);
	pause_ms(300);
	std::string all = slurp(log);
	EXPECT_EQ(count_lines_with(all, p), 1) << "the unchanged record was "
	    "withdrawn or registered again:\n" << all;

	// A real change still reaches the stack.
	EXPECT_EQ(change_on(s, h, serial_port("Changed")), 0);
	EXPECT_TRUE(wait_log({"R ", p, "Changed"})) << slurp(log);
	close(s);
}

// One URL rule, in the code and in both manual pages: a URL is UTF-8
// without control characters (C0, DEL, C1) and without noncharacters,
// the characters the stack's XML and the bus carry as they are. A record
// holding another URL is refused whole (EIO through the library): it is
// neither served on the socket nor handed to the stack.
TEST_F(HandOff, UrlRuleAtItsBoundaries)
{
	ASSERT_NO_FATAL_FAILURE(start_handing_off());
	struct {
		const char *what;
		std::string url;
		bool taken;
	} cases[] = {
		{"plain ASCII", "http://example.org/a?b=c", true},
		{"UTF-8", "http://example.org/\xc3\xa9t\xc3\xa9", true},
		{"U+001F", "http://x/\x1f", false},
		{"U+007F", "http://x/\x7f", false},
		{"U+0085", "http://x/\xc2\x85", false},
		{"U+009B", "http://x/\xc2\x9b", false},
		{"U+FFFE", "http://x/\xef\xbf\xbe", false},
		{"invalid UTF-8", "http://x/\xc3(", false},
	};
	void *ss = sdp_open_local(path.c_str());
	ASSERT_NE(ss, nullptr);
	int reader = connect_to(path);
	ASSERT_GE(reader, 0);
	bdaddr_t any = {};
	int taken = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		bytes url = {0x45, static_cast<uint8_t>(c.url.size())};
		url.insert(url.end(), c.url.begin(), c.url.end());
		bytes data = seq(cat({{0x09, 0x00, 0x01}, seq({0x19, 0x11,
		    0x01}), {0x09, 0x00, 0x0a}, url}));
		uint32_t h = 0;
		int r = sdp_register_service(ss, 0x1101, &any, data.data(),
		    static_cast<uint32_t>(data.size()), &h);
		if (c.taken) {
			EXPECT_EQ(r, 0) << sdp_error(ss);
			EXPECT_TRUE(wait_log({"R ", profile_path(h), c.url}))
			    << slurp(log);
			taken++;
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(sdp_error(ss), EIO);
		}
		EXPECT_EQ(search(reader, 0x1101).size(),
		    static_cast<size_t>(taken))
		    << "a refused record is served";
	}
	uint32_t witness = 0;
	bytes w = serial_port("Witness");
	ASSERT_EQ(sdp_register_service(ss, 0x1101, &any, w.data(),
	    static_cast<uint32_t>(w.size()), &witness), 0);
	ASSERT_TRUE(wait_log({"R ", profile_path(witness)})) << slurp(log);
	EXPECT_EQ(count_lines_with(slurp(log), "R "), taken + 1)
	    << "a refused record reached the stack";
	close(reader);
	sdp_close(ss);
}

} // namespace
