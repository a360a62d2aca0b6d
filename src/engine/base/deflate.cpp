#include "engine/base/deflate.hpp"

#include <algorithm>
#include <new>

#include "libdeflate.h"

#if defined(__SSE2__) && !defined(TAVRIN_PORTABLE)
#include <emmintrin.h>
#endif

namespace tavrin::engine {

Inflate::Inflate() : d_(libdeflate_alloc_decompressor()) {
    if (d_ == nullptr) throw std::bad_alloc();
}

Inflate::~Inflate() { libdeflate_free_decompressor(d_); }

Inflate::Result Inflate::raw(const std::uint8_t *in, std::size_t size, std::uint8_t *out, std::size_t room) {
    std::size_t written = 0;
    switch (libdeflate_deflate_decompress_ex(d_, in, size, out, room, nullptr, &written)) {
    case LIBDEFLATE_SUCCESS:
        return {Status::done, written};
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return {Status::out_of_room, written};
    default:
        return {Status::bad, 0};
    }
}

Inflate::Result Inflate::zlib(const std::uint8_t *in, std::size_t size, std::uint8_t *out, std::size_t room) {
    // CMF and FLG: DEFLATE with a window of at most 32 KiB, no preset
    // dictionary, the pair a multiple of 31.
    if (size < 6 || (in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || (in[1] & 0x20) != 0 ||
        (static_cast<unsigned>(in[0]) << 8 | in[1]) % 31 != 0)
        return {Status::bad, 0};
    const Result inflated = raw(in + 2, size - 6, out, room);
    if (inflated.status != Status::done) return inflated;
    const std::uint8_t *tail = in + size - 4;
    const std::uint32_t sum = static_cast<std::uint32_t>(tail[0]) << 24 | static_cast<std::uint32_t>(tail[1]) << 16 |
                              static_cast<std::uint32_t>(tail[2]) << 8 | tail[3];
    if (adler32(out, inflated.written) != sum) return {Status::bad, 0};
    return inflated;
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t size) noexcept {
    return libdeflate_crc32(0, data, size);
}

namespace {

constexpr std::uint32_t ADLER_MOD = 65521;
constexpr std::size_t ADLER_RUN = 5552;  // bytes between reductions: the sums stay below 2^32

// The rule, a byte at a time (the tail of the vector loop, and the whole
// sum in the portable build, whose tests check it).
void adler_bytes(std::uint32_t &a, std::uint32_t &b, const std::uint8_t *data, std::size_t size) noexcept {
    while (size > 0) {
        std::size_t n = std::min(size, ADLER_RUN);
        size -= n;
        for (; n > 0; --n) a += *data++, b += a;
        a %= ADLER_MOD;
        b %= ADLER_MOD;
    }
}

#if defined(__SSE2__) && !defined(TAVRIN_PORTABLE)
// Sixteen bytes d[0..15] at a time (SSE2, every x86-64 has it): a gains
// their sum; b gains 16 times a as it stood before them plus the sum of
// (16 - i) d[i].  Per run, the a's before each chunk are summed in lanes.
void adler_wide(std::uint32_t &a, std::uint32_t &b, const std::uint8_t *&data, std::size_t &size) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9), second = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    auto total = [](__m128i v) {
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
    };
    while (size >= 16) {
        const std::size_t n = std::min(size, ADLER_RUN) / 16 * 16;
        __m128i sums = zero, weighted = zero, before = zero;
        for (std::size_t at = 0; at < n; at += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
            before = _mm_add_epi32(before, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), first));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), second));
        }
        const std::uint64_t wide_b =
            b + static_cast<std::uint64_t>(a) * n + 16u * static_cast<std::uint64_t>(total(before)) + total(weighted);
        a = static_cast<std::uint32_t>((a + static_cast<std::uint64_t>(total(sums))) % ADLER_MOD);
        b = static_cast<std::uint32_t>(wide_b % ADLER_MOD);
        data += n;
        size -= n;
    }
}
#else
void adler_wide(std::uint32_t &, std::uint32_t &, const std::uint8_t *&, std::size_t &) noexcept {}
#endif

}  // namespace

std::uint32_t adler32(const std::uint8_t *data, std::size_t size) noexcept {
    std::uint32_t a = 1, b = 0;
    adler_wide(a, b, data, size);
    adler_bytes(a, b, data, size);
    return b << 16 | a;
}

}  // namespace tavrin::engine
