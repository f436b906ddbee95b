// SPDX-License-Identifier: MIT
// The server leaving root and the socket it is given. With -u it makes its
// socket as root and then runs as that user, with the user's groups and no
// capability whatever its parent left it, or it does not run at all; who
// may register stays as it was. A socket passed by the service manager is
// served as it is and left to its owner. The user -u names lives in a user
// database of the test's own, bind-mounted over /etc/passwd and /etc/group
// in a mount namespace of the server's.
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <map>

#include "server_util.h"

namespace {

using namespace server_test;

// The private database: the service's user and its groups.
constexpr char SERVICE_USER[] = "sdp-service";
constexpr char REGISTER_GROUP[] = "sdp-register";
constexpr uid_t SERVICE_UID = 65531;
constexpr gid_t SERVICE_GID = 65531;
constexpr gid_t REGISTER_GID = 65530;	// may register; the user is a member
constexpr gid_t EXTRA_GID = 65529;	// another group of the user's
constexpr uid_t STRANGER_UID = 65534;
constexpr gid_t STRANGER_GID = 65534;

constexpr char NO_CAPABILITIES[] = "0000000000000000";
// Where a service manager puts the first socket it passes.
constexpr int LISTEN_FDS_START = 3;

// /proc/PID/status as field name and value.
std::map<std::string, std::string>
proc_status(pid_t pid)
{
	std::map<std::string, std::string> fields;
	std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(in, line);) {
		size_t colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		size_t value = line.find_first_not_of(" \t", colon + 1);
		fields[line.substr(0, colon)] = value == std::string::npos ?
		    "" : line.substr(value);
	}
	return fields;
}

std::vector<unsigned long>
numbers(const std::string &text)
{
	std::vector<unsigned long> n;
	std::istringstream in(text);
	for (unsigned long v; in >> v;)
		n.push_back(v);
	std::sort(n.begin(), n.end());
	return n;
}

struct creds {
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
};

// What a client with credentials C gets when it registers a record on
// PATH through the library: 0 registered, 1 refused by the server (EIO),
// 2 another failure, 3 no session.
int
register_as(const std::string &path, const creds &c)
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		if (setgroups(c.groups.size(), c.groups.data()) < 0 ||
		    setresgid(c.gid, c.gid, c.gid) < 0 ||
		    setresuid(c.uid, c.uid, c.uid) < 0)
			_exit(4);
		void *ss = sdp_open_local(path.c_str());
		if (ss == nullptr)
			_exit(3);
		// ServiceName "probe".
		const uint8_t data[] = {0x35, 0x0a, 0x09, 0x01, 0x00, 0x25, 0x05,
		    'p', 'r', 'o', 'b', 'e'};
		bdaddr_t any = {};
		uint32_t handle;
		if (sdp_register_service(ss, 0x1101, &any, data, sizeof(data),
		    &handle) == 0)
			_exit(0);
		_exit(sdp_error(ss) == EIO ? 1 : 2);
	}
	return exit_code(reap(pid, TIMEOUT_MS));
}

// Runs FN in a child: whether it returned true.
template <typename F>
bool
works_in_child(F fn)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn() ? 0 : 1);
	return pid > 0 && exit_code(reap(pid, TIMEOUT_MS)) == 0;
}

bool
set_securebits(int bits)
{
	return prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) == 0;
}

// Raises CAP_NET_BIND_SERVICE into the ambient set, which exec keeps.
bool
raise_ambient()
{
	struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
	if (syscall(SYS_capget, &h, d) < 0)
		return false;
	d[0].inheritable |= 1u << CAP_NET_BIND_SERVICE;
	return syscall(SYS_capset, &h, d) == 0 && prctl(PR_CAP_AMBIENT,
	    PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0;
}

// Listening socket NAME of TYPE passed as descriptor 3 to the process,
// as a service manager passes it; LISTEN_PID names OWNER (0: the process).
bool
pass_socket(const std::string &name, int type, bool listening, mode_t mode,
    pid_t owner = 0)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", name.c_str());
	int s = socket(AF_UNIX, type, 0);
	if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sun),
	    sizeof(sun)) < 0 || chmod(name.c_str(), mode) < 0 ||
	    (listening && listen(s, 8) < 0))
		return false;
	if (s != LISTEN_FDS_START &&
	    (dup2(s, LISTEN_FDS_START) < 0 || close(s) < 0))
		return false;
	return setenv("LISTEN_FDS", "1", 1) == 0 && setenv("LISTEN_PID",
	    std::to_string(owner != 0 ? owner : getpid()).c_str(), 1) == 0;
}

class ServerPrivileges : public SdpServer {
protected:
	std::string passwd, group;

	void SetUp() override
	{
		SdpServer::SetUp();
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to leave it";
		// Other users reach the socket through the directory.
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		passwd = dir + "/passwd";
		group = dir + "/group";
		std::ofstream(passwd) << slurp("/etc/passwd") << SERVICE_USER
		    << ":x:" << SERVICE_UID << ":" << SERVICE_GID
		    << "::/nonexistent:/usr/sbin/nologin\n";
		std::ofstream(group) << slurp("/etc/group") << SERVICE_USER
		    << ":x:" << SERVICE_GID << ":\n" << REGISTER_GROUP << ":x:"
		    << REGISTER_GID << ":" << SERVICE_USER << "\nsdp-extra:x:"
		    << EXTRA_GID << ":" << SERVICE_USER << "\n";
		if (!works_in_child([this] { return private_database(); }))
			GTEST_SKIP() << "needs a mount namespace of its own";
	}

	// The server's process reads the test's user database.
	bool private_database()
	{
		return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr,
		    MS_REC | MS_PRIVATE, nullptr) == 0 && mount(passwd.c_str(),
		    "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
		    mount(group.c_str(), "/etc/group", nullptr, MS_BIND,
		    nullptr) == 0;
	}

	run_options with_database(std::function<bool()> also = nullptr)
	{
		run_options o;
		o.prepare = [this, also] {
			return private_database() && (!also || also());
		};
		return o;
	}
};

// Whatever the parent leaves it, the server told to run as a user makes
// its socket as root (group and mode as ever), then runs with that user's
// ids and groups, no capability and no way to gain one; registering is
// still root's, its own user's and its group's, and querying everyone's.
TEST_F(ServerPrivileges, RunsAsItsUserWithNoCapabilityWhateverTheParentLeft)
{
	bool securebits = works_in_child([] {
		return set_securebits(SECBIT_NO_SETUID_FIXUP);
	});
	struct {
		const char *name;
		std::function<bool()> parent;
		bool needs_securebits;
		bool passed;		// the socket is not the server's
	} cases[] = {
	    {"as a service manager leaves it", nullptr, false, false},
	    {"securebits that keep capabilities across the switch",
		[] { return set_securebits(SECBIT_NO_SETUID_FIXUP); }, true,
		false},
	    {"the same with an ambient capability",
		[] { return raise_ambient() &&
		    set_securebits(SECBIT_NO_SETUID_FIXUP); }, true, false},
	    {"its socket passed by the service manager",
		[this] { return pass_socket(path, SOCK_SEQPACKET, true,
		    0666); }, false, true},
	};
	struct {
		const char *name;
		creds who;
		int result;
	} clients[] = {
	    {"root", {0, 0, {}}, 0},
	    {"the server's own user", {SERVICE_UID, SERVICE_GID, {}}, 0},
	    {"a member of the group", {STRANGER_UID, STRANGER_GID,
		{REGISTER_GID}}, 0},
	    {"another user", {STRANGER_UID, STRANGER_GID, {}}, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.needs_securebits && !securebits) {
			std::cout << "[ SKIPPED  ] " << c.name
				  << ": securebits cannot be set here\n";
			continue;
		}
		pid_t pid = start({"-u", SERVICE_USER, "-g", REGISTER_GROUP},
		    with_database(c.parent));
		ASSERT_GT(pid, 0) << slurp(err_file(pid));
		struct stat st;
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		if (!c.passed) {
			EXPECT_EQ(st.st_uid, 0u);
			EXPECT_EQ(st.st_gid, REGISTER_GID);
		}
		EXPECT_EQ(st.st_mode & 07777, 0666u);

		auto status = proc_status(pid);
		std::string user = std::to_string(SERVICE_UID);
		std::string gid = std::to_string(SERVICE_GID);
		EXPECT_EQ(numbers(status["Uid"]),
		    numbers(user + " " + user + " " + user + " " + user));
		EXPECT_EQ(numbers(status["Gid"]),
		    numbers(gid + " " + gid + " " + gid + " " + gid));
		EXPECT_EQ(numbers(status["Groups"]),
		    (std::vector<unsigned long>{EXTRA_GID, REGISTER_GID,
		    SERVICE_GID}));
		EXPECT_EQ(status["CapPrm"], NO_CAPABILITIES);
		EXPECT_EQ(status["CapEff"], NO_CAPABILITIES);
		EXPECT_EQ(status["CapAmb"], NO_CAPABILITIES);
		EXPECT_EQ(status["NoNewPrivs"], "1");

		for (auto &client : clients) {
			SCOPED_TRACE(client.name);
			EXPECT_EQ(register_as(path, client.who), client.result);
		}
		EXPECT_EQ(exit_code(stop(pid)), 0);
		EXPECT_EQ(slurp(err_file(pid)), "");
		// Its user may not write the directory: the socket stays.
		unlink(path.c_str());
	}
}

// Told to leave root, the server never serves as root: a user that does
// not exist, root itself, a start without the right to switch and a
// parent that locked capabilities in across the switch all end it with
// status 1 and a message, and leave no socket.
TEST_F(ServerPrivileges, NeverServesWhereItCannotLeaveRoot)
{
	bool locked = works_in_child([] {
		return set_securebits(SECBIT_NO_SETUID_FIXUP |
		    SECBIT_NO_SETUID_FIXUP_LOCKED);
	});
	struct {
		const char *name;
		std::string user;
		uid_t started_by;
		std::function<bool()> parent;
		const char *message;
	} cases[] = {
	    {"no such user", "no-such-user-here", 0, nullptr, "no such user"},
	    {"root", "root", 0, nullptr, "has user id 0"},
	    {"started by another user", SERVICE_USER, STRANGER_UID, nullptr,
		"cannot run as user sdp-service"},
	    {"capabilities locked in", SERVICE_USER, 0,
		[] { return set_securebits(SECBIT_NO_SETUID_FIXUP |
		    SECBIT_NO_SETUID_FIXUP_LOCKED); },
		"cannot run as user sdp-service"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.parent && !locked) {
			std::cout << "[ SKIPPED  ] " << c.name
				  << ": securebits cannot be set here\n";
			continue;
		}
		// The other user makes the socket in a directory of its own.
		ASSERT_EQ(chown(dir.c_str(), c.started_by, 0), 0);
		run_options o = with_database(c.parent);
		o.uid = c.started_by;
		pid_t pid = spawn({"-u", c.user, path}, o);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(exit_code(wait_end(pid)), 1);
		EXPECT_NE(slurp(err_file(pid)).find(c.message),
		    std::string::npos) << slurp(err_file(pid));
		EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket left";
	}
}

class ServerSocketActivation : public SdpServer {
protected:
	// Waits, bounded, until a server answers on PATH.
	bool answers()
	{
		auto end = clock_type::now() +
		    std::chrono::milliseconds(TIMEOUT_MS);
		while (!server_answers(path)) {
			if (clock_type::now() >= end)
				return false;
			pause_ms(10);
		}
		return true;
	}
};

// A socket the service manager passed is served as it is, named on the
// command line or not: its mode and owner stay as made, -v says where
// it came from, and at the stop it stays for its owner to remove.
TEST_F(ServerSocketActivation, ServesThePassedSocketAndLeavesItToItsOwner)
{
	for (bool named : {false, true}) {
		SCOPED_TRACE(named ? "path named" : "no path named");
		run_options o;
		o.prepare = [this] {
			return pass_socket(path, SOCK_SEQPACKET, true, 0640);
		};
		std::vector<std::string> args = {"-v"};
		if (named)
			args.push_back(path);
		pid_t pid = spawn(args, o);
		ASSERT_GT(pid, 0);
		ASSERT_TRUE(answers()) << slurp(err_file(pid));
		struct stat before;
		ASSERT_EQ(lstat(path.c_str(), &before), 0);
		EXPECT_EQ(before.st_mode & 07777, 0640u);
		EXPECT_EQ(before.st_uid, geteuid());
		EXPECT_EQ(exit_code(stop(pid)), 0);
		EXPECT_NE(slurp(out_file(pid)).find("listening on " + path +
		    " (passed by the service manager)"), std::string::npos)
		    << slurp(out_file(pid));
		struct stat after;
		ASSERT_EQ(lstat(path.c_str(), &after), 0) << "socket removed";
		EXPECT_EQ(after.st_ino, before.st_ino);
		ASSERT_EQ(unlink(path.c_str()), 0);
	}
}

// What the server was not meant to serve on is refused with status 1: a
// socket of another type, one that does not listen, two, something that
// is no socket, a socket at another path than the one named. Descriptors
// passed to another process are none of the server's: it makes its own
// socket as without them.
TEST_F(ServerSocketActivation, RefusesWhatItWasNotMeantToServe)
{
	std::string other = dir + "/other";
	struct {
		const char *name;
		std::function<bool()> pass;
		const char *message;	// nullptr: served
	} cases[] = {
	    {"stream socket", [&] { return pass_socket(other, SOCK_STREAM,
		true, 0666); }, "not a listening SOCK_SEQPACKET socket"},
	    {"not listening", [&] { return pass_socket(other, SOCK_SEQPACKET,
		false, 0666); }, "not a listening SOCK_SEQPACKET socket"},
	    {"two sockets", [&] { return pass_socket(other, SOCK_SEQPACKET,
		true, 0666) && dup(LISTEN_FDS_START) ==
		LISTEN_FDS_START + 1 && setenv("LISTEN_FDS", "2", 1) ==
		0; }, "2 sockets passed"},
	    {"no socket", [&] { return pass_socket(other, SOCK_SEQPACKET,
		true, 0666) && dup2(open("/dev/null", O_RDONLY),
		LISTEN_FDS_START) == LISTEN_FDS_START; },
		"not a listening SOCK_SEQPACKET socket"},
	    {"another path", [&] { return pass_socket(other, SOCK_SEQPACKET,
		true, 0666); }, "is not " },
	    {"passed to another process", [&] { return pass_socket(other,
		SOCK_SEQPACKET, true, 0666, getppid()); }, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(other.c_str());
		run_options o;
		o.prepare = c.pass;
		pid_t pid = spawn({path}, o);
		ASSERT_GT(pid, 0);
		if (c.message == nullptr) {
			EXPECT_TRUE(answers()) << slurp(err_file(pid));
			struct stat st;
			ASSERT_EQ(lstat(path.c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 07777, 0666u) << "not its own";
			EXPECT_EQ(exit_code(stop(pid)), 0);
			EXPECT_NE(access(path.c_str(), F_OK), 0);
			continue;
		}
		EXPECT_EQ(exit_code(wait_end(pid)), 1);
		EXPECT_NE(slurp(err_file(pid)).find(c.message),
		    std::string::npos) << slurp(err_file(pid));
		EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket made";
	}
}

} // namespace
