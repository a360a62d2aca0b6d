// The dataset job's Parquet file, written by the engine itself: one table of
// two columns, name (a UTF-8 string) and input_ids (a list of int32), every
// field required, nothing compressed.  Each block's rows become one page of
// each column, encoded on the thread that tokenized the block; the IDs are
// the page's values as they are (PLAIN), so they are never copied.  The file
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

// A block's rows as pages.  The IDs page is `ids_head` (page header and
// levels) followed by the ID values themselves.
struct BlockPages {
    ByteSink names;     // the whole page of names: header and values
    ByteSink ids_head;  // the IDs page up to its values
    std::size_t levels = 0;  // entries of the IDs column: an ID, or an empty list
};

// names: the names end to end, name_offsets: int32 from 0, one more than
// rows; ids and id_offsets the same for the IDs.  Names that are not UTF-8
// have each bad stretch replaced by U+FFFD, as Python's errors="replace"
// does.  Throws std::length_error for a page over 2 GiB.
// With a bit width, `ids` (the int32 IDs, id_offsets[rows] of them) is
// bit-packed in place and cut to its packed size.
BlockPages encode_block(const char *names, const std::int32_t *name_offsets, const std::int32_t *id_offsets,
                        std::size_t rows, int bit_width, ByteSink &ids);

// Where a row group's column chunks lie in the file, and what they hold.
struct RowGroup {
    std::int64_t rows = 0;
    std::int64_t names_offset = 0, names_size = 0;
    std::int64_t ids_offset = 0, ids_size = 0, ids_levels = 0;
    std::int64_t dictionary_size = 0;  // of the dictionary page the IDs start with, if any
};

// The file's leading bytes.
inline constexpr char MAGIC[4] = {'P', 'A', 'R', '1'};

// The footer: the file's metadata, its length and "PAR1".
ByteSink footer(const std::vector<RowGroup> &row_groups);

}  // namespace tavrin::engine::parquet
