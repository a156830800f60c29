// What an interrupted run (SIGINT, SIGTERM, SIGHUP) must undo before it
// dies of its signal: the temporaries it wrote and a signer it started.
#pragma once

#include <csignal>
#include <sys/types.h>

constexpr int max_pending_files = 3;

// Installs the handlers. Until then the signals end the run at once, which
// is harmless: nothing has been written.
void install_interrupt_handlers();

// Blocks the three signals while a file is made and named here, or while
// the outputs are renamed into place, so that neither is cut in half.
class interrupts_held
{
      public:
	interrupts_held();
	~interrupts_held();
	interrupts_held(const interrupts_held &) = delete;
	interrupts_held &operator=(const interrupts_held &) = delete;

	// The signals stay held after this owner goes, to the end of the
	// process: what is done may no longer be undone by an interrupt.
	void keep_to_the_end() { keep_ = true; }

      private:
	sigset_t old_;
	bool keep_ = false;
};

// The file in slot (0 to max_pending_files - 1) is removed when a signal
// ends the run; nullptr empties the slot. path must stay valid while set.
void set_pending_file(int slot, const char *path);

// The process group of a running signer, killed when a signal ends the
// run; 0 when none runs.
void set_signer_group(pid_t group);
