// SPDX-License-Identifier: MIT
// Opening by name where another user may have planted links: which links
// are followed, which files are refused, and that nothing blocks. Links
// "of another user" belong to nobody; creating them needs root.
#include "safeopen.h"
#include "file_util.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>

namespace {

// A tree with a directory of root's ("own"), one of nobody's ("theirs"), a
// sticky one that everybody may write ("shared") and a file that only root
// may write ("victim").
struct tree {
	std::string dir;
	uid_t nobody = 0;

	tree()
	{
		char t[] = "/tmp/safeopen-test.XXXXXX";
		dir = mkdtemp(t);
		chmod(dir.c_str(), 0755);
		struct passwd *pw = getpwnam("nobody");
		nobody = pw != nullptr ? pw->pw_uid : 65534;
		mkdir(path("own").c_str(), 0755);
		mkdir(path("theirs").c_str(), 0755);
		if (chown(path("theirs").c_str(), nobody,
		    static_cast<gid_t>(-1)) != 0)
			perror("chown");
		mkdir(path("shared").c_str(), 0777);
		chmod(path("shared").c_str(), 01777);
		put("victim", "secret\n");
		chmod(path("victim").c_str(), 0600);
	}
	~tree()
	{
		std::string cmd = "rm -rf '" + dir + "'";
		if (system(cmd.c_str()) != 0)
			perror("rm");
	}
	std::string path(const std::string &name) const
	{
		return dir + "/" + name;
	}
	void put(const std::string &name, const std::string &data) const
	{
		int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
		    0644);
		ASSERT_GE(fd, 0) << name;
		ASSERT_EQ(write(fd, data.data(), data.size()),
		    static_cast<ssize_t>(data.size()));
		close(fd);
	}
	std::string get(const std::string &name) const
	{
		return slurp(path(name));
	}
	// A symbolic link name -> target, owned by uid.
	void link(const std::string &target, const std::string &name,
	    uid_t uid) const
	{
		ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
		ASSERT_EQ(lchown(path(name).c_str(), uid,
		    static_cast<gid_t>(-1)), 0) << name;
	}
	// A second name for an existing entry (the entry itself, not what a
	// link points at).
	void hard(const std::string &from, const std::string &to) const
	{
		ASSERT_EQ(linkat(AT_FDCWD, path(from).c_str(), AT_FDCWD,
		    path(to).c_str(), 0), 0) << to;
	}
};

// Opens path as the output file is opened; writes "new\n" when that works.
// Returns 0 or the errno.
int
open_and_write(const std::string &path, unsigned int options = 0)
{
	const char *name;
	int dir = safe_open_parent(path.c_str(), &name);
	if (dir == -1)
		return errno;
	int fd = safe_openat(dir, name, O_WRONLY | O_APPEND | O_CREAT, 0600,
	    options);
	int e = errno;
	close(dir);
	if (fd == -1)
		return e;
	EXPECT_EQ(write(fd, "new\n", 4), 4);
	close(fd);
	return 0;
}

struct open_case {
	const char *name;
	std::function<void(const tree &)> plant;
	const char *path;	// inside the tree
	int want_errno;		// 0: opened
	const char *written;	// the file that then holds "new\n"
};

// What a refusal says, where the failure is one.
const char *const FOREIGN = "symbolic link owned by another user";
const char *const SECOND_NAME =
    "file with a second name in a directory other users can write";

void
PrintTo(const open_case &c, std::ostream *os)
{
	*os << c.name;
}

class SafeOpen : public ::testing::TestWithParam<open_case> {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to make links of another user";
	}
};

TEST_P(SafeOpen, FollowsOnlyLinksOfTheUserOrRoot)
{
	const open_case &c = GetParam();
	tree t;
	c.plant(t);
	EXPECT_EQ(open_and_write(t.path(c.path)), c.want_errno)
	    << strerror(c.want_errno);
	// Only a refused link or second name has a reason beyond errno; a
	// loop of links or a trailing slash is a plain system error.
	const char *why = c.want_errno == EMLINK ? SECOND_NAME :
	    c.want_errno == ELOOP && strcmp(c.name, "link_loop") != 0 ?
	    FOREIGN : nullptr;
	if (why == nullptr)
		EXPECT_EQ(safe_open_refusal(), nullptr);
	else
		EXPECT_STREQ(safe_open_refusal(), why);
	EXPECT_EQ(t.get("victim"), "secret\n");
	if (c.written != nullptr) {
		EXPECT_EQ(t.get(c.written), "new\n");
	}
}

const open_case open_cases[] = {
    {"plain_new_file", [](const tree &) {}, "own/f", 0, "own/f"},
    {"root_link", [](const tree &t) {
	    t.put("own/target", "");
	    t.link("target", "own/l", 0);
    }, "own/l", 0, "own/target"},
    // An administrator's link in a user's directory still works.
    {"root_link_in_users_dir", [](const tree &t) {
	    t.link(t.path("own/target"), "theirs/l", 0);
    }, "theirs/l", 0, "own/target"},
    {"dangling_root_link_creates_target", [](const tree &t) {
	    t.link("../own/made", "theirs/l", 0);
    }, "theirs/l", 0, "own/made"},
    {"users_link_in_users_dir", [](const tree &t) {
	    t.link(t.path("victim"), "theirs/l", t.nobody);
    }, "theirs/l", ELOOP, nullptr},
    {"users_link_in_sticky_dir", [](const tree &t) {
	    t.link(t.path("victim"), "shared/l", t.nobody);
    }, "shared/l", ELOOP, nullptr},
    {"users_directory_link", [](const tree &t) {
	    t.link(t.path("own"), "theirs/d", t.nobody);
    }, "theirs/d/f", ELOOP, nullptr},
    {"root_directory_link", [](const tree &t) {
	    t.link("../theirs", "own/d", 0);
    }, "own/d/f", 0, "theirs/f"},
    // A root link whose target leads through a user's link.
    {"root_link_to_users_link", [](const tree &t) {
	    t.link("../theirs/b", "own/a", 0);
	    t.link(t.path("victim"), "theirs/b", t.nobody);
    }, "own/a", ELOOP, nullptr},
    {"root_link_to_users_directory_link", [](const tree &t) {
	    t.link("../theirs/d/victim", "own/a", 0);
	    t.link("..", "theirs/d", t.nobody);
    }, "own/a", ELOOP, nullptr},
    {"relative_target_with_dot_dot", [](const tree &t) {
	    t.link("../own/./x/../t2", "own/r", 0);
	    mkdir(t.path("own/x").c_str(), 0755);
    }, "own/r", 0, "own/t2"},
    {"link_loop", [](const tree &t) { t.link("loop", "own/loop", 0); },
     "own/loop", ELOOP, nullptr},
    {"hard_link_in_users_dir", [](const tree &t) {
	    t.hard("victim", "theirs/h");
    }, "theirs/h", EMLINK, nullptr},
    {"hard_link_in_sticky_dir", [](const tree &t) {
	    t.hard("victim", "shared/h");
    }, "shared/h", EMLINK, nullptr},
    // Where only root may create names, a second name is root's doing.
    {"hard_link_in_own_dir", [](const tree &t) {
	    t.put("mine", "");
	    t.hard("mine", "own/h");
    }, "own/h", 0, "mine"},
    // A root link given a second name by somebody else.
    {"hard_linked_root_link_in_users_dir", [](const tree &t) {
	    t.link(t.path("victim"), "own/sl", 0);
	    t.hard("own/sl", "theirs/sl");
    }, "theirs/sl", EMLINK, nullptr},
    {"trailing_slash", [](const tree &) {}, "own/", EISDIR, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Links, SafeOpen, ::testing::ValuesIn(open_cases),
    [](const auto &info) { return std::string(info.param.name); });

// A FIFO is never waited on: refused at once as a regular-only file, and
// without a reader the open fails instead of blocking.
TEST(SafeOpenFifo, NeverBlocks)
{
	tree t;
	ASSERT_EQ(mkfifo(t.path("own/fifo").c_str(), 0600), 0);
	alarm(10);	// a blocking open would end the test here
	EXPECT_EQ(open_and_write(t.path("own/fifo"), SAFE_OPEN_REGULAR),
	    EINVAL);
	EXPECT_STREQ(safe_open_refusal(), "not a regular file");
	EXPECT_EQ(open_and_write(t.path("own/fifo")), ENXIO);
	EXPECT_EQ(safe_open_refusal(), nullptr);
	EXPECT_EQ(open_and_write(t.path("own"), SAFE_OPEN_REGULAR), EISDIR);

	// With a reader it opens, and the descriptor blocks like any other.
	int reader = open(t.path("own/fifo").c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	const std::string fifo = t.path("own/fifo");
	const char *name;
	int dir = safe_open_parent(fifo.c_str(), &name);
	ASSERT_GE(dir, 0);
	int fd = safe_openat(dir, name, O_WRONLY, 0, 0);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
	alarm(0);
	close(fd);
	close(dir);
	close(reader);
}

// O_TRUNC waits until the file has been accepted.
TEST(SafeOpenTrunc, RefusedFileIsNotTruncated)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give nobody a directory";
	tree t;
	t.hard("victim", "theirs/h");
	const std::string h = t.path("theirs/h");
	const char *name;
	int dir = safe_open_parent(h.c_str(), &name);
	ASSERT_GE(dir, 0);
	EXPECT_EQ(safe_openat(dir, name, O_WRONLY | O_TRUNC, 0, 0), -1);
	EXPECT_EQ(errno, EMLINK);
	close(dir);
	EXPECT_EQ(t.get("victim"), "secret\n");
}

// Removal goes through the links that may be followed to the file that was
// opened, and leaves the links, a replaced file and others' links alone.
TEST(SafeUnlink, RemovesOnlyTheFileHeld)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to make links of another user";
	tree t;
	t.put("own/target", "");
	t.link("../own/target", "theirs/l", 0);
	struct stat held;
	ASSERT_EQ(stat(t.path("own/target").c_str(), &held), 0);
	const std::string l = t.path("theirs/l");
	const char *name;
	int dir = safe_open_parent(l.c_str(), &name);
	ASSERT_GE(dir, 0);

	struct stat seen;
	ASSERT_EQ(safe_statat(dir, name, &seen), 0);
	EXPECT_EQ(seen.st_ino, held.st_ino);

	// Replaced: left alone.
	ASSERT_EQ(rename(t.path("own/target").c_str(),
	    t.path("own/moved").c_str()), 0);
	t.put("own/target", "other\n");
	EXPECT_EQ(safe_unlinkat(dir, name, held.st_dev, held.st_ino), 0);
	EXPECT_EQ(t.get("own/target"), "other\n");

	// Back in place: removed, and the link stays.
	ASSERT_EQ(rename(t.path("own/moved").c_str(),
	    t.path("own/target").c_str()), 0);
	EXPECT_EQ(safe_unlinkat(dir, name, held.st_dev, held.st_ino), 0);
	EXPECT_EQ(t.get("own/target"), "<missing>");
	struct stat st;
	EXPECT_EQ(lstat(t.path("theirs/l").c_str(), &st), 0);
	// Gone already: nothing to do.
	EXPECT_EQ(safe_unlinkat(dir, name, held.st_dev, held.st_ino), 0);

	// The user swaps in his own link to the victim: not followed.
	ASSERT_EQ(unlink(t.path("theirs/l").c_str()), 0);
	t.link(t.path("victim"), "theirs/l", t.nobody);
	struct stat victim;
	ASSERT_EQ(stat(t.path("victim").c_str(), &victim), 0);
	EXPECT_EQ(safe_unlinkat(dir, name, victim.st_dev, victim.st_ino), -1);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(t.get("victim"), "secret\n");
	close(dir);
}

TEST(SafeOpenParent, BadPaths)
{
	const char *name = nullptr;
	EXPECT_EQ(safe_open_parent("", &name), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(safe_open_parent("/", &name), -1);
	EXPECT_EQ(errno, EISDIR);
	EXPECT_EQ(safe_open_parent("/nonexistent-dir-zq/x", &name), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(safe_open_parent("/etc/passwd/x", &name), -1);
	EXPECT_EQ(errno, ENOTDIR);
	std::string longname(NAME_MAX + 1, 'a');
	EXPECT_EQ(safe_open_parent(("/" + longname + "/x").c_str(), &name), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(name, nullptr);

	int dir = safe_open_parent("relative-name", &name);
	ASSERT_GE(dir, 0);
	EXPECT_STREQ(name, "relative-name");
	close(dir);
}

}  // namespace
