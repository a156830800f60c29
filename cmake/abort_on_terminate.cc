// The terminate handler of every shipped binary: abort, with no message.
//
// The C++ runtime's default handler prints the type of an escaped exception
// and so pulls its demangler into each binary that links the runtime
// statically: about 50 KB in each. libstdc++ keeps the handler in a
// variable of an archive member of its own; defining the variable here
// keeps that member, and the demangler behind it, out of the link.
// std::set_terminate would not: the runtime still references the default
// handler, to restore it.
#include <cstdlib>
#include <exception>

namespace __cxxabiv1
{
std::terminate_handler __terminate_handler = std::abort;
}
