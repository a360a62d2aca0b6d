#include "engine/protein_fasta.hpp"

#include "kernels/reduce/reduced_alphabet.hpp"
#include "kernels/translate/translate.hpp"

namespace tavrin::engine {

namespace {

class ProteinWriter {
  public:
    ProteinWriter(const ProteinOptions &options, ByteSink &out) : options_(options), out_(out), sequence_(options.as_is) {}

    void operator()(const Record &record) {
        out_.put('>');
        out_.put(record.header.data, record.header.size);
        out_.put('\n');
        const Bytes seq = sequence_(record.lines);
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
    const ProteinOptions &options_;
    ByteSink &out_;
    SequenceReader sequence_;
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
