#include "interrupts.h"

#include <unistd.h>

namespace
{

const int handled[] = {SIGINT, SIGTERM, SIGHUP};

const char *volatile pending[max_pending_files];
volatile pid_t signer_group;

// Only async-signal-safe calls: unlink, kill, sigaction, raise.
void on_interrupt(int sig)
{
	if (signer_group > 0)
		kill(-signer_group, SIGKILL);
	for (const char *volatile &path : pending)
		if (path)
			unlink(path);
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigaction(sig, &dfl, nullptr);
	raise(sig); // blocked until the handler returns, then ends the run
}

sigset_t handled_set()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : handled)
		sigaddset(&set, sig);
	return set;
}

} // namespace

void install_interrupt_handlers()
{
	struct sigaction sa = {};
	sa.sa_handler = on_interrupt;
	sa.sa_mask = handled_set(); // one handler at a time
	for (int sig : handled) {
		// A signal ignored by whoever started the run stays ignored.
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
			continue;
		sigaction(sig, &sa, nullptr);
	}
}

interrupts_held::interrupts_held()
{
	sigset_t set = handled_set();
	sigprocmask(SIG_BLOCK, &set, &old_);
}

interrupts_held::~interrupts_held()
{
	if (!keep_)
		sigprocmask(SIG_SETMASK, &old_, nullptr);
}

void set_pending_file(int slot, const char *path)
{
	pending[slot] = path;
}

void set_signer_group(pid_t group)
{
	signer_group = group;
}
