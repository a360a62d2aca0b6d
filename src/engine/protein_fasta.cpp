#include "engine/protein_fasta.hpp"

#include <vector>

#include "kernels/reduce/reduced_alphabet.hpp"
#include "kernels/translate/translate.hpp"
#include "kernels/words.hpp"

namespace tavrin::engine {

bool may_change_letters(const std::uint8_t *data, std::size_t n) noexcept {
    std::uint64_t flags = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load_le64(data + i);
        flags |= lanes_at_least(w, 0x61) | ~lanes_at_least(w, 0x21) | ~nonzero_lanes(w ^ ('U' * LANE_ONES));
    }
    if ((flags & LANE_TOPS) != 0) return true;
    for (; i < n; ++i)
        if (data[i] >= 0x61 || data[i] <= 0x20 || data[i] == 'U') return true;
    return false;
}

std::size_t read_as_peers(std::uint8_t *data, std::size_t n) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = data[i];
        if (dropped_in_sequence(b)) continue;
        data[kept++] = PEER_LETTERS[b];
    }
    return kept;
}

namespace {

class ProteinWriter {
  public:
    ProteinWriter(const ProteinOptions &options, ByteSink &out) : options_(options), out_(out) {}

    void operator()(const Record &record) {
        out_.put('>');
        out_.put(record.header.data, record.header.size);
        out_.put('\n');
        const Bytes seq = sequence(record.lines);
        const std::size_t letters = linear_length(seq.size);
        char *protein = out_.room(letters + 1);
        if (options_.bidi)
            translate_bidi(seq.data, seq.size, protein);
        else
            translate_linear(seq.data, seq.size, protein);
        // In place: every implementation reads a stretch before it writes it,
        // and the reduction of a reduced letter is that letter.
        if (options_.reduce) reduce_residues(reinterpret_cast<const std::uint8_t *>(protein), letters, protein);
        protein[letters] = '\n';
        out_.advance(letters + 1);
        counts_.records += 1;
        counts_.bases += seq.size;
        counts_.residues += letters;
    }

    const ProteinCounts &counts() const noexcept { return counts_; }

  private:
    // The sequence lines joined, read as the peers read them unless as-is.  A
    // sequence on one line (reads, FASTQ) is translated where it lies, unless
    // its letters have to change.
    Bytes sequence(Bytes lines) {
        Bytes seq{lines.data, 0};
        int pieces = 0;
        for_each_line(lines, [&](const std::uint8_t *p, std::size_t n) {
            if (n == 0) return;
            if (pieces == 0) {
                seq = {p, n};
            } else {
                if (pieces == 1) scratch_.assign(seq.data, seq.data + seq.size);
                scratch_.insert(scratch_.end(), p, p + n);
            }
            ++pieces;
        });
        if (pieces > 1) seq = {scratch_.data(), scratch_.size()};
        if (options_.as_is || !may_change_letters(seq.data, seq.size)) return seq;
        if (pieces <= 1) scratch_.assign(seq.data, seq.data + seq.size);
        return {scratch_.data(), read_as_peers(scratch_.data(), scratch_.size())};
    }

    const ProteinOptions &options_;
    ByteSink &out_;
    std::vector<std::uint8_t> scratch_;
    ProteinCounts counts_;
};

}  // namespace

ProteinBlock translate_records(const ProteinOptions &options, Bytes block, ByteSink &out) {
    // Proteins take about a third of their bases, headers as much as they did.
    out.room(block.size / 2 + 64);
    ProteinWriter writer(options, out);
    const Parsed parsed = parse_records(options.format, block, writer);
    return {writer.counts(), parsed.fault};
}

}  // namespace tavrin::engine
