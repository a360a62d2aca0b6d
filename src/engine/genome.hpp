// A FASTA genome read at random: plain or BGZF, with samtools' index (.fai)
// and, for BGZF, its block index (.gzi).  Every read is a pread, so one
// GenomeFile serves many threads; BGZF blocks are inflated into a small,
// bounded cache shared by them.  Plain C++: no Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/bgzf.hpp"
#include "engine/records.hpp"

namespace tavrin::engine::genome {

// Bad input (a file or an index that does not fit it): the message names the
// file and, where it applies, the line or block.
struct InputFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One line of a .fai: where a record's bases start (in the data, inflated
// for BGZF) and how its lines are laid out.
struct FaiRecord {
    std::string name;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    std::uint64_t line_bases = 0;
    std::uint64_t line_width = 0;
};

// (compressed, data) offsets of a BGZF block's start.
using BlockStart = std::pair<std::uint64_t, std::uint64_t>;

// The .fai text, as samtools faidx writes it.
std::string fai_text(const std::vector<FaiRecord> &records);
std::vector<FaiRecord> parse_fai(const std::string &text, const std::string &path);
// The .gzi bytes, as samtools writes them: every block with data but the first.
std::string gzi_bytes(const std::vector<BlockStart> &blocks);
std::vector<BlockStart> parse_gzi(const std::string &bytes, const std::string &path);

class GenomeFile {
  public:
    // Opens path (plain FASTA or BGZF; InputFault for plain gzip).
    // cache_bytes: the most inflated BGZF data kept.
    GenomeFile(const std::string &path, std::size_t cache_bytes);
    ~GenomeFile();
    GenomeFile(const GenomeFile &) = delete;
    GenomeFile &operator=(const GenomeFile &) = delete;

    bool bgzf() const noexcept { return bgzf_; }
    const std::string &path() const noexcept { return path_; }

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
    // The same appended to out.
    void fetch(std::size_t r, std::uint64_t start, std::uint64_t end, bool minus, std::vector<std::uint8_t> &out);

  private:
    // Data bytes [from, from + n) of the file into out.
    void read(std::uint64_t from, std::size_t n, std::uint8_t *out);
    void read_plain(std::uint64_t from, std::size_t n, std::uint8_t *out);
    // A block's data inflated, from its start (not always to its end).
    struct Inflated {
        std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[bgzf::MAX_BLOCK]};  // left uninitialised
        std::size_t size = 0;
    };
    // Block b's data from its start, at least `need` bytes of it.
    std::shared_ptr<const Inflated> block(std::size_t b, std::size_t need);
    std::size_t pread_some(std::uint64_t at, std::size_t n, std::uint8_t *out) const;
    [[noreturn]] void fault(const std::string &what) const;

    std::string path_;
    int fd_ = -1;
    bool bgzf_ = false;
    std::uint64_t file_size_ = 0;
    std::uint64_t data_size_ = 0;  // plain: the file's; BGZF: inflated
    std::vector<FaiRecord> records_;
    std::vector<BlockStart> blocks_;  // BGZF: every block with data, from (0, 0)

    // Inflated blocks, most recently used first.
    using Cached = std::pair<std::size_t, std::shared_ptr<const Inflated>>;
    std::mutex cache_lock_;
    std::list<Cached> cache_;
    std::unordered_map<std::size_t, std::list<Cached>::iterator> cached_;
    std::size_t cache_blocks_;
    // Blocks whose whole data has passed its CRC once: later reads of them
    // inflate only as far as they need.
    std::vector<std::uint8_t> verified_;
};

}  // namespace tavrin::engine::genome
