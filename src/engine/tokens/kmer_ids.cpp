#include "engine/tokens/kmer_ids.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/base/alphabet.hpp"
#include "kernels/words.hpp"

namespace tavrin::engine {

namespace {

const std::uint8_t *bytes_of(const std::string &s) noexcept { return reinterpret_cast<const std::uint8_t *>(s.data()); }

// The window loops, the same for every kind of lookup: `kmer(number)`
// answers a window of bases, `other(start)` any other.
struct WindowLoop {
    Bytes seq;
    std::size_t width;
    std::size_t stride;
    const std::uint8_t *code_of;
    const KmerLookup &lookup;
    const std::uint8_t *letter;  // lookup's letter numbers, as the bytes are read
    TokenId unknown;

    std::uint64_t mask() const noexcept {
        return width == MAX_K ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * width)) - 1;
    }

    // Every window as if it had bases only, in one pass with nothing but a
    // multiply-add on the path from window to window; returns the other
    // bytes' code bits seen (0: none).  Such a byte adds its code to the
    // number: the carry lands among the bases before it, which only the
    // windows that hold it still see, and those are looked up again by
    // others().
    template <class Id, class Kmer>
    unsigned as_bases(Kmer &&kmer, Id *out) const {
        const std::uint8_t *s = seq.data;
        const std::uint64_t m = mask();
        std::uint64_t number = 0;
        unsigned seen = 0;
        std::size_t i = 0;
        for (; i + 1 < width; ++i) {
            const unsigned code = code_of[s[i]];
            seen |= code;
            number = number * 4 + code;
        }
        if (stride == 1) {
#pragma GCC unroll 4
            for (; i < seq.size; ++i) {
                const unsigned code = code_of[s[i]];
                seen |= code;
                number = number * 4 + code;
                *out++ = static_cast<Id>(kmer(number & m));
            }
        } else {
            for (std::size_t until = 1; i < seq.size; ++i) {
                const unsigned code = code_of[s[i]];
                seen |= code;
                number = number * 4 + code;
                if (--until == 0) {
                    until = stride;
                    *out++ = static_cast<Id>(kmer(number & m));
                }
            }
        }
        return seen & (NOT_A_BASE | OTHER_THAN_N | LOWER_N);
    }

    // The first byte at or after p that is not a base (or the end).  When
    // N is the only such byte (only_n, as the first pass saw), the C
    // library's memchr finds it; otherwise eight bytes a step: the lanes that
    // are not A, C, G or T (in either case unless read as they are) are the
    // only ones looked at, by their code (U is a base too when read).
    std::size_t next_other(std::size_t p, bool only_n) const noexcept {
        const std::uint8_t *s = seq.data;
        if (only_n) {  // the C library's search, many bytes a step
            const void *n = std::memchr(s + p, 'N', seq.size - p);
            return n == nullptr ? seq.size : static_cast<std::size_t>(static_cast<const std::uint8_t *>(n) - s);
        }
        const std::uint64_t fold = code_of == BASE_CODE_READ.data() ? ~(0x20 * LANE_ONES) : ~std::uint64_t{0};
        for (; p + 8 <= seq.size; p += 8) {
            const std::uint64_t w = load_le64(s + p) & fold;
            std::uint64_t lanes = nonzero_lanes(w ^ ('A' * LANE_ONES)) & nonzero_lanes(w ^ ('C' * LANE_ONES)) &
                                  nonzero_lanes(w ^ ('G' * LANE_ONES)) & nonzero_lanes(w ^ ('T' * LANE_ONES)) &
                                  LANE_TOPS;
            for (; lanes != 0; lanes &= lanes - 1) {
                const std::size_t at = p + lowest_lane(lanes);
                if (is_other(code_of[s[at]])) return at;
            }
        }
        for (; p < seq.size; ++p)
            if (is_other(code_of[s[p]])) return p;
        return p;
    }

    // The end of the run of one byte from p on, eight at a time.
    std::size_t same_run_end(std::size_t p) const noexcept {
        const std::uint8_t *s = seq.data;
        const std::uint8_t b = s[p];
        const std::uint64_t all_same = b * LANE_ONES;
        while (p + 8 <= seq.size && load_le64(s + p) == all_same) p += 8;
        while (p < seq.size && s[p] == b) ++p;
        return p;
    }

    // The end of the bytes from p on that are not bases: a run of one byte
    // (N) eight at a time, then byte by byte.
    std::size_t others_end(std::size_t p) const noexcept {
        const std::uint8_t *s = seq.data;
        p = same_run_end(p);
        while (p < seq.size && is_other(code_of[s[p]])) ++p;
        return p;
    }

    // The windows that hold a byte other than a base, answered again.
    template <class Id, class Text>
    void others(Text &&text, Id *out, bool only_n) const {
        if (lookup.others == KmerLookup::Others::none) {
            // All unknown: each such byte's windows are filled, nothing read.
            const std::size_t last = seq.size - width;
            std::size_t from = 0;  // the first window not yet filled
            for (std::size_t p = next_other(0, only_n); p < seq.size && from <= last; p = next_other(p, only_n)) {
                const std::size_t first = std::max(from, p + 1 >= width ? p + 1 - width : 0);
                p = others_end(p);  // the windows of the bytes before it
                const std::size_t to = std::min(p - 1, last) / stride + 1;
                const std::size_t at = (first + stride - 1) / stride;
                if (to > at) std::fill(out + at, out + to, static_cast<Id>(unknown));
                from = p;
            }
            return;
        }
        reread(text, out, only_n);
    }

    // Each stretch of windows with other bytes, read anew from its first
    // window on, four bits a byte by `letter`, up to a window of bases only.
    // A window with a byte no token has is unknown; one that is all one byte
    // (inside an N run) is the same token as far as the run goes, filled
    // without a look.
    template <class Id, class Text>
    void reread(Text &&text, Id *out, bool only_n) const {
        const std::size_t n = seq.size;
        const std::size_t last = n - width;  // the last start a window can have
        const std::uint64_t m = width >= 16 ? ~std::uint64_t{0} : (std::uint64_t{1} << (4 * width)) - 1;
        const bool packed = lookup.others == KmerLookup::Others::packed;
        const std::uint8_t *s = seq.data;
        std::size_t from = 0;  // windows starting before this are done
        std::size_t p = 0;     // the bytes before this are seen to
        while (from <= last) {
            p = next_other(p, only_n);
            if (p >= n) return;
            std::size_t next = std::max(from, p + 1 >= width ? p + 1 - width : 0);
            next = (next + stride - 1) / stride * stride;  // the next window to answer
            if (next > last) return;
            if (letter[s[p]] == 0) {
                // No token has this byte (an N, beside special tokens that
                // are k letters long): every window that holds it, or the
                // run of it, is unknown without a look.
                const std::size_t run_end = same_run_end(p);
                const std::size_t to = std::min(run_end - 1, last);  // the last start that holds the run
                if (to >= next) std::fill(out + next / stride, out + to / stride + 1, static_cast<Id>(unknown));
                from = run_end;
                p = run_end;
                continue;
            }
            std::uint64_t number = 0, seen = ~std::uint64_t{0};
            TokenId seen_id = unknown;
            std::size_t lettered_from = next;  // windows from here on have letters only, so far
            std::size_t other_at = p;          // the last byte that is not a base
            std::size_t same_from = next;      // s[same_from .. i] is one byte repeated
            std::size_t i = next;
            for (; i < n; ++i) {
                const std::uint8_t b = s[i];
                const std::uint8_t l = letter[b];
                number = (number << 4 | l) & m;
                if (l == 0) lettered_from = i + 1;
                if (is_other(code_of[b])) other_at = i;
                if (i > next && b != s[i - 1]) same_from = i;
                if (i + 1 < next + width) continue;
                if (other_at < next) break;  // bases only: right already
                TokenId id = unknown;
                if (next >= lettered_from) {
                    if (!packed) {
                        id = text(next);
                    } else if (number == seen) {
                        id = seen_id;
                    } else {
                        id = lookup.packed_id(number, unknown);
                        seen = number;
                        seen_id = id;
                    }
                }
                out[next / stride] = static_cast<Id>(id);
                if (same_from <= next && is_other(code_of[b])) {
                    // Every window up to where the run ends is this one.
                    std::size_t end = i + 1;
                    const std::uint64_t all_b = b * LANE_ONES;
                    while (end + 8 <= n && load_le64(s + end) == all_b) end += 8;
                    while (end < n && s[end] == b) ++end;
                    const std::size_t to = std::min(end - width, last);  // the last start inside the run
                    const std::size_t first = next / stride + 1, stop = to / stride + 1;
                    if (stop > first) std::fill(out + first, out + stop, static_cast<Id>(id));
                    next = (stop - 1) * stride;
                    i = next + width - 1;  // the window at `next` ends here, all b
                    other_at = i;
                    if (l == 0) lettered_from = i + 1;
                }
                next += stride;
                if (next > last) return;
            }
            from = next + stride;  // the window at `next`, of bases only, ends at i
            p = i + 1;
        }
    }

    // Window by window in order, stopping at the first without an ID: for a
    // vocabulary without an unknown token.  Returns its start, or NO_WINDOW.
    template <class Id, class Kmer, class Other>
    std::size_t checked(Kmer &&kmer, Other &&other, Id *out) const {
        const std::uint64_t m = mask();
        std::uint64_t number = 0;
        std::size_t clean_from = 0;  // windows starting here or later have bases only, so far
        std::size_t next = 0;        // the start of the next window taken
        for (std::size_t i = 0; i < seq.size; ++i) {
            const std::uint8_t code = code_of[seq.data[i]];
            number = number * 4 + (code & 3U);
            if (is_other(code)) clean_from = i + 1;
            if (i + 1 < width || i + 1 - width != next) continue;
            const std::size_t start = next;
            next += stride;
            const TokenId id = start >= clean_from ? kmer(number & m) : other(start);
            if (id < 0) return start;
            *out++ = static_cast<Id>(id);
        }
        return NO_WINDOW;
    }

    template <class Id, class Kmer, class Other>
    std::size_t run(bool check, Kmer &&kmer, Other &&other, Id *out) const {
        if (check) return checked(kmer, other, out);
        const unsigned seen = as_bases(kmer, out);
        if (seen != 0) others(other, out, (seen & (OTHER_THAN_N | LOWER_N)) == 0);
        return NO_WINDOW;
    }
};

}  // namespace

template <class Id>
std::size_t kmer_ids(const Vocabulary &vocabulary, int k, std::size_t stride, bool as_is, Bytes seq, Id *out) {
    if (window_count(seq.size, k, stride) == 0) return NO_WINDOW;
    return kmer_ids(vocabulary, vocabulary.lookup(k), k, stride, as_is, seq, out);
}

template <class Id>
std::size_t kmer_ids(const Vocabulary &vocabulary, const KmerLookup &lookup, int k, std::size_t stride, bool as_is,
                     Bytes seq, Id *out) {
    if (window_count(seq.size, k, stride) == 0) return NO_WINDOW;
    const TokenId unknown = vocabulary.unknown();
    const std::uint8_t *code_of = as_is ? BASE_CODE_AS_IS.data() : BASE_CODE_READ.data();
    const auto width = static_cast<std::size_t>(k);
    std::string window;
    auto other = [&](std::size_t start) {
        if (lookup.others == KmerLookup::Others::none) return unknown;
        const std::uint8_t *w = seq.data + start;
        window.assign(reinterpret_cast<const char *>(w), width);
        if (!as_is)
            for (auto &c : window) c = static_cast<char>(PEER_LETTERS[static_cast<std::uint8_t>(c)]);
        const TokenId id = vocabulary.find(bytes_of(window), width);
        return id == NO_ID ? unknown : id;
    };
    const WindowLoop loop{seq, width, stride, code_of, lookup, as_is ? lookup.letter_as_is.data() : lookup.letter_read.data(),
                          unknown};
    const bool check = unknown < 0;
    switch (lookup.kind) {
        case KmerLookup::Kind::rank: {
            const TokenId first = lookup.first;
            return loop.run(check, [first](std::uint64_t n) { return first + static_cast<TokenId>(n); }, other, out);
        }
        case KmerLookup::Kind::dense: {
            const TokenId *table = lookup.dense.data();
            return loop.run(check, [table](std::uint64_t n) { return table[n]; }, other, out);
        }
        case KmerLookup::Kind::sparse:
            return loop.run(
                check,
                [&lookup, unknown](std::uint64_t n) {
                    const auto it = lookup.sparse.find(n);
                    return it == lookup.sparse.end() ? unknown : it->second;
                },
                other, out);
        case KmerLookup::Kind::none:
            break;
    }
    return loop.run(check, [unknown](std::uint64_t) { return unknown; }, other, out);
}

#define TAVRIN_KMER_IDS(Id)                                                                                   \
    template std::size_t kmer_ids<Id>(const Vocabulary &, int, std::size_t, bool, Bytes, Id *);                 \
    template std::size_t kmer_ids<Id>(const Vocabulary &, const KmerLookup &, int, std::size_t, bool, Bytes, Id *);
TAVRIN_KMER_IDS(std::int32_t)
TAVRIN_KMER_IDS(std::int64_t)
TAVRIN_KMER_IDS(std::uint16_t)
#undef TAVRIN_KMER_IDS

}  // namespace tavrin::engine
