// Preloaded into webpull by its tests: strdup fails as it does without
// memory (NULL, errno ENOMEM) for a text that holds FAIL_STRDUP_OF, and
// copies any other.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" char *strdup(const char *text) noexcept
{
	const char *victim = getenv("FAIL_STRDUP_OF");
	if (victim && *victim && strstr(text, victim)) {
		errno = ENOMEM;
		return nullptr;
	}
	size_t size = strlen(text) + 1;
	char *copy = static_cast<char *>(malloc(size));
	if (copy)
		memcpy(copy, text, size);
	return copy;
}
