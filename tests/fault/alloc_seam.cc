// The replaced operator new and delete of alloc_seam.h, in a file of their
// own so that no caller sees a free() inlined behind a new.
#include "alloc_seam.h"

#include <cstdlib>
#include <new>

long allocations_left = -1;

void *operator new(std::size_t size)
{
	if (allocations_left == 0)
		throw std::bad_alloc();
	if (allocations_left > 0)
		allocations_left--;
	if (void *p = std::malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
	std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}
