// Test data of a known, uneven shape: no two nearby bytes alike and no
// repeat every 256 bytes, so a byte read from the wrong offset shows.
#pragma once

#include <cstddef>
#include <vector>

namespace testdata
{

using bytes = std::vector<unsigned char>;

inline bytes pattern(size_t n)
{
	bytes v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<unsigned char>(i * 7 + i / 251);
	return v;
}

} // namespace testdata
