// The file jobs as the record engine runs them on a block: what each makes
// of it, and what each asks of the cutter (the bases a block needs from the
// one before, how finely a long record is cut).  Plain C++ over the
// engine's own buffers: the binding converts, and releases the interpreter
// lock around every call here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/byte_sink.hpp"
#include "engine/base/recycler.hpp"
#include "engine/jobs/block_feed.hpp"
#include "engine/output/megatron.hpp"
#include "engine/output/parquet.hpp"
#include "engine/output/protein_fasta.hpp"
#include "engine/output/token_records.hpp"
#include "engine/records/records.hpp"

namespace tavrin::engine {

// What a job wrote for a block, its buffer going back for the next block
// once its holder lets go.
struct Output : Recycled<ByteSink> {
    using Recycled::Recycled;
};

// -- protein FASTA ----------------------------------------------------------------

class TranslationJob {
  public:
    explicit TranslationJob(const ProteinOptions &options) : options_(options) {}

    const ProteinOptions &options() const noexcept { return options_; }
    bool as_is() const noexcept { return options_.as_is; }
    // Codons carry over from one part of a record to the next; the other
    // frames of translate_bidi need the record's end, and a FASTQ record is
    // never cut.
    std::optional<std::size_t> carry() const noexcept;
    // A chunk of a long record is one block: its proteins are a third of its size.
    static constexpr std::size_t pieces_per_chunk = 1;

    struct Done {
        std::unique_ptr<Output> out;
        ProteinBlock block;
    };
    Done run(const Block &block) const;

  private:
    ProteinOptions options_;
    std::shared_ptr<Recycler<ByteSink>> sinks_ = std::make_shared<Recycler<ByteSink>>();
};

// -- datasets: Parquet, or Megatron's indexed dataset ------------------------------

// What the dataset job's rows become, and the buffers every block and file
// of the job shares: Parquet pages of `columns`, or Megatron's sequences
// of `megatron`'s type; dealt in turn to `shards` files.
struct DatasetRows {
    parquet::Columns columns;  // its bit width set, as every layout of the job has it
    std::optional<megatron::DType> megatron;
    std::size_t shards = 1;
    // Some ten buffers a block: its columns, its pages and the IDs' page
    // head, back here once the row group they are in is written.  Up to
    // 8 MiB of them are kept: a row group of small records hands back a
    // hundred buffers of a megabyte at once, and the heap keeps what is
    // freed for the next block anyway.
    std::shared_ptr<Recycler<ByteSink>> sinks = std::make_shared<Recycler<ByteSink>>(64, std::size_t{8} << 20);

    // std::invalid_argument for no shards.
    DatasetRows(const parquet::Columns &columns, std::optional<megatron::DType> megatron, std::size_t shards);
};

// One Parquet file of the dataset: the pages gathered, the row groups
// written.  Only the writing thread touches it.
struct ParquetLayout {
    parquet::FileLayout file;
    std::shared_ptr<Recycler<ByteSink>> sinks;

    ParquetLayout(const DatasetRows &rows, const parquet::Options &options) : file(rows.columns, options), sinks(rows.sinks) {}
    const parquet::Columns &columns() const noexcept { return file.columns(); }
};

// A block's pages, on their way from a job to the layout.
struct Pages {
    parquet::BlockPages pages;
};

// A block's Megatron sequences (the IDs as the .bin holds them in
// `buffer`), on their way from a job to the file and its index.
struct Sequences : Recycled<ByteSink> {
    Sequences(megatron::BlockSequences s, std::shared_ptr<Recycler<ByteSink>> sinks)
        : Recycled(std::move(s.tokens), std::move(sinks)), sequences(std::move(s)) {}
    megatron::BlockSequences sequences;  // its tokens moved to `buffer`
};

// A block's rows as they go to the files: for each of the job's shards j,
// the rows j, j + shards, ... of the block (null where there are none), as
// pages (a Parquet job) or as sequences (a Megatron one; `pages` is empty).
struct EncodedRows {
    std::vector<std::unique_ptr<Pages>> pages;
    std::vector<std::unique_ptr<Sequences>> sequences;
    std::size_t ids = 0;
    std::size_t record_starts = 0;  // records whose first row is in the block
};

// A block's rows with their bases as text, for an encoder outside the engine.
class TextRows {
  public:
    TextRows(TokenColumns columns, std::size_t rows, std::shared_ptr<const DatasetRows> target)
        : columns_(std::move(columns)), rows_(rows), target_(std::move(target)) {}

    std::size_t rows() const noexcept { return rows_; }
    // Row j's bases, as read.
    Bytes text(std::size_t j) const noexcept;
    // The rows with these IDs: row j's are ids[offsets[j] .. offsets[j +
    // 1]).  std::invalid_argument unless there are rows + 1 offsets from 0
    // to `count`, never decreasing, and every ID is one the job holds.  The
    // rows are spent.
    EncodedRows encoded(const std::int32_t *ids, std::size_t count, const std::int32_t *offsets,
                        std::size_t offset_count);

  private:
    TokenColumns columns_;
    std::size_t rows_;
    std::shared_ptr<const DatasetRows> target_;
};

class TokenJob {
  public:
    // std::invalid_argument unless the windows step forward (overlap < window).
    TokenJob(const TokenOptions &options, std::shared_ptr<const Vocabulary> vocabulary,
             std::shared_ptr<const DatasetRows> target);

    const TokenOptions &options() const noexcept { return options_; }
    bool as_is() const noexcept { return options_.rule.as_is; }
    // A window needs the window - 1 bases before its last; a record
    // tokenized whole is one row, which cannot come in parts.
    std::optional<std::size_t> carry() const noexcept;
    // The IDs of a long record's windows on both strands are some eight
    // times its size, and a few blocks are in flight: a chunk is cut in four.
    static constexpr std::size_t pieces_per_chunk = 4;

    struct Done {
        EncodedRows rows;                 // without texts
        std::unique_ptr<TextRows> texts;  // with texts
        TokenBlock block;
    };
    Done run(const Block &block) const;

  private:
    TokenOptions options_;
    std::shared_ptr<const Vocabulary> vocabulary_;  // null where the rule needs none
    std::shared_ptr<const DatasetRows> target_;
};

}  // namespace tavrin::engine
