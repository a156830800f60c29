#include "device_model.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace
{

// cat's exit status is ignored on purpose: a cat that fails prints its own
// line and no model, and the read of the model then fails on its own.
struct pipe_closer {
	void operator()(FILE *pipe) const { pclose(pipe); }
};

// cat would wait for ever on a FIFO without a writer or on a terminal, and
// never end on an endless device. The model file is a regular file (a
// procfs or sysfs file is one). Only looked at, never opened: opening a
// device can act on it. A path that does not exist is left to cat, which
// reports it.
bool model_file_may_be_read(const char *path)
{
	struct stat st;
	return stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

} // namespace

std::string quote_shell_word(const char *word)
{
	std::string quoted = "'";
	for (const char *p = word; *p; p++) {
		if (*p == '\'')
			quoted += "'\\''";
		else
			quoted += *p;
	}
	return quoted + "'";
}

int check_device_model(int model_id, const char *model_file)
{
	// cat by its full path: the caller's PATH must not choose the program
	// that tells the verifier which device it runs on.
	std::string command = "/bin/cat " + quote_shell_word(model_file);
	char model[16] = {};
	// The lines keep their texts byte for byte ("Failed to get model \n"
	// with its space, "doesnot"): scripts on the devices match them.
	if (!model_file_may_be_read(model_file)) {
		fputs("Failed to get model \n", stderr);
		return -1;
	}
	{
		std::unique_ptr<FILE, pipe_closer> pipe(popen(command.c_str(), "r"));
		if (!pipe) {
			fputs("Failed to run command\n", stderr);
			return -1;
		}
		if (!fgets(model, sizeof model, pipe.get())) {
			fputs("Failed to get model \n", stderr);
			return -1;
		}
	}
	const char *code = find_model_code(uint32_t(model_id));
	if (!code) {
		fprintf(stderr, "model (%d, %s) doesnot exist\n", model_id, model);
		return -1;
	}
	return strcmp(model, code);
}
