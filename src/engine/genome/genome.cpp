/*
 * Reads stretches of bases from a FASTA file, plain or BGZF, by way of an index of its records.
 * The file's first bytes decide the kind once, at construction; when blocks_ is set, offsets count
 * inflated data and reads go through the block reader. The records must be built or handed over
 * before bases are fetched, since a fetch uses them to turn base positions into one stretch of
 * bytes, from which it drops the line ends.
 */
#include "engine/genome/genome.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/alphabet.hpp"

namespace tavrin::engine::genome {
namespace {

constexpr std::size_t SCAN = 4 << 20;  // bytes read at a time when indexing plain FASTA

}  // namespace

GenomeFile::GenomeFile(const std::string &path, std::size_t cache_bytes) : file_(path) {
    std::uint8_t head[bgzf::HEADER];
    const std::size_t n = file_.read_at(0, sizeof head, head);
    switch (bgzf::kind_of(head, n)) {
    case bgzf::Kind::plain:
        break;
    case bgzf::Kind::bgzf:
        blocks_ = std::make_unique<bgzf::BlockReader>(file_, cache_bytes);
        break;
    case bgzf::Kind::gzip:
        file_.fault("gzip, but not BGZF, so it cannot be read at random; recompress it with bgzip (gzip -dc " +
                    path + " | bgzip > NEW.fa.gz)");
    }
}

GenomeFile::Index GenomeFile::build_index() {
    FaiBuilder builder(path());
    Index index;
    if (blocks_) {
        blocks_->scan([&](const std::uint8_t *data, std::size_t n, std::uint64_t at) { builder.feed(data, n, at); });
        // The data size is asked for after the scan, the pass over the file that finds the blocks.
        index.records = builder.finish(blocks_->data_size());
        index.blocks = blocks_->blocks();
    } else {
        std::vector<std::uint8_t> chunk(SCAN);
        std::uint64_t at = 0;
        // Chunks need not end at line ends, since the builder carries an open line over; a read of
        // no bytes ends the loop.
        while (const std::size_t n = file_.read_at(at, chunk.size(), chunk.data())) {
            builder.feed(chunk.data(), n, at);
            at += n;
        }
        index.records = builder.finish(at);
    }
    records_ = index.records;
    return index;
}

void GenomeFile::use_index(std::vector<FaiRecord> records, std::vector<BlockStart> blocks) {
    if (blocks_) blocks_->use_blocks(std::move(blocks));
    for (const FaiRecord &r : records) {
        if (r.length == 0) continue;
        if (!ends_before(r, data_size()))
            file_.fault("the index (.fai) does not fit this file: record '" + r.name + "' ends past its end");
        // In a plain file the byte before a record's first base must be a line feed, which catches
        // an index made for other contents; offset 0 has no byte before it.
        if (!blocks_ && r.offset > 0) {
            std::uint8_t before = 0;
            if (file_.read_at(r.offset - 1, 1, &before) != 1 || before != '\n')
                file_.fault("the index (.fai) does not fit this file: record '" + r.name +
                            "' does not start after a line's end");
        }
    }
    records_ = std::move(records);
}

void GenomeFile::read(std::uint64_t from, std::size_t n, std::uint8_t *out) {
    // For a plain file the read itself happens in this condition, and a short count is a fault.
    if (from + n > data_size() || (!blocks_ && file_.read_at(from, n, out) != n))
        file_.fault("the index (.fai) does not fit this file: a read ends past its end");
    if (blocks_) blocks_->read(from, n, out);
}

std::size_t GenomeFile::bases(std::size_t r, std::uint64_t start, std::uint64_t end) const {
    const FaiRecord &rec = records_.at(r);
    // An end past the record is clipped, so 90 to 120 of a 100-base record gives 10; a start at or
    // past the end gives 0.
    end = std::min(end, rec.length);
    return start < end ? static_cast<std::size_t>(end - start) : 0;
}

void GenomeFile::fetch(std::size_t r, std::uint64_t start, std::uint64_t end, bool minus, std::uint8_t *out) {
    const std::size_t n = bases(r, start, end);
    if (n == 0) return;
    const FaiRecord &rec = records_[r];
    // With offset 6, 10 bases and 11 bytes a line, bases 8 to 23 span bytes 14 to 31: 15 bases and
    // 2 line ends.
    const std::uint64_t from = place(rec, start), to = place(rec, start + n - 1) + 1;
    // The bytes from the first base to the last, line ends among them.
    thread_local std::vector<std::uint8_t> raw;
    raw.resize(static_cast<std::size_t>(to - from));
    read(from, raw.size(), raw.data());
    std::size_t put = 0, get = 0;
    // Only the first line may be entered midway; in that example the loop copies 2, 10 and 3
    // bases, skipping one byte between them.
    std::uint64_t col = start % rec.line_bases;
    const std::size_t gap = static_cast<std::size_t>(rec.line_width - rec.line_bases);
    while (put < n) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - put, rec.line_bases - col));
        std::memcpy(out + put, raw.data() + get, take);
        put += take;
        get += take + gap;
        col = 0;
    }
    if (raw.capacity() > (1u << 20)) std::vector<std::uint8_t>().swap(raw);  // a whole chromosome is not kept
    // Positions count along the stored strand, so the turn is made last, on the joined bases.
    if (minus) reverse_complement(out, n);
}

}  // namespace tavrin::engine::genome
