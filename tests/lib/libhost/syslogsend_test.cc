// SPDX-License-Identifier: MIT
/*
 * The syslog sender follows its receiver: one restarted, or replaced at the
 * path by a socket of the other type, gets the next record.
 */
#include "syslogsend.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class SyslogSender : public ::testing::Test {
protected:
	std::string dir, path;
	int receiver = -1;
	syslog_sender_t s;

	void SetUp() override
	{
		char tmpl[] = "/tmp/syslogsend.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/log";
		syslog_sender_init(&s, path.c_str(), "tag", 8);
	}
	void TearDown() override
	{
		syslog_sender_close(&s);
		if (receiver != -1)
			close(receiver);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}

	void bind_receiver(int type)
	{
		if (receiver != -1)
			close(receiver);
		unlink(path.c_str());
		receiver = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
		ASSERT_GE(receiver, 0);
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		strcpy(a.sun_path, path.c_str());
		ASSERT_EQ(bind(receiver, reinterpret_cast<struct sockaddr *>(&a),
		    sizeof(a)), 0);
		if (type == SOCK_STREAM) {
			ASSERT_EQ(listen(receiver, 4), 0);
		}
	}

	/* The message of the next record the receiver has, "" for none. */
	std::string receive(int type)
	{
		char buf[8192];
		int fd = receiver;
		if (type == SOCK_STREAM)
			fd = accept4(receiver, nullptr, nullptr, SOCK_CLOEXEC);
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (fd != receiver)
			close(fd);
		std::string rec(buf, n > 0 ? static_cast<size_t>(n) : 0);
		size_t at = rec.find("]: ");
		return at == std::string::npos ? "" : rec.substr(at + 3);
	}
};

TEST_F(SyslogSender, FollowsTheReceiverAtItsPath)
{
	/* No receiver yet: the record waits, with the connect's error. */
	syslog_sender_put(&s, 5, "first", 5);
	EXPECT_EQ(syslog_sender_flush(&s), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(s.fd, -1);

	bind_receiver(SOCK_DGRAM);
	ASSERT_EQ(syslog_sender_flush(&s), 1);
	EXPECT_EQ(receive(SOCK_DGRAM), "first");
	unsigned int first = s.generation;

	/* Restarted: the old socket gone, a new one at the path. */
	bind_receiver(SOCK_DGRAM);
	syslog_sender_put(&s, 5, "second", 6);
	ASSERT_EQ(syslog_sender_flush(&s), 1);
	EXPECT_EQ(receive(SOCK_DGRAM), "second");
	EXPECT_NE(s.generation, first);

	/* Replaced by a stream socket: the record ends with a NUL there. */
	bind_receiver(SOCK_STREAM);
	syslog_sender_put(&s, 5, "third", 5);
	ASSERT_EQ(syslog_sender_flush(&s), 1);
	EXPECT_EQ(receive(SOCK_STREAM), std::string("third\0", 6));

	/* And back: no NUL in a datagram. */
	bind_receiver(SOCK_DGRAM);
	syslog_sender_put(&s, 5, "fourth", 6);
	ASSERT_EQ(syslog_sender_flush(&s), 1);
	EXPECT_EQ(receive(SOCK_DGRAM), "fourth");
}

}  // namespace
