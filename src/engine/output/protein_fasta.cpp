#include "engine/output/protein_fasta.hpp"

#include "kernels/reduce/reduced_alphabet.hpp"
#include "kernels/translate/translate.hpp"

namespace tavrin::engine {

namespace {

class ProteinWriter {
  public:
    ProteinWriter(const ProteinOptions &options, ByteSink &out) : options_(options), out_(out), sequence_(options.as_is) {}

    // A record, or a part of one: the header with the first part, the
    // newline with the last, and the codons between; a part's last bases
    // that make no whole codon come again as the next part's carry.
    void operator()(const Record &record, const Part &part) {
        if (part.first) {
            out_.put('>');
            out_.put(record.header.data, record.header.size);
            out_.put('\n');
        }
        const std::size_t codon_carry = static_cast<std::size_t>(part.offset % 3);
        const Bytes seq = sequence_(record.lines, {part.carry.data + part.carry.size - codon_carry, codon_carry});
        const std::size_t size = part.last ? seq.size : seq.size - seq.size % 3;
        const std::size_t letters = linear_length(size);
        char *protein = out_.room(letters + 1);
        if (options_.bidi)
            translate_bidi(seq.data, size, protein);
        else
            translate_linear(seq.data, size, protein);
        // In place: every implementation reads a stretch before it writes it,
        // and the reduction of a reduced letter is that letter.
        if (options_.reduce) reduce_residues(reinterpret_cast<const std::uint8_t *>(protein), letters, protein);
        protein[letters] = '\n';
        out_.advance(letters + (part.last ? 1 : 0));
        counts_.records += part.last ? 1 : 0;
        counts_.bases += seq.size - codon_carry;
        counts_.residues += letters;
    }

    const ProteinCounts &counts() const noexcept { return counts_; }

  private:
    const ProteinOptions &options_;
    ByteSink &out_;
    SequenceReader sequence_;
    ProteinCounts counts_;
};

}  // namespace

ProteinBlock translate_records(const ProteinOptions &options, Bytes block, const Piece &piece, ByteSink &out) {
    // Proteins take about a third of their bases, headers as much as they did.
    out.room(block.size / 2 + 64);
    ProteinWriter writer(options, out);
    const Parsed parsed = parse_parts(options.format, block, piece, writer);
    return {writer.counts(), parsed.fault};
}

}  // namespace tavrin::engine
