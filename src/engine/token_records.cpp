/*
 * Writes a block's records as flat columns: the IDs of all windows end to end, the names end to
 * end, and for each a list of offsets in which record i spans entries i to i + 1. The parser hands
 * each record to a writer, which reads the sequence, looks up its windows and appends. A window
 * without an ID ends the writing, and the records before it stay in the columns.
 */
#include "engine/token_records.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/sequence.hpp"

namespace tavrin::engine {

namespace {

constexpr std::size_t MAX_OFFSET = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

void put_offset(ByteSink &offsets, std::size_t at) {
    // Checked before the cast, which would otherwise turn a larger offset into a wrong 32-bit
    // value.
    if (at > MAX_OFFSET) throw std::length_error("a block of records has more than 2**31 - 1 IDs or name bytes");
    const auto value = static_cast<std::int32_t>(at);
    offsets.put(&value, sizeof value);
}

// The first word of a header line: what most tools call the record's name.
Bytes name_of(Bytes header) noexcept {
    // "chr1 primary" gives "chr1"; an empty header, or one that starts with a space or tab, gives
    // an empty name.
    std::size_t n = 0;
    while (n < header.size && header.data[n] != ' ' && header.data[n] != '\t') ++n;
    return {header.data, n};
}

class TokenWriter {
  public:
    TokenWriter(const TokenOptions &options, const Vocabulary &vocabulary, TokenColumns &columns)
        : options_(options), vocabulary_(vocabulary), lookup_(vocabulary.lookup(options.k)), columns_(columns),
          sequence_(options.as_is) {}

    // False stops the parse: a window without an ID.
    bool operator()(const Record &record) {
        const Bytes seq = sequence_(record.lines);
        const std::size_t count = window_count(seq.size, options_.k, options_.stride);
        // Counted in IDs, not bytes: with 40 bytes held it is 10, and a record of 3 windows then
        // puts the offset 13.
        const std::size_t before = columns_.ids.size() / sizeof(std::int32_t);
        auto *ids = reinterpret_cast<std::int32_t *>(columns_.ids.room(count * sizeof(std::int32_t)));
        const std::size_t missing =
            kmer_ids(vocabulary_, lookup_, options_.k, options_.stride, options_.as_is, seq, ids);
        // Returning before advance leaves the IDs of this record uncounted, so the columns still
        // end at the record before; done_.records is then this record's index in the block.
        if (missing != NO_WINDOW) {
            done_.missing_window = missing;
            return false;
        }
        columns_.ids.advance(count * sizeof(std::int32_t));
        put_offset(columns_.id_offsets, before + count);
        const Bytes name = name_of(record.header);
        columns_.names.put(name.data, name.size);
        put_offset(columns_.name_offsets, columns_.names.size());
        done_.records += 1;
        done_.bases += seq.size;
        return true;
    }

    TokenBlock done_;

  private:
    const TokenOptions &options_;
    const Vocabulary &vocabulary_;
    const KmerLookup &lookup_;  // taken once a block: it is behind a lock
    TokenColumns &columns_;
    SequenceReader sequence_;
};

}  // namespace

TokenBlock tokenize_records(const TokenOptions &options, const Vocabulary &vocabulary, Bytes block,
                            TokenColumns &columns) {
    // The leading 0 goes in only once, so later blocks can be appended to the same columns; n
    // records have n + 1 offsets.
    if (columns.id_offsets.size() == 0) put_offset(columns.id_offsets, 0);
    if (columns.name_offsets.size() == 0) put_offset(columns.name_offsets, 0);
    TokenWriter writer(options, vocabulary, columns);
    bool stopped = false;
    const Parsed parsed = parse_records(options.format, block, [&](const Record &record) {
        // The parser cannot be stopped from here, so the records after a missing window are still
        // parsed but passed over.
        if (!stopped) stopped = !writer(record);
    });
    TokenBlock done = writer.done_;
    // After a stop, a parse fault could only lie further on in the block than the missing window,
    // so it is not reported.
    if (!stopped) done.fault = parsed.fault;
    return done;
}

}  // namespace tavrin::engine
