#include <image_format/checksum.h>

#include <array>

#include <image_format/little_endian.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace
{

constexpr uint32_t crc_polynomial = 0xEDB88320u;

// Row 0 is the standard byte table; row k maps a byte that lies k positions
// further from the end of an 8-byte word, which lets the loop fold eight
// bytes per step with the same result as eight single steps.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_tables()
{
	crc_tables t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) ? (c >> 1) ^ crc_polynomial : c >> 1;
		t[0][i] = c;
	}
	for (size_t k = 1; k < t.size(); k++)
		for (uint32_t i = 0; i < 256; i++)
			t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
	return t;
}

constexpr crc_tables tables = make_tables();

uint32_t crc32_update_sliced(const void *data, size_t length, uint32_t crc)
{
	const auto *p = static_cast<const unsigned char *>(data);
	for (; length >= 8; length -= 8, p += 8) {
		uint32_t lo = load_le32(p) ^ crc;
		uint32_t hi = load_le32(p + 4);
		crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^
		      tables[5][(lo >> 16) & 0xFF] ^ tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^
		      tables[2][(hi >> 8) & 0xFF] ^ tables[1][(hi >> 16) & 0xFF] ^
		      tables[0][hi >> 24];
	}
	return crc32_update_bytewise(p, length, crc);
}

bool always()
{
	return true;
}

#if defined(__x86_64__)

bool has_pclmul()
{
	unsigned eax, ebx, ecx, edx;
	return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_PCLMUL);
}

// The carry-less multiply on 256-bit registers, and an operating system that
// saves them.
bool has_vpclmul()
{
	unsigned eax, ebx, ecx, edx;
	if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_PCLMUL) ||
	    !(ecx & bit_OSXSAVE) || !(ecx & bit_AVX))
		return false;
	unsigned xcr0_low, xcr0_high;
	__asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
	if ((xcr0_low & 6) != 6)
		return false;
	return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX2) &&
	       (ecx & bit_VPCLMULQDQ);
}

// Carry-less multiply folding in the bit-reflected domain. Four 128-bit
// lanes are folded forward by 512 bits per step (x^(512+32) and x^512 mod P),
// then into one lane (by 128 bits), reduced to 64 and finally to 32 bits
// with a Barrett step. The constants are x^n mod P for the reflected
// polynomial, shifted left by one as reflection requires, and
// floor(x^64 / P).
#define WITH_PCLMUL __attribute__((target("pclmul")))

WITH_PCLMUL __m128i load(const unsigned char *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The lane's halves times the two constants of k, added to next.
WITH_PCLMUL __m128i fold(__m128i lane, __m128i k, __m128i next)
{
	__m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
	__m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
	return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Four lanes, the last 64 bytes folded so far, then the rest of the data
// (a multiple of 16 bytes), into the CRC.
WITH_PCLMUL uint32_t finish_folding(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                    const unsigned char *p, size_t length)
{
	const __m128i fold_128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
	const __m128i fold_64 = _mm_set_epi64x(0, 0x163cd6124);
	const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
	const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

	x1 = fold(x1, fold_128, x2);
	x1 = fold(x1, fold_128, x3);
	x1 = fold(x1, fold_128, x4);
	for (; length >= 16; p += 16, length -= 16)
		x1 = fold(x1, fold_128, load(p));

	// 128 to 64 bits, then 64 to 32 bits.
	__m128i t = _mm_clmulepi64_si128(x1, fold_128, 0x10);
	x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
	t = _mm_srli_si128(x1, 4);
	x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), fold_64, 0x00);
	x1 = _mm_xor_si128(x1, t);

	// Barrett reduction: q = floor(x1 / P) from the low word times mu,
	// then x1 - q * P leaves the remainder in the second word.
	t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
	t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
	x1 = _mm_xor_si128(x1, t);
	return uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

// Takes length >= 64, a multiple of 16.
WITH_PCLMUL uint32_t fold_pclmul(const unsigned char *p, size_t length, uint32_t crc)
{
	const __m128i fold_512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
	__m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
	__m128i x2 = load(p + 16);
	__m128i x3 = load(p + 32);
	__m128i x4 = load(p + 48);
	p += 64;
	length -= 64;
	for (; length >= 64; p += 64, length -= 64) {
		x1 = fold(x1, fold_512, load(p));
		x2 = fold(x2, fold_512, load(p + 16));
		x3 = fold(x3, fold_512, load(p + 32));
		x4 = fold(x4, fold_512, load(p + 48));
	}
	return finish_folding(x1, x2, x3, x4, p, length);
}

// The same folding with eight lanes in four 256-bit registers, 1024 bits
// per step (x^(1024+32) and x^(1024-32) mod P), then folded by 512 bits
// into the four lanes that finish_folding takes.
#define WITH_VPCLMUL __attribute__((target("pclmul,avx2,vpclmulqdq")))

WITH_VPCLMUL __m256i load_wide(const unsigned char *p)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

WITH_VPCLMUL __m256i fold_wide(__m256i lanes, __m256i k, __m256i next)
{
	__m256i lo = _mm256_clmulepi64_epi128(lanes, k, 0x00);
	__m256i hi = _mm256_clmulepi64_epi128(lanes, k, 0x11);
	return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

// Takes length >= 128, a multiple of 16.
WITH_VPCLMUL uint32_t fold_vpclmul(const unsigned char *p, size_t length, uint32_t crc)
{
	const __m256i fold_1024 =
	    _mm256_set_epi64x(0x14a7fe880, 0x1e88ef372, 0x14a7fe880, 0x1e88ef372);
	const __m256i fold_512 =
	    _mm256_set_epi64x(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4);
	__m256i y1 =
	    _mm256_xor_si256(load_wide(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(int(crc))));
	__m256i y2 = load_wide(p + 32);
	__m256i y3 = load_wide(p + 64);
	__m256i y4 = load_wide(p + 96);
	p += 128;
	length -= 128;
	for (; length >= 128; p += 128, length -= 128) {
		y1 = fold_wide(y1, fold_1024, load_wide(p));
		y2 = fold_wide(y2, fold_1024, load_wide(p + 32));
		y3 = fold_wide(y3, fold_1024, load_wide(p + 64));
		y4 = fold_wide(y4, fold_1024, load_wide(p + 96));
	}
	// Lanes 0-3 are 64 bytes before lanes 4-7.
	__m256i front = fold_wide(y1, fold_512, y3);
	__m256i back = fold_wide(y2, fold_512, y4);
	return finish_folding(_mm256_castsi256_si128(front), _mm256_extracti128_si256(front, 1),
	                      _mm256_castsi256_si128(back), _mm256_extracti128_si256(back, 1), p,
	                      length);
}

uint32_t crc32_update_pclmul(const void *data, size_t length, uint32_t crc)
{
	const auto *p = static_cast<const unsigned char *>(data);
	if (length >= 64) {
		size_t folded = length & ~size_t(15);
		crc = fold_pclmul(p, folded, crc);
		p += folded;
		length -= folded;
	}
	return crc32_update_sliced(p, length, crc);
}

uint32_t crc32_update_vpclmul(const void *data, size_t length, uint32_t crc)
{
	const auto *p = static_cast<const unsigned char *>(data);
	if (length < 128)
		return crc32_update_pclmul(p, length, crc);
	size_t folded = length & ~size_t(15);
	crc = fold_vpclmul(p, folded, crc);
	return crc32_update_sliced(p + folded, length - folded, crc);
}

constexpr crc32_path paths[] = {
    {"vpclmul", has_vpclmul, crc32_update_vpclmul},
    {"pclmul", has_pclmul, crc32_update_pclmul},
    {"sliced", always, crc32_update_sliced},
};

#elif defined(__aarch64__)

bool has_crc32_instructions()
{
	return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
}

// The instructions for this one function only, so the program still runs
// on a CPU without them.
#if defined(__clang__)
#define WITH_CRC32 __attribute__((target("crc")))
#define crc32_byte __builtin_arm_crc32b
#define crc32_dword __builtin_arm_crc32d
#else
#define WITH_CRC32 __attribute__((target("arch=armv8-a+crc")))
#define crc32_byte __crc32b
#define crc32_dword __crc32d
#endif

// The CRC32 instructions (not CRC32C) use this very polynomial, reflected,
// on the bare register: eight bytes per instruction.
WITH_CRC32 uint32_t crc32_update_armv8(const void *data, size_t length, uint32_t crc)
{
	const auto *p = static_cast<const unsigned char *>(data);
	for (; length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; length--)
		crc = crc32_byte(crc, *p++);
	for (; length >= 8; length -= 8, p += 8) {
		uint64_t word;
		__builtin_memcpy(&word, p, sizeof word);
		crc = crc32_dword(crc, word);
	}
	for (; length > 0; length--)
		crc = crc32_byte(crc, *p++);
	return crc;
}

constexpr crc32_path paths[] = {
    {"armv8-crc", has_crc32_instructions, crc32_update_armv8},
    {"sliced", always, crc32_update_sliced},
};

#else

constexpr crc32_path paths[] = {
    {"sliced", always, crc32_update_sliced},
};

#endif

crc32_routine choose_path()
{
	for (const crc32_path &path : paths)
		if (path.available())
			return path.update;
	return crc32_update_sliced;
}

} // namespace

uint32_t crc32_update_bytewise(const void *data, size_t length, uint32_t crc)
{
	const auto *p = static_cast<const unsigned char *>(data);
	for (size_t i = 0; i < length; i++)
		crc = tables[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
	return crc;
}

uint32_t crc32_update(const void *data, size_t length, uint32_t crc)
{
	static const crc32_routine chosen = choose_path();
	return chosen(data, length, crc);
}

const crc32_path *crc32_paths(size_t *count)
{
	*count = sizeof paths / sizeof paths[0];
	return paths;
}
