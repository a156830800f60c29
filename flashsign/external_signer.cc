#include "external_signer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <image_format/owned_fd.h>

#include "interrupts.h"
#include "report.h"
#include "rsa_keys.h"

extern char **environ;

namespace
{

// The signer while it runs: its group is killed and reaped on every path
// that leaves it running.
struct child {
	pid_t pid = -1;
	bool reaped = false;
	int status = 0;

	~child()
	{
		if (pid > 0 && !reaped) {
			kill(-pid, SIGKILL);
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
			}
		}
		set_signer_group(0);
	}
};

long long now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The child starts with default signal handling and an empty mask: our
// ignored SIGPIPE and blocked signals are not its business.
int spawn(const char *program, const char *public_key, int in, int out, pid_t *pid)
{
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&actions);
	posix_spawnattr_init(&attr);
	posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
	posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
	sigset_t all, none;
	sigfillset(&all);
	sigemptyset(&none);
	posix_spawnattr_setsigdefault(&attr, &all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setpgroup(&attr, 0);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
	                                    POSIX_SPAWN_SETPGROUP);
	char *argv[] = {const_cast<char *>(program), const_cast<char *>(public_key), nullptr};
	int error = posix_spawnp(pid, program, &actions, &attr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	return error;
}

enum exchange_result {
	exchange_done,
	exchange_pending, // nothing more to read for now
	exchange_timed_out,
	exchange_too_long,
	exchange_failed,
};

// Reads what the signer's standard output holds now into signature (room
// for max_signature_size + 1 bytes), without waiting; closes it at its end.
exchange_result take_output(owned_fd *from, unsigned char *signature, size_t *length)
{
	for (;;) {
		size_t room = max_signature_size + 1 - *length;
		ssize_t n = read(from->get(), signature + *length, room);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return exchange_pending;
		if (n < 0)
			return exchange_failed;
		if (n == 0) {
			*from = owned_fd();
			return exchange_done;
		}
		*length += size_t(n);
		if (*length > max_signature_size)
			return exchange_too_long;
	}
}

// Whether the signer has exited, reaping it if so.
bool signer_exited(child *c)
{
	if (waitpid(c->pid, &c->status, WNOHANG) != c->pid)
		return false;
	c->reaped = true;
	return true;
}

// Writes the digest and reads the signature until the signer closes its
// standard output or exits, or the deadline passes. watch is a descriptor
// that polls readable when the signer exits, or -1: then the exit is
// looked for every 10 ms.
exchange_result exchange(owned_fd *to, owned_fd *from, int watch, child *c,
                         const unsigned char *digest, long long deadline, unsigned char *signature,
                         size_t *length)
{
	size_t written = 0;
	*length = 0;
	while (from->get() >= 0) {
		// poll skips a slot whose descriptor is negative.
		pollfd fds[3] = {
		    {from->get(), POLLIN, 0}, {watch, POLLIN, 0}, {to->get(), POLLOUT, 0}};
		long long left = deadline - now_ms();
		if (left <= 0)
			return exchange_timed_out;
		int ready = poll(fds, 3, int(watch >= 0 ? left : std::min(left, 10LL)));
		if (ready < 0 && errno != EINTR)
			return exchange_failed;
		if (ready < 0)
			continue;
		if (to->get() >= 0 && fds[2].revents) {
			ssize_t n = write(to->get(), digest + written, digest_size - written);
			if (n > 0)
				written += size_t(n);
			// A signer that exits without reading (EPIPE) is judged by its
			// output and status.
			if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == digest_size)
				*to = owned_fd();
		}
		if (fds[0].revents) {
			exchange_result r = take_output(from, signature, length);
			if (r != exchange_pending)
				return r;
		}
		// Its exit ends the exchange: what its standard output holds then
		// is the signature, even while a process it started still holds
		// the pipe open.
		if ((watch < 0 || fds[1].revents) && signer_exited(c)) {
			exchange_result r = take_output(from, signature, length);
			return r == exchange_pending ? exchange_done : r;
		}
	}
	return exchange_done;
}

// Waits for the signer to exit until the deadline.
bool reap(child *c, long long deadline)
{
	if (c->reaped)
		return true;
	for (;;) {
		pid_t done = waitpid(c->pid, &c->status, WNOHANG);
		if (done == c->pid) {
			c->reaped = true;
			return true;
		}
		if (done < 0 && errno != EINTR)
			return false;
		if (now_ms() >= deadline)
			return false;
		timespec pause = {0, 5 * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
}

int exited_badly(const char *program, int status)
{
	if (WIFSIGNALED(status))
		return fail("signer %s was killed by signal %d", program, WTERMSIG(status));
	return fail("signer %s failed with exit status %d", program, WEXITSTATUS(status));
}

} // namespace

int run_signer(const char *program, const char *public_key, const unsigned char *digest,
               unsigned timeout_seconds, unsigned char *signature, size_t *length)
{
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0)
		return fail_errno(errno, "signer %s", program);
	owned_fd child_in(in[0]), to_child(in[1]);
	if (pipe2(out, O_CLOEXEC) != 0)
		return fail_errno(errno, "signer %s", program);
	owned_fd from_child(out[0]), child_out(out[1]);
	fcntl(to_child.get(), F_SETFL, O_NONBLOCK);
	fcntl(from_child.get(), F_SETFL, O_NONBLOCK);

	long long deadline = now_ms() + (long long)timeout_seconds * 1000;
	child c;
	{
		// The group is known to the handler before a signal can land.
		interrupts_held held;
		int error = spawn(program, public_key, child_in.get(), child_out.get(), &c.pid);
		if (error != 0) {
			c.pid = -1;
			return fail_errno(error, "cannot run signer %s", program);
		}
		set_signer_group(c.pid);
	}
	child_in = owned_fd();
	child_out = owned_fd();
	// Polls readable once the signer exits (Linux 5.3); without it the exit
	// is looked for between polls.
	owned_fd exit_watch(int(syscall(SYS_pidfd_open, c.pid, 0)));

	// One byte of room past the largest signature tells "too long".
	unsigned char got[max_signature_size + 1];
	switch (
	    exchange(&to_child, &from_child, exit_watch.get(), &c, digest, deadline, got, length)) {
	case exchange_done:
	case exchange_pending:
		break;
	case exchange_timed_out:
		return fail("signer %s ran past its time limit of %u s", program, timeout_seconds);
	case exchange_too_long:
		return fail("signer %s wrote a signature over %zu bytes", program,
		            max_signature_size);
	case exchange_failed:
		return fail_errno(errno, "signer %s", program);
	}
	if (!reap(&c, deadline))
		return fail("signer %s ran past its time limit of %u s", program, timeout_seconds);
	if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0)
		return exited_badly(program, c.status);
	if (*length == 0)
		return fail("signer %s wrote no signature", program);
	memcpy(signature, got, *length);
	return 0;
}
