/*
 * Splits VCF text into lines and turns each data line into one entry per usable ALT allele. feed
 * cuts chunks at newlines and holds an unfinished last line in carry_ until a later chunk ends it.
 * Both feed and finish pass whole lines to line, which numbers them, checks the columns and
 * appends to out_. Chunks must come in order and finish last, or a final line without a newline is
 * lost.
 */
#include "engine/tracks/vcf.hpp"

#include <cstring>

namespace tavrin::engine::tracks {
namespace {

constexpr std::size_t COLUMNS = 8;  // CHROM POS ID REF ALT QUAL FILTER INFO, then genotypes (ignored)

// Whether an allele is bases: A, C, G, T or N in either case, at least one.
bool bases(const std::uint8_t *p, std::size_t n) noexcept {
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        // Setting bit 5 folds upper case onto lower ('A' 0x41 becomes 0x61); no other bytes land
        // on these five letters.
        switch (p[i] | 0x20) {
        case 'a': case 'c': case 'g': case 't': case 'n':
            break;
        default:
            return false;
        }
    }
    return true;
}

}  // namespace

void VcfParser::fail(const std::string &what) const {
    throw InputFault(path_ + ": line " + std::to_string(line_) + ": " + what);
}

void VcfParser::feed(Bytes chunk) {
    const std::uint8_t *p = chunk.data, *end = chunk.data + chunk.size;
    if (!carry_.empty()) {
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(p, '\n', chunk.size));
        if (nl == nullptr) {
            carry_.append(reinterpret_cast<const char *>(p), chunk.size);
            return;
        }
        carry_.append(reinterpret_cast<const char *>(p), static_cast<std::size_t>(nl - p));
        line(reinterpret_cast<const std::uint8_t *>(carry_.data()), carry_.size());
        carry_.clear();
        p = nl + 1;
    }
    while (p < end) {
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) {
            carry_.assign(reinterpret_cast<const char *>(p), static_cast<std::size_t>(end - p));
            return;
        }
        line(p, static_cast<std::size_t>(nl - p));
        p = nl + 1;
    }
}

void VcfParser::finish() {
    if (!carry_.empty()) line(reinterpret_cast<const std::uint8_t *>(carry_.data()), carry_.size());
    carry_.clear();
}

void VcfParser::line(const std::uint8_t *p, std::size_t n) {
    // Counted before any return, so blank and header lines count too and fail gives the line's
    // place in the text.
    ++line_;
    if (n > 0 && p[n - 1] == '\r') --n;
    if (n == 0 || p[0] == '#') return;  // a blank line, or a header's
    // The first eight columns; genotypes after them are not looked at.
    Bytes field[COLUMNS];
    std::size_t fields = 0, at = 0;
    // An empty column still counts: two tabs in a row give an empty field. The fields point into
    // p, so nothing may keep them after this call.
    while (fields < COLUMNS) {
        const auto *tab = static_cast<const std::uint8_t *>(std::memchr(p + at, '\t', n - at));
        const std::size_t stop = tab == nullptr ? n : static_cast<std::size_t>(tab - p);
        field[fields++] = {p + at, stop - at};
        if (tab == nullptr) break;
        at = stop + 1;
    }
    if (fields < COLUMNS)
        fail(std::to_string(fields) + " columns where a VCF data line has at least " + std::to_string(COLUMNS));
    const Bytes chrom = field[0], pos = field[1], id = field[2], ref = field[3], alt = field[4];
    std::uint64_t position = 0;
    // At most 18 digits keep position below 10^18, which fits the int64 stored later; a longer
    // number is refused, not wrapped.
    bool number = pos.size > 0 && pos.size <= 18;
    for (std::size_t i = 0; number && i < pos.size; ++i) {
        number = pos.data[i] >= '0' && pos.data[i] <= '9';
        position = position * 10 + (pos.data[i] - '0');
    }
    if (!number || position == 0)
        fail("the position " + std::string(reinterpret_cast<const char *>(pos.data), pos.size) +
             " is not a positive integer");
    if (chrom.size == 0) fail("no chromosome");
    const std::string name(reinterpret_cast<const char *>(chrom.data), chrom.size);
    auto known = chrom_.find(name);
    if (known == chrom_.end()) {
        // The id is the size of names before the push, so names[id] is this name, even if the
        // line's alleles are all skipped.
        known = chrom_.emplace(name, static_cast<std::int32_t>(out_.names.size())).first;
        out_.names.push_back(name);
    }
    const bool ref_ok = bases(ref.data, ref.size);
    // With <=, an empty ALT or one after a last comma is still visited and counted as skipped.
    // "A,<DEL>,T" after a good REF adds entries for A and T and one to skipped; a bad REF skips
    // all three.
    for (std::size_t a = 0; a <= alt.size;) {
        const auto *comma = static_cast<const std::uint8_t *>(std::memchr(alt.data + a, ',', alt.size - a));
        const std::size_t stop = comma == nullptr ? alt.size : static_cast<std::size_t>(comma - alt.data);
        if (ref_ok && bases(alt.data + a, stop - a)) {
            out_.chroms.push_back(known->second);
            out_.positions.push_back(static_cast<std::int64_t>(position - 1));
            out_.refs.add(ref.data, ref.size);
            out_.alts.add(alt.data + a, stop - a);
            out_.ids.add(id.data, id.size);
        } else {
            ++out_.skipped;
        }
        a = stop + 1;
    }
}

}  // namespace tavrin::engine::tracks
