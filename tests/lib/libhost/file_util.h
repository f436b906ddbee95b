// SPDX-License-Identifier: MIT
// Reading a file whole in the host layer's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

// The file's contents, or "<missing>" when it cannot be opened.
inline std::string
slurp(const std::string &path)
{
	std::string s;
	char buf[256];
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return "<missing>";
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}
