/*
 * Turns blocks of tokenized rows into the two parts of a Megatron dataset: encode_block makes the
 * token bytes, while Index gathers sizes and document starts until bytes() serializes them. No
 * byte offsets are stored; they are summed from the sizes, so blocks must be added in the order
 * their tokens are laid end to end. Both parts need the same DType, because item_size scales those
 * offsets.
 */
#include "engine/output/megatron.hpp"

#include <cstring>

namespace tavrin::engine::megatron {

DType dtype_for(std::int64_t max_id) noexcept { return max_id < 65500 ? DType::uint16 : DType::int32; }

std::size_t item_size(DType dtype) noexcept { return dtype == DType::uint16 ? 2 : 4; }

BlockSequences encode_block(DType dtype, ByteSink ids, const std::int32_t *id_offsets,
                            const std::int32_t *records, std::size_t rows) {
    BlockSequences out;
    out.id_count = static_cast<std::size_t>(id_offsets[rows] - id_offsets[0]);
    out.sizes.resize(rows);
    for (std::size_t j = 0; j < rows; ++j) out.sizes[j] = id_offsets[j + 1] - id_offsets[j];
    out.records.assign(records, records + rows);
    if (dtype == DType::uint16) {
        // Front to back, each 16-bit ID lands where no 32-bit one is left to read.
        const char *from = ids.data();
        auto *to = reinterpret_cast<std::uint16_t *>(ids.data());
        for (std::size_t i = 0; i < out.id_count; ++i) {
            std::int32_t id;
            // The whole ID is read before its slot is written: i = 3 reads bytes 12 to 15, then
            // writes 6 and 7.
            std::memcpy(&id, from + i * sizeof id, sizeof id);
            to[i] = static_cast<std::uint16_t>(id);
        }
        ids.truncate(out.id_count * 2);
    }
    out.tokens = std::move(ids);
    return out;
}

void Index::add(const BlockSequences &block, std::int64_t records_before) {
    for (std::size_t j = 0; j < block.sizes.size(); ++j) {
        const std::int64_t record = records_before + block.records[j];
        // After a block ending in record 1, the next has records_before 1, so its record 0 is 1
        // again and the document continues across blocks.
        if (record != last_record_) bounds_.push_back(static_cast<std::int64_t>(sizes_.size()));
        last_record_ = record;
        sizes_.push_back(block.sizes[j]);
    }
}

namespace {

template <class T>
void put(ByteSink &out, T value) {
    out.put(&value, sizeof value);
}

}  // namespace

ByteSink Index::bytes() const {
    const std::size_t n = sizes_.size(), documents = bounds_.size() + 1;
    ByteSink out(sizeof MAGIC + 8 + 1 + 16 + n * (4 + 8) + documents * 8);
    out.put(MAGIC, sizeof MAGIC);
    put(out, std::uint64_t{1});
    put(out, static_cast<std::uint8_t>(dtype_));
    put(out, static_cast<std::uint64_t>(n));
    put(out, static_cast<std::uint64_t>(documents));
    out.put(sizes_.data(), n * sizeof(std::int32_t));
    std::int64_t pointer = 0;
    const auto item = static_cast<std::int64_t>(item_size(dtype_));
    for (const std::int32_t size : sizes_) {
        put(out, pointer);
        // With uint16, sizes 3 and 5 give offsets 0 and 6.
        pointer += size * item;
    }
    // Megatron's bounds: 0, then where each document ends.
    put(out, std::int64_t{0});
    // Starts 0 and 2 with five sequences give bounds 0, 2, 5; an empty index has just the 0.
    for (std::size_t d = 1; d < bounds_.size(); ++d) put(out, bounds_[d]);
    if (n > 0) put(out, static_cast<std::int64_t>(n));
    return out;
}

}  // namespace tavrin::engine::megatron
