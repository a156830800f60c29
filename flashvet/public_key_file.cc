/*
 * Opens a key file and parses one RSA public key from it, telling a failed open from a failed
 * parse.
 */
#include "public_key_file.h"

#include <cstdio>

namespace
{

struct file_closer {
	void operator()(FILE *file) const { fclose(file); }
};

} // namespace

key_file_read read_public_key_file(const char *path, rsa_key *rsa)
{
	std::unique_ptr<FILE, file_closer> file(fopen(path, "rb"));
	if (!file)
		return key_file_unopened;
	// A failed parse still frees the key *rsa held and leaves it null; a failed open above leaves
	// it alone.
	rsa->reset(PEM_read_RSA_PUBKEY(file.get(), nullptr, nullptr, nullptr));
	return *rsa ? key_read : key_unreadable;
}
