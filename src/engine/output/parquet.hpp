// The dataset job's Parquet file, written by the engine itself: one table
// whose columns are told by Columns, every field required, nothing
// compressed.  Each block's rows become one page of each column, encoded on
// the thread that tokenized the block; the IDs are the page's values as they
// are (PLAIN, or bit-packed in place), so they are never copied.  The file
// is "PAR1", row groups of such pages, column by column, then the footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/byte_sink.hpp"

namespace tavrin::engine::parquet {

// Every setting of the file, in one place.
struct Options {
    // A row group is due once its blocks hold this many IDs (8 MiB of them,
    // some 14,000 reads of 150 bases) ...
    std::size_t row_group_ids = std::size_t{2} << 20;
    // ... or this many bytes of pages, IDs included, whichever comes first:
    // records with few IDs still make names, and memory stays flat however
    // many there are.
    std::size_t row_group_bytes = std::size_t{16} << 20;
    // IDs are written as indices into a dictionary of every ID from 0 to the
    // vocabulary's largest, bit-packed at the width that largest takes (13
    // bits for k = 6), when that dictionary holds fewer IDs than this;
    // otherwise as they are.
    std::int64_t dictionary_max_ids = std::int64_t{1} << 16;

    // The bit width of IDs up to max_id, or 0 for IDs written as they are.
    int id_bit_width(std::int64_t max_id) const noexcept;
};

// The file's leading (and last) bytes.
inline constexpr char MAGIC[4] = {'P', 'A', 'R', '1'};

// The dictionary page that starts each row group's IDs (bit width > 0).
ByteSink dictionary_page(std::int64_t max_id);

// The columns of a file: name (UTF-8), then start (int64: a window's place
// in its record) when the rows are windows, strand (UTF-8 "+" or "-") when
// both strands are written, then input_ids (a list of int32).  The schema,
// the pages and the row groups' metadata all follow from this one place.
struct Columns {
    bool starts = false;
    bool strands = false;
    int bit_width = 0;  // of the IDs, 0: written as they are (the layout sets it, from its Options)
    std::int64_t max_id = 0;
    std::size_t count() const noexcept { return std::size_t{2} + (starts ? 1U : 0U) + (strands ? 1U : 0U); }
};

// A block's rows, as plain C++ columns: names end to end with name_offsets
// (int32 from 0, one more than rows), starts (int64) and strands (a byte a
// row) where the layout has them, the int32 IDs with id_offsets.
struct BlockRows {
    const char *names;
    const std::int32_t *name_offsets;
    const std::int64_t *starts;
    const char *strands;
    const std::int32_t *id_offsets;
    std::size_t rows;
};

// A block's rows as pages: a whole page for each column before the IDs,
// and the IDs' page as `ids_head` (page header and levels) followed by the
// IDs themselves, which are never copied.
struct BlockPages {
    std::vector<ByteSink> pages;
    ByteSink ids_head;
    ByteSink ids;
    std::size_t rows = 0;
    std::size_t levels = 0;  // entries of the IDs column: an ID, or an empty list
    std::size_t id_count = 0;
    std::size_t bytes() const noexcept;
};

// Names that are not UTF-8 have each bad stretch replaced by U+FFFD, as
// Python's errors="replace" does.  Throws std::length_error for a page over
// 2 GiB.  With a bit width, `ids` (the int32 IDs) is bit-packed in place,
// cut to its packed size, and moved into the pages.
BlockPages encode_block(const Columns &columns, const BlockRows &rows, ByteSink ids);

// Blocks' pages gathered into row groups, and the metadata of the row
// groups written, for the footer.  The caller writes the bytes: it asks
// for the next row group at the file position it will write it at, writes
// every run in order, and forgets it again if that write fails.
class FileLayout {
  public:
    explicit FileLayout(const Columns &columns, const Options &options = {});

    const Columns &columns() const noexcept { return columns_; }
    void add(BlockPages &&pages);
    std::size_t pending_ids() const noexcept { return pending_ids_; }
    std::size_t pending_bytes() const noexcept { return pending_bytes_; }
    // Whether the pages gathered make a row group now.
    bool row_group_due() const noexcept {
        return pending_ids_ >= options_.row_group_ids || pending_bytes_ >= options_.row_group_bytes;
    }
    // The gathered pages as a row group written from `position` on: the
    // runs of bytes in file order (empty when nothing is gathered).
    std::vector<ByteSink> row_group(std::int64_t position);
    // The row groups from `position` on were not written after all (the
    // file is cut back to it); none is forgotten twice, and one taken but
    // not yet written is forgotten too.
    void forget_row_groups_from(std::int64_t position) noexcept;
    // The footer: the file's metadata, its length and "PAR1".
    ByteSink footer() const;

  private:
    struct Chunk {
        std::int64_t offset = 0, size = 0, values = 0, dictionary_size = 0;
    };
    struct RowGroup {
        std::int64_t rows = 0;
        std::vector<Chunk> chunks;
    };

    Columns columns_;
    Options options_;
    ByteSink dictionary_;
    std::vector<BlockPages> pending_;
    std::size_t pending_ids_ = 0, pending_bytes_ = 0;
    std::vector<RowGroup> row_groups_;
};

}  // namespace tavrin::engine::parquet
