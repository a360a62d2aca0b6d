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

#include "engine/byte_sink.hpp"

namespace tavrin::engine::parquet {

// IDs are written as indices into a dictionary of every ID from 0 to the
// vocabulary's largest, bit-packed at the width that largest takes (13
// bits for k = 6), when that dictionary is small; otherwise as they are.
constexpr std::int64_t DICTIONARY_MAX_IDS = 1 << 16;
// The bit width of the IDs of a vocabulary whose largest ID is max_id, or 0
// for IDs written as they are.
int id_bit_width(std::int64_t max_id);
// The dictionary page that starts each row group's IDs (bit width > 0).
ByteSink dictionary_page(std::int64_t max_id);

// The columns of a file: name (UTF-8), then start (int64: a window's place
// in its record) when the rows are windows, strand (UTF-8 "+" or "-") when
// both strands are written, then input_ids (a list of int32).  The schema,
// the pages and the row groups' metadata all follow from this one place.
struct Columns {
    bool starts = false;
    bool strands = false;
    int bit_width = 0;  // of the IDs (id_bit_width), 0: written as they are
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

// The file's leading bytes.
inline constexpr char MAGIC[4] = {'P', 'A', 'R', '1'};

// Blocks' pages gathered into row groups, and the metadata of the row
// groups written, for the footer.  The caller writes the bytes: it asks
// for the next row group at the file position it will write it at, writes
// every run in order, and forgets it again if that write fails.
class FileLayout {
  public:
    explicit FileLayout(const Columns &columns);

    void add(BlockPages &&pages);
    std::size_t pending_ids() const noexcept { return pending_ids_; }
    std::size_t pending_bytes() const noexcept { return pending_bytes_; }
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
    ByteSink dictionary_;
    std::vector<BlockPages> pending_;
    std::size_t pending_ids_ = 0, pending_bytes_ = 0;
    std::vector<RowGroup> row_groups_;
};

}  // namespace tavrin::engine::parquet
