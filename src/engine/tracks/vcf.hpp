// The variants of a VCF, parsed from its text a chunk at a time: one entry
// for each alternative allele of a data line, its chromosome, 0-based
// position, REF, ALT and ID.  Symbolic alleles (<DEL>, *, breakends), an
// absent ALT (.) and alleles of letters other than A, C, G, T and N (either
// case) are left out and counted.  Plain C++ over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/byte_sink.hpp"
#include "engine/base/bytes.hpp"
#include "engine/base/file.hpp"

namespace tavrin::engine::tracks {

// Strings end to end: string j is text[offsets[j] .. offsets[j + 1]).
struct Strings {
    ByteSink text;
    std::vector<std::uint64_t> offsets{0};
    void add(const std::uint8_t *p, std::size_t n) {
        text.put(p, n);
        offsets.push_back(text.size());
    }
    std::size_t size() const noexcept { return offsets.size() - 1; }
};

struct Variants {
    std::vector<std::string> names;    // the chromosomes, in the order first met
    std::vector<std::int32_t> chroms;  // each entry's chromosome, as a place in names
    std::vector<std::int64_t> positions;
    Strings refs, alts, ids;
    std::size_t skipped = 0;  // alleles left out
    std::size_t size() const noexcept { return positions.size(); }
};

class VcfParser {
  public:
    // path: for messages (InputFault "PATH: line N: ...").
    explicit VcfParser(std::string path) : path_(std::move(path)) {}
    // The next bytes of the text; a line may run on into the next chunk.
    void feed(Bytes chunk);
    // The end of the text.
    void finish();
    Variants &variants() noexcept { return out_; }

  private:
    void line(const std::uint8_t *p, std::size_t n);
    [[noreturn]] void fail(const std::string &what) const;

    std::string path_;
    std::string carry_;  // the start of a line the chunk before ended in
    std::uint64_t line_ = 0;
    Variants out_;
    std::unordered_map<std::string, std::int32_t> chrom_;
};

}  // namespace tavrin::engine::tracks
