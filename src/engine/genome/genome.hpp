// A FASTA genome read at random: plain or BGZF, through samtools' index
// (.fai, fai.hpp) and, for BGZF, its block index (.gzi, bgzf.hpp).  Bases
// are found by the record's line layout and read with pread, so one
// GenomeFile serves many threads.  Plain C++: no Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/file.hpp"
#include "engine/genome/bgzf.hpp"
#include "engine/genome/fai.hpp"

namespace tavrin::engine::genome {

using bgzf::BlockStart;

class GenomeFile {
  public:
    // Opens path (plain FASTA or BGZF; InputFault for plain gzip).
    // cache_bytes: the most inflated BGZF data kept.
    GenomeFile(const std::string &path, std::size_t cache_bytes);

    bool bgzf() const noexcept { return blocks_ != nullptr; }
    const std::string &path() const noexcept { return file_.path(); }

    // One pass over the file: its records as samtools indexes them, and for
    // BGZF its blocks.  InputFault names the line (or block) at fault.
    struct Index {
        std::vector<FaiRecord> records;
        std::vector<BlockStart> blocks;
    };
    Index build_index();
    // Takes an index read from files (checked against this file first:
    // InputFault when it cannot be this file's).
    void use_index(std::vector<FaiRecord> records, std::vector<BlockStart> blocks);

    const std::vector<FaiRecord> &records() const noexcept { return records_; }
    // How many bases [start, end) of record r holds, clipped to it.
    std::size_t bases(std::size_t r, std::uint64_t start, std::uint64_t end) const;
    // Those bases into out (room for bases(r, start, end)), reverse-complemented when minus.
    void fetch(std::size_t r, std::uint64_t start, std::uint64_t end, bool minus, std::uint8_t *out);

  private:
    // Data bytes [from, from + n) of the file into out.
    void read(std::uint64_t from, std::size_t n, std::uint8_t *out);
    std::uint64_t data_size() const noexcept { return blocks_ ? blocks_->data_size() : file_.size(); }

    RandomAccessFile file_;
    std::unique_ptr<bgzf::BlockReader> blocks_;  // BGZF only
    std::vector<FaiRecord> records_;
};

}  // namespace tavrin::engine::genome
