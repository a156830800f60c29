// ASCII classes, as the C locale has them, without a library call each:
// URLs and field names are ASCII whatever the locale.
#pragma once

namespace uclient_detail
{

inline bool is_alpha(unsigned char c)
{
	return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

inline bool is_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

inline char to_lower(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace uclient_detail
