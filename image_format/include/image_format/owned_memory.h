// Memory from malloc, owned: freed when its owner goes, on every path.
#pragma once

#include <cstdlib>
#include <memory>

struct free_deleter {
	void operator()(void *p) const { free(p); }
};
