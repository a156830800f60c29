#include "device_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

malloced_text quote_shell_word(const char *prefix, const char *word)
{
	// An embedded quote takes four bytes ("'\\''"), any other byte one.
	size_t prefix_length = strlen(prefix);
	size_t word_length = strlen(word);
	if (word_length > (SIZE_MAX - prefix_length - 3) / 4)
		return malloced_text();
	size_t quotes = 0;
	for (const char *p = word; *p; p++)
		quotes += *p == '\'';
	malloced_text text(
	    static_cast<char *>(malloc(prefix_length + word_length + 3 * quotes + 3)));
	if (!text)
		return text;
	char *out = text.get();
	memcpy(out, prefix, prefix_length);
	out += prefix_length;
	*out++ = '\'';
	for (const char *p = word; *p; p++) {
		if (*p == '\'') {
			memcpy(out, "'\\''", 4);
			out += 4;
		} else {
			*out++ = *p;
		}
	}
	*out++ = '\'';
	*out = '\0';
	return text;
}

int check_device_model(int model_id, const char *model_file)
{
	char model[16] = {};
	// The lines keep their texts byte for byte ("Failed to get model \n"
	// with its space, "doesnot"): scripts on the devices match them.
	if (!model_file_may_be_read(model_file)) {
		fputs("Failed to get model \n", stderr);
		return -1;
	}
	{
		// cat by its full path: the caller's PATH must not choose the
		// program that tells the verifier which device it runs on.
		malloced_text command = quote_shell_word("/bin/cat ", model_file);
		if (!command) {
			fputs("malloc failed\n", stderr);
			return -1;
		}
		std::unique_ptr<FILE, pipe_closer> pipe(popen(command.get(), "r"));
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
