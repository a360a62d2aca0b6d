#include "engine/jobs/file_jobs.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace tavrin::engine {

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

namespace {

// A block's rows as Parquet pages, the IDs given; the other columns go back
// to the layout's buffers.
std::unique_ptr<Pages> encode_pages(ParquetLayout &layout, TokenColumns &columns, std::size_t rows, ByteSink ids,
                                    const std::int32_t *id_offsets) {
    auto pages = std::make_unique<Pages>();
    const parquet::BlockRows block{columns.names.data(),
                                   reinterpret_cast<const std::int32_t *>(columns.name_offsets.data()),
                                   reinterpret_cast<const std::int64_t *>(columns.starts.data()),
                                   columns.strands.data(),
                                   id_offsets,
                                   rows};
    pages->pages = parquet::encode_block(layout.columns(), block, std::move(ids));
    for (ByteSink *spare : columns.all())
        if (spare->capacity() > 0) layout.sinks->put(std::move(*spare));
    return pages;
}

}  // namespace

Bytes TextRows::text(std::size_t j) const noexcept {
    const auto *offsets = reinterpret_cast<const std::int32_t *>(columns_.id_offsets.data());
    return {reinterpret_cast<const std::uint8_t *>(columns_.ids.data()) + offsets[j],
            static_cast<std::size_t>(offsets[j + 1] - offsets[j])};
}

std::unique_ptr<Pages> TextRows::pages(const std::int32_t *ids, std::size_t count, const std::int32_t *offsets,
                                       std::size_t offset_count) {
    if (offset_count != rows_ + 1 || offsets[0] != 0 || static_cast<std::size_t>(offsets[rows_]) != count)
        throw std::invalid_argument("offsets must be rows + 1 long, from 0 to the number of IDs");
    for (std::size_t j = 0; j < rows_; ++j)
        if (offsets[j + 1] < offsets[j]) throw std::invalid_argument("offsets must not decrease");
    const std::int64_t max_id = layout_->columns().max_id;
    for (std::size_t i = 0; i < count; ++i)
        if (ids[i] < 0 || ids[i] > max_id)
            throw std::invalid_argument("ID " + std::to_string(ids[i]) + " is beyond the vocabulary");
    ByteSink held = layout_->sinks->get_sized(true);
    held.put(ids, count * sizeof(std::int32_t));
    ByteSink bounds = layout_->sinks->get_sized(false);
    bounds.put(offsets, offset_count * sizeof(std::int32_t));
    auto pages = encode_pages(*layout_, columns_, rows_, std::move(held),
                              reinterpret_cast<const std::int32_t *>(bounds.data()));
    layout_->sinks->put(std::move(bounds));
    rows_ = 0;
    return pages;
}

TokenJob::TokenJob(const TokenOptions &options, std::shared_ptr<const Vocabulary> vocabulary,
                   std::shared_ptr<ParquetLayout> layout)
    : options_(options), vocabulary_(std::move(vocabulary)), layout_(std::move(layout)) {
    if (options_.window > 0 && options_.overlap >= options_.window)
        throw std::invalid_argument("the overlap must be smaller than the window");
}

std::optional<std::size_t> TokenJob::carry() const noexcept {
    if (options_.window == 0 || options_.format != Format::fasta) return std::nullopt;
    return options_.window - 1;
}

TokenJob::Done TokenJob::run(const Block &block) const {
    Done done;
    Recycler<ByteSink> &sinks = *layout_->sinks;
    ByteSink id_sink = sinks.get_sized(true);
    TokenColumns columns{sinks.get_sized(false), sinks.get_sized(false), sinks.get_sized(false),
                         sinks.get_sized(false), std::move(id_sink),    sinks.get_sized(false)};
    done.block = tokenize_records(options_, vocabulary_.get(), block.view(), block.piece, columns);
    if (options_.texts) {
        done.texts = std::make_unique<TextRows>(std::move(columns), done.block.rows, layout_);
        return done;
    }
    ByteSink id_column = std::move(columns.ids);
    done.pages = encode_pages(*layout_, columns, done.block.rows, std::move(id_column),
                              reinterpret_cast<const std::int32_t *>(columns.id_offsets.data()));
    done.ids = done.pages->pages.id_count;
    return done;
}

}  // namespace tavrin::engine
