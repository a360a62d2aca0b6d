// Megatron's indexed dataset, as megatron-core's IndexedDataset reads it:
// PREFIX.bin holds every sequence's token IDs end to end, PREFIX.idx says
// where each sequence lies and which sequences make a document.  The .idx is
// "MMIDIDX\0\0", version 1 (u64), the IDs' type code (u8), the counts of
// sequences and of document bounds (u64 each), then each sequence's size
// (int32), its byte offset in the .bin (int64), and the document bounds
// (int64: 0, then the sequence each document ends before).  Little-endian,
// as the machines the wheels are built for are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/byte_sink.hpp"

namespace tavrin::engine::megatron {

inline constexpr char MAGIC[9] = {'M', 'M', 'I', 'D', 'I', 'D', 'X', '\0', '\0'};

// The IDs' type in the .bin, by Megatron's codes for them.
enum class DType : std::uint8_t { int32 = 4, uint16 = 8 };

// uint16 when every ID up to max_id is below 65,500 (where Megatron's own
// tools stop taking uint16), else int32.
DType dtype_for(std::int64_t max_id) noexcept;
std::size_t item_size(DType dtype) noexcept;

// Rows as sequences: the IDs as the .bin holds them, each row's size, and
// each row's record, counted from the block's first (0: the record that was
// open when the block began, whose first row came in an earlier block).
struct BlockSequences {
    ByteSink tokens;
    std::vector<std::int32_t> sizes;
    std::vector<std::int32_t> records;
    std::size_t id_count = 0;
};

// `rows` rows whose IDs are ids[id_offsets[j] .. id_offsets[j + 1]) (int32),
// narrowed in place to uint16 where the type says so, and whose records
// are `records` (one a row).
BlockSequences encode_block(DType dtype, ByteSink ids, const std::int32_t *id_offsets,
                            const std::int32_t *records, std::size_t rows);

// The .idx of the sequences added, in order; a document is a run of
// sequences of one record.
class Index {
  public:
    explicit Index(DType dtype) : dtype_(dtype) {}

    DType dtype() const noexcept { return dtype_; }
    // The block's sequences, `records_before` records having begun before
    // the block (its record 0 is the last of them).
    void add(const BlockSequences &block, std::int64_t records_before);
    std::size_t sequences() const noexcept { return sizes_.size(); }
    // The whole .idx.
    ByteSink bytes() const;

  private:
    DType dtype_;
    std::vector<std::int32_t> sizes_;
    std::vector<std::int64_t> bounds_;  // each document's first sequence
    std::int64_t last_record_ = -1;
};

}  // namespace tavrin::engine::megatron
