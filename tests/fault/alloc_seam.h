// A fault seam for allocations, for a test program of its own: linking
// alloc_seam.cc replaces the program's operator new, which then fails while
// allocations_left is 0, counts it down while positive, and succeeds as
// usual while it is negative.
#pragma once

extern long allocations_left;
