// SPDX-License-Identifier: MIT
/*
 * Leaving root for good, and making sure of it: whatever the parent left
 * (securebits that keep capabilities across the switch, ambient
 * capabilities), the process ends with none.
 */
#include "privileges.h"
#include "usercontext.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr int CAP_WORDS = _LINUX_CAPABILITY_U32S_3;
/* Bits that let capabilities survive the switch away from uid 0. */
constexpr int KEEPING_BITS = SECBIT_NO_SETUID_FIXUP | SECBIT_KEEP_CAPS;

int
capabilities(struct __user_cap_data_struct *data, bool set)
{
	struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3,
	    0};

	return static_cast<int>(syscall(set ? SYS_capset : SYS_capget,
	    &header, data));
}

/* The user's groups as the group database has them; nullptr with errno. */
gid_t *
groups_of(const struct passwd *pw, int *n)
{
	int size = 16;

	for (;;) {
		gid_t *list = static_cast<gid_t *>(malloc(sizeof(gid_t) *
		    static_cast<size_t>(size)));

		if (list == nullptr)
			return nullptr;
		*n = size;
		if (getgrouplist(pw->pw_name, pw->pw_gid, list, n) >= 0)
			return list;
		free(list);
		/* Too small: *n is the size needed (glibc). */
		if (*n <= size) {
			errno = EINVAL;
			return nullptr;
		}
		size = *n;
	}
}

bool
has(const gid_t *list, int n, gid_t g)
{
	for (int i = 0; i < n; i++)
		if (list[i] == g)
			return true;
	return false;
}

/* The process's supplementary groups are the set want, no more, no less. */
bool
groups_are(const gid_t *want, int nwant)
{
	int n = getgroups(0, nullptr);

	if (n < 0)
		return false;

	gid_t *now = static_cast<gid_t *>(malloc(sizeof(gid_t) *
	    static_cast<size_t>(n + 1)));

	if (now == nullptr)
		return false;
	n = getgroups(n + 1, now);

	bool same = n >= 0;

	for (int i = 0; same && i < n; i++)
		same = has(want, nwant, now[i]);
	for (int i = 0; same && i < nwant; i++)
		same = has(now, n, want[i]);
	free(now);
	return same;
}

/* Everything the switch should have brought about, looked at afresh. */
bool
dropped(const struct passwd *pw, const gid_t *groups, int ngroups)
{
	uid_t r, e, s;
	gid_t gr, ge, gs;

	if (getresuid(&r, &e, &s) < 0 || r != pw->pw_uid || e != pw->pw_uid ||
	    s != pw->pw_uid)
		return false;
	if (getresgid(&gr, &ge, &gs) < 0 || gr != pw->pw_gid ||
	    ge != pw->pw_gid || gs != pw->pw_gid)
		return false;
	if (!groups_are(groups, ngroups))
		return false;

	struct __user_cap_data_struct caps[CAP_WORDS] = {};

	if (capabilities(caps, false) < 0)
		return false;
	for (int i = 0; i < CAP_WORDS; i++)
		if (caps[i].effective != 0 || caps[i].permitted != 0)
			return false;
	if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1)
		return false;
	/* No way back: each of these succeeding would be a fault above. */
	if (setuid(0) == 0 || seteuid(0) == 0)
		return false;
	if (pw->pw_gid != 0 && (setgid(0) == 0 || setegid(0) == 0))
		return false;
	return true;
}

}  // namespace

int
privileges_drop(const struct passwd *pw)
{
	if (pw == nullptr || pw->pw_uid == 0) {
		errno = EINVAL;
		return -1;
	}

	int ngroups;
	gid_t *groups = groups_of(pw, &ngroups);

	if (groups == nullptr)
		return -1;

	/*
	 * Bits a parent may have set so that capabilities outlive the switch:
	 * cleared where they are not locked; where they are, the checks below
	 * find the capabilities and fail.
	 */
	int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);

	if (bits > 0 && (bits & KEEPING_BITS) != 0)
		(void)prctl(PR_SET_SECUREBITS, bits & ~KEEPING_BITS, 0, 0, 0);
	(void)prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);

	int r = usercontext_set(pw);

	if (r == 0) {
		struct __user_cap_data_struct none[CAP_WORDS] = {};

		r = capabilities(none, true);
	}
	/* Older kernels have no ambient set: nothing to clear there. */
	if (r == 0 && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0,
	    0) < 0 && errno != EINVAL)
		r = -1;
	if (r == 0)
		r = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	if (r == 0 && !dropped(pw, groups, ngroups)) {
		errno = EPERM;
		r = -1;
	}

	int saved_errno = errno;

	free(groups);
	errno = saved_errno;
	return r;
}
