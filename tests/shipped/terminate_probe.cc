// Linked as the shipped binaries are: `throw` lets an exception escape
// main, `terminate` calls std::terminate, `noexcept` throws through a
// noexcept function; anything else exits 0.
#include <cstring>
#include <exception>
#include <stdexcept>

namespace
{
void throw_if(bool yes)
{
	if (yes)
		throw std::runtime_error("escaped through noexcept");
}

void throw_through(int argc) noexcept
{
	throw_if(argc > 0);
}
} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return 0;
	if (std::strcmp(argv[1], "throw") == 0)
		throw std::runtime_error("escaped from main");
	if (std::strcmp(argv[1], "terminate") == 0)
		std::terminate();
	if (std::strcmp(argv[1], "noexcept") == 0)
		throw_through(argc);
	return 0;
}
