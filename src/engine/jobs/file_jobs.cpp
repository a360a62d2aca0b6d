/*
 * Turns one block of records at a time into output: translated records go straight into a recycled
 * buffer, while tokenized ones are built as columns, which are dealt to the shards and encoded as
 * Parquet pages or Megatron sequences. When an outside encoder supplies the IDs, the token job
 * stops at the columns and hands them over as text rows; the IDs then come back through the same
 * encoding step. Both routes draw on the buffer pool of one shared dataset target, so buffers
 * return there for later blocks.
 */
#include "engine/jobs/file_jobs.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::engine {

// Two bases are the most a cut can leave of an unfinished codon: reading from the first base, 7
// bases leave one over and 8 leave two.
std::optional<std::size_t> TranslationJob::carry() const noexcept {
    if (options_.bidi || options_.format != Format::fasta) return std::nullopt;
    return std::size_t{2};
}

TranslationJob::Done TranslationJob::run(const Block &block) const {
    Done done;
    done.out = std::make_unique<Output>(sinks_->get(), sinks_);
    done.block = translate_records(options_, block.view(), block.piece, done.out->buffer);
    return done;
}

DatasetRows::DatasetRows(const parquet::Columns &c, std::optional<megatron::DType> m, std::size_t n)
    : columns(c), megatron(m), shards(n) {
    if (shards == 0) throw std::invalid_argument("shards must be at least 1");
    columns.bit_width = parquet::Options{}.id_bit_width(columns.max_id);
}

namespace {

// A block's rows as they go to the files, its columns spent: their buffers
// go back to the job's, except those that went into pages or sequences.
EncodedRows encode_rows(const DatasetRows &target, TokenColumns &columns, std::size_t rows) {
    EncodedRows out;
    // Counted first, since encode() may move the ID buffer away.
    out.ids = columns.ids.size() / sizeof(TokenId);
    // Megatron's documents follow the records; Parquet's rows carry their names.
    std::vector<std::int32_t> records;
    // For Parquet this stays empty, so record_starts is 0 and the record pointers go unused.
    if (target.megatron) records = row_records(columns, rows);
    out.record_starts = records.empty() ? 0 : static_cast<std::size_t>(records.back());
    Recycler<ByteSink> &sinks = *target.sinks;
    const auto encode = [&](TokenColumns &c, const std::vector<std::int32_t> &r, std::size_t n) {
        const auto *id_offsets = reinterpret_cast<const std::int32_t *>(c.id_offsets.data());
        if (target.megatron) {
            out.sequences.push_back(std::make_unique<Sequences>(
                megatron::encode_block(*target.megatron, std::move(c.ids), id_offsets, r.data(), n), target.sinks));
            return;
        }
        // Only points into the columns, which must therefore stay put until encode_block returns.
        const parquet::BlockRows block{c.names.data(),
                                       reinterpret_cast<const std::int32_t *>(c.name_offsets.data()),
                                       reinterpret_cast<const std::int64_t *>(c.starts.data()),
                                       c.strands.data(),
                                       id_offsets,
                                       n};
        auto pages = std::make_unique<Pages>();
        pages->pages = parquet::encode_block(target.columns, block, std::move(c.ids));
        out.pages.push_back(std::move(pages));
    };
    if (target.shards == 1) {
        encode(columns, records, rows);
    } else {
        std::vector<TokenColumns> dealt(target.shards);
        for (TokenColumns &c : dealt)
            for (ByteSink *sink : c.all()) *sink = sinks.get_sized(false);
        std::vector<std::vector<std::int32_t>> dealt_records;
        // With 2 shards, 5 rows are dealt as 0, 2, 4 and 1, 3, so the counts are 3 and 2.
        const std::vector<std::size_t> counts = deal_rows(columns, records, rows, dealt, dealt_records);
        for (std::size_t j = 0; j < target.shards; ++j) {
            // A shard without rows still gets a null entry, so that position j in the result
            // remains shard j.
            if (counts[j] > 0) encode(dealt[j], dealt_records[j], counts[j]);
            else if (target.megatron) out.sequences.emplace_back();
            else out.pages.emplace_back();
            for (ByteSink *spare : dealt[j].all())
                if (spare->capacity() > 0) sinks.put(std::move(*spare));
        }
    }
    for (ByteSink *spare : columns.all())
        if (spare->capacity() > 0) sinks.put(std::move(*spare));
    return out;
}

}  // namespace

// The ID column holds letters at this stage: offsets 0, 4, 9 make row 1 the 5 bytes from byte 4.
// The view points into columns_, so it ends with encoded().
Bytes TextRows::text(std::size_t j) const noexcept {
    const auto *offsets = reinterpret_cast<const std::int32_t *>(columns_.id_offsets.data());
    return {reinterpret_cast<const std::uint8_t *>(columns_.ids.data()) + offsets[j],
            static_cast<std::size_t>(offsets[j + 1] - offsets[j])};
}

EncodedRows TextRows::encoded(const std::int32_t *ids, std::size_t count, const std::int32_t *offsets,
                              std::size_t offset_count) {
    // The length is tested first, which keeps the reads of offsets[0] and offsets[rows_] in
    // bounds. All checks come before columns_ is touched, so a refused call leaves the texts
    // intact.
    if (offset_count != rows_ + 1 || offsets[0] != 0 || static_cast<std::size_t>(offsets[rows_]) != count)
        throw std::invalid_argument("offsets must be rows + 1 long, from 0 to the number of IDs");
    // Right ends alone are not enough: 0, 5, 3 with 3 IDs passes the test above, yet row 0 would
    // run past them. Equal neighbours are allowed and give a row without IDs.
    for (std::size_t j = 0; j < rows_; ++j)
        if (offsets[j + 1] < offsets[j]) throw std::invalid_argument("offsets must not decrease");
    const std::int64_t max_id = target_->columns.max_id;
    for (std::size_t i = 0; i < count; ++i)
        if (ids[i] < 0 || ids[i] > max_id)
            throw std::invalid_argument("ID " + std::to_string(ids[i]) + " is beyond the vocabulary");
    // The texts make way for the IDs: the rows are then as the engine's own.
    columns_.ids.clear();
    columns_.ids.put(ids, count * sizeof(std::int32_t));
    columns_.id_offsets.clear();
    columns_.id_offsets.put(offsets, offset_count * sizeof(std::int32_t));
    // Zeroed before encoding, so the rows count as spent even if encode_rows throws.
    const std::size_t rows = std::exchange(rows_, 0);
    return encode_rows(*target_, columns_, rows);
}

TokenJob::TokenJob(const TokenOptions &options, std::shared_ptr<const Vocabulary> vocabulary,
                   std::shared_ptr<const DatasetRows> target)
    : options_(options), vocabulary_(std::move(vocabulary)), target_(std::move(target)) {
    // A window of 0 means whole records, where the overlap has no bearing.
    if (options_.window > 0 && options_.overlap >= options_.window)
        throw std::invalid_argument("the overlap must be smaller than the window");
}

std::optional<std::size_t> TokenJob::carry() const noexcept {
    // Ruling out a window of 0 here also keeps the unsigned subtraction below from wrapping round.
    // For a window of 6 the carry is 5: the window ending on a piece's first new base needs the 5
    // before it.
    if (options_.window == 0 || options_.format != Format::fasta) return std::nullopt;
    return options_.window - 1;
}

TokenJob::Done TokenJob::run(const Block &block) const {
    Done done;
    Recycler<ByteSink> &sinks = *target_->sinks;
    ByteSink id_sink = sinks.get_sized(true);
    TokenColumns columns{sinks.get_sized(false), sinks.get_sized(false), sinks.get_sized(false),
                         sinks.get_sized(false), std::move(id_sink),    sinks.get_sized(false)};
    done.block = tokenize_records(options_, vocabulary_.get(), block.view(), block.piece, columns);
    if (options_.texts) {
        // The columns move out with their row count and a share of the target, so the texts can
        // outlive this job; done.rows stays empty.
        done.texts = std::make_unique<TextRows>(std::move(columns), done.block.rows, target_);
        return done;
    }
    done.rows = encode_rows(*target_, columns, done.block.rows);
    return done;
}

}  // namespace tavrin::engine
