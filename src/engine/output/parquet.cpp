#include "engine/output/parquet.hpp"

#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrin::engine::parquet {

namespace {

// Parquet's enums, as its Thrift definition numbers them.
enum : std::int32_t {
    TYPE_INT32 = 1,
    TYPE_INT64 = 2,
    TYPE_BYTE_ARRAY = 6,
    REQUIRED = 0,
    REPEATED = 2,
    CONVERTED_UTF8 = 0,
    CONVERTED_LIST = 3,
    ENCODING_PLAIN = 0,
    ENCODING_RLE = 3,
    ENCODING_RLE_DICTIONARY = 8,
    CODEC_UNCOMPRESSED = 0,
    PAGE_DATA = 0,
    PAGE_DICTIONARY = 2,
};

// An unsigned LEB128 number: seven bits a byte, low bits first, the high
// bit set on every byte but the last (Thrift's varints, the hybrid's run headers).
void put_varint(ByteSink &out, std::uint64_t v) {
    while (v >= 0x80) {
        out.put(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.put(static_cast<char>(v));
}

// Thrift's compact protocol, as much of it as the metadata needs.
class Compact {
  public:
    enum Type : std::uint8_t { I32 = 5, I64 = 6, BINARY = 8, LIST = 9, STRUCT = 12 };

    explicit Compact(ByteSink &out) : out_(out) {}

    void i32(int id, std::int32_t v) {
        field(id, I32);
        varint(zigzag(v));
    }
    void i64(int id, std::int64_t v) {
        field(id, I64);
        varint(zigzag(v));
    }
    void binary(int id, const std::string &s) {
        field(id, BINARY);
        bytes(s);
    }
    void begin_struct(int id) {
        field(id, STRUCT);
        begin_element();
    }
    void end_struct() { end_element(); }
    void begin_list(int id, Type element, std::size_t size) {
        field(id, LIST);
        if (size < 15) {
            out_.put(static_cast<char>(size << 4 | element));
        } else {
            out_.put(static_cast<char>(0xF0 | element));
            varint(size);
        }
    }
    // A struct that is an element of a list; a plain element is written bare.
    void begin_element() {
        outer_.push_back(last_);
        last_ = 0;
    }
    void end_element() {
        out_.put('\0');  // stop
        last_ = outer_.back();
        outer_.pop_back();
    }
    void element_i32(std::int32_t v) { varint(zigzag(v)); }
    void element_binary(const std::string &s) { bytes(s); }
    void stop() { out_.put('\0'); }

  private:
    static std::uint64_t zigzag(std::int64_t v) {
        return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    }
    void varint(std::uint64_t v) { put_varint(out_, v); }
    void bytes(const std::string &s) {
        varint(s.size());
        out_.put(s.data(), s.size());
    }
    void field(int id, Type type) {
        const int delta = id - last_;
        if (delta > 0 && delta <= 15) {
            out_.put(static_cast<char>(delta << 4 | type));
        } else {
            out_.put(static_cast<char>(type));
            varint(zigzag(id));
        }
        last_ = id;
    }

    ByteSink &out_;
    int last_ = 0;
    std::vector<int> outer_;
};

// Levels of bit width 1 as runs of the RLE/bit-packing hybrid: a run's
// length, shifted left once, then its value in a byte.
class LevelRuns {
  public:
    explicit LevelRuns(ByteSink &out) : out_(out) {}
    void add(std::uint8_t value, std::size_t count) {
        if (count == 0) return;
        if (count_ != 0 && value != value_) flush();
        value_ = value;
        count_ += count;
    }
    void flush() {
        if (count_ == 0) return;
        put_varint(out_, std::uint64_t{count_} << 1);
        out_.put(static_cast<char>(value_));
        count_ = 0;
    }

  private:
    ByteSink &out_;
    std::uint8_t value_ = 0;
    std::size_t count_ = 0;
};

// Groups of eight values of Width bits (at most 16) packed into Width
// bytes each, from the first bit of the first byte on, in place: a group is
// written over the group it was read from, after it was read.  The shifts
// are constants, one loop for each width.
template <int Width>
std::size_t pack_groups(std::uint8_t *data, std::size_t groups) {
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint32_t v[8];
        std::memcpy(v, data + 32 * g, sizeof v);
        std::uint64_t lo = 0, hi = 0;  // bits 0-63 and 64-127 of the group
        for (int i = 0; i < 8; ++i) {
            const int at = i * Width;
            if (at < 64) lo |= std::uint64_t{v[i]} << at;
            if (at + Width > 64) hi |= std::uint64_t{v[i]} >> (at < 64 ? 64 - at : 0) << (at > 64 ? at - 64 : 0);
        }
        std::uint8_t *out = data + static_cast<std::size_t>(Width) * g;
        for (int b = 0; b < Width; ++b)
            out[b] = static_cast<std::uint8_t>(b < 8 ? lo >> (8 * b) : hi >> (8 * (b - 8)));
    }
    return groups * Width;
}

template <int... Widths>
std::size_t pack_groups(int width, std::uint8_t *data, std::size_t groups,
                        std::integer_sequence<int, Widths...>) {
    std::size_t packed = 0;
    (void)((width == Widths + 1 ? (packed = pack_groups<Widths + 1>(data, groups), true) : false) || ...);
    return packed;
}

// n int32 values of `width` bits each (1 to 16), bit-packed in place in
// groups of eight, the last group filled up with zeros; returns the packed
// size.  The buffer has room for the last group's 32 bytes.
std::size_t bit_pack(std::uint8_t *data, std::size_t n, int width) {
    const std::size_t groups = (n + 7) / 8;
    std::memset(data + 4 * n, 0, 32 * groups - 4 * n);
    return pack_groups(width, data, groups, std::make_integer_sequence<int, 16>{});
}

// Four bytes, least significant first, whatever the processor's order.
void store_le32(std::uint8_t *at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_le32(ByteSink &out, std::uint32_t v) {
    std::uint8_t le[4];
    store_le32(le, v);
    out.put(le, 4);
}

std::int32_t page_size(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("a block of records makes a Parquet page over 2 GiB");
    return static_cast<std::int32_t>(n);
}

void page_header(ByteSink &out, std::size_t size, std::size_t values, std::int32_t encoding = ENCODING_PLAIN) {
    Compact c(out);
    c.i32(1, PAGE_DATA);
    c.i32(2, page_size(size));
    c.i32(3, page_size(size));
    c.begin_struct(5);
    c.i32(1, page_size(values));
    c.i32(2, encoding);
    c.i32(3, ENCODING_RLE);
    c.i32(4, ENCODING_RLE);
    c.end_struct();
    c.stop();
}

// The length of the valid UTF-8 sequence at p (of n bytes), or 0 when it is
// not one; *bad is then the length of the stretch to replace (the maximal
// start of a sequence, at least one byte).
std::size_t utf8_sequence(const std::uint8_t *p, std::size_t n, std::size_t *bad) {
    const std::uint8_t b = p[0];
    std::size_t length;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < length && i < n; ++i) {
        const std::uint8_t c = p[i];
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) break;
    }
    if (i == length) return length;
    *bad = i;
    return 0;
}

// A name as a PLAIN byte array: its length, then its bytes, each stretch
// that is not UTF-8 replaced by U+FFFD.
void put_name(ByteSink &out, const std::uint8_t *p, std::size_t n) {
    const std::size_t at = out.size();
    out.put("\0\0\0\0", 4);
    const std::size_t start = out.size();
    std::size_t i = 0;
    while (i < n && p[i] < 0x80) ++i;  // the usual name: ASCII, put whole
    out.put(p, i);
    while (i < n) {
        std::size_t bad = 0;
        const std::size_t ok = utf8_sequence(p + i, n - i, &bad);
        if (ok != 0) {
            out.put(p + i, ok);
            i += ok;
        } else {
            out.put("\xEF\xBF\xBD", 3);
            i += bad;
        }
    }
    store_le32(reinterpret_cast<std::uint8_t *>(out.tail() - (out.size() - at)),
               static_cast<std::uint32_t>(out.size() - start));
}

void put_u32(ByteSink &out, std::size_t v) { put_le32(out, static_cast<std::uint32_t>(page_size(v))); }

}  // namespace

int Options::id_bit_width(std::int64_t max_id) const noexcept {
    if (max_id >= dictionary_max_ids) return 0;
    int width = 1;
    while ((std::int64_t{1} << width) <= max_id) ++width;
    return width;
}

ByteSink dictionary_page(std::int64_t max_id) {
    ByteSink page;
    const auto count = static_cast<std::size_t>(max_id + 1);
    Compact c(page);
    c.i32(1, PAGE_DICTIONARY);
    c.i32(2, page_size(count * 4));
    c.i32(3, page_size(count * 4));
    c.begin_struct(7);
    c.i32(1, page_size(count));
    c.i32(2, ENCODING_PLAIN);
    c.end_struct();
    c.stop();
    for (std::size_t id = 0; id < count; ++id) put_le32(page, static_cast<std::uint32_t>(id));
    return page;
}

std::size_t BlockPages::bytes() const noexcept {
    std::size_t n = ids_head.size() + ids.size();
    for (const ByteSink &page : pages) n += page.size();
    return n;
}

namespace {

ByteSink plain_page(const ByteSink &values, std::size_t rows) {
    ByteSink page;
    page_header(page, values.size(), rows);
    page.put(values.data(), values.size());
    return page;
}

}  // namespace

BlockPages encode_block(const Columns &columns, const BlockRows &rows, ByteSink ids) {
    BlockPages pages;
    pages.rows = rows.rows;
    ByteSink values;
    for (std::size_t r = 0; r < rows.rows; ++r)
        put_name(values, reinterpret_cast<const std::uint8_t *>(rows.names) + rows.name_offsets[r],
                 static_cast<std::size_t>(rows.name_offsets[r + 1] - rows.name_offsets[r]));
    pages.pages.push_back(plain_page(values, rows.rows));
    if (columns.starts) {
        values.clear();
        for (std::size_t r = 0; r < rows.rows; ++r) {
            std::uint8_t le[8];
            const auto v = static_cast<std::uint64_t>(rows.starts[r]);
            for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
            values.put(le, 8);
        }
        pages.pages.push_back(plain_page(values, rows.rows));
    }
    if (columns.strands) {
        values.clear();
        for (std::size_t r = 0; r < rows.rows; ++r) {
            put_le32(values, 1);
            values.put(rows.strands[r]);
        }
        pages.pages.push_back(plain_page(values, rows.rows));
    }

    // Levels: a list's first ID repeats at level 0, the others at 1; an ID
    // is defined at level 1, an empty list at 0 (one entry, no value).
    ByteSink repetition, definition;
    LevelRuns rep(repetition), def(definition);
    for (std::size_t r = 0; r < rows.rows; ++r) {
        const auto n = static_cast<std::size_t>(rows.id_offsets[r + 1] - rows.id_offsets[r]);
        rep.add(0, 1);
        rep.add(1, n == 0 ? 0 : n - 1);
        def.add(n == 0 ? 0 : 1, n == 0 ? 1 : n);
        pages.levels += n == 0 ? 1 : n;
    }
    rep.flush();
    def.flush();
    const auto count = static_cast<std::size_t>(rows.id_offsets[rows.rows]);
    pages.id_count = count;
    ByteSink values_head;  // what comes before the IDs' bytes in the values section
    std::size_t ids_size = count * sizeof(std::int32_t);
    const int bit_width = columns.bit_width;
    if (bit_width > 0) {
        // One bit-packed run of the hybrid encoding: its bit width, its
        // header (groups of eight, shifted, with the low bit set), the bits.
        ids.room(32);  // the last group, filled up to eight values
        ids_size = bit_pack(reinterpret_cast<std::uint8_t *>(ids.tail() - ids.size()), count, bit_width);
        ids.truncate(0);
        ids.advance(ids_size);
        values_head.put(static_cast<char>(bit_width));
        put_varint(values_head, (count + 7) / 8 << 1 | 1);
    }
    page_header(pages.ids_head, 8 + repetition.size() + definition.size() + values_head.size() + ids_size,
                pages.levels, bit_width > 0 ? ENCODING_RLE_DICTIONARY : ENCODING_PLAIN);
    put_u32(pages.ids_head, repetition.size());
    pages.ids_head.put(repetition.data(), repetition.size());
    put_u32(pages.ids_head, definition.size());
    pages.ids_head.put(definition.data(), definition.size());
    pages.ids_head.put(values_head.data(), values_head.size());
    pages.ids = std::move(ids);
    return pages;
}

FileLayout::FileLayout(const Columns &columns, const Options &options) : columns_(columns), options_(options) {
    columns_.bit_width = options_.id_bit_width(columns_.max_id);
    if (columns_.bit_width > 0) dictionary_ = dictionary_page(columns_.max_id);
}

void FileLayout::add(BlockPages &&pages) {
    if (pages.rows == 0) return;
    pending_ids_ += pages.id_count;
    pending_bytes_ += pages.bytes();
    pending_.push_back(std::move(pages));
}

std::vector<ByteSink> FileLayout::row_group(std::int64_t position) {
    std::vector<ByteSink> runs;
    if (pending_.empty()) return runs;
    RowGroup group;
    const std::size_t plain = columns_.count() - 1;
    for (std::size_t c = 0; c < plain; ++c) {
        Chunk chunk;
        chunk.offset = position;
        for (BlockPages &block : pending_) {
            chunk.size += static_cast<std::int64_t>(block.pages[c].size());
            chunk.values += static_cast<std::int64_t>(block.rows);
            runs.push_back(std::move(block.pages[c]));
        }
        position += chunk.size;
        group.chunks.push_back(chunk);
    }
    Chunk ids;
    ids.offset = position;
    if (dictionary_.size() > 0) {
        ids.dictionary_size = static_cast<std::int64_t>(dictionary_.size());
        ids.size = ids.dictionary_size;
        ByteSink copy;
        copy.put(dictionary_.data(), dictionary_.size());
        runs.push_back(std::move(copy));
    }
    for (BlockPages &block : pending_) {
        ids.size += static_cast<std::int64_t>(block.ids_head.size() + block.ids.size());
        ids.values += static_cast<std::int64_t>(block.levels);
        group.rows += static_cast<std::int64_t>(block.rows);
        runs.push_back(std::move(block.ids_head));
        runs.push_back(std::move(block.ids));
    }
    group.chunks.push_back(ids);
    row_groups_.push_back(std::move(group));
    pending_.clear();
    pending_ids_ = pending_bytes_ = 0;
    return runs;
}

void FileLayout::forget_row_groups_from(std::int64_t position) noexcept {
    while (!row_groups_.empty() && row_groups_.back().chunks.front().offset >= position) row_groups_.pop_back();
}

ByteSink FileLayout::footer() const {
    ByteSink out;
    Compact c(out);
    std::int64_t rows = 0;
    for (const RowGroup &g : row_groups_) rows += g.rows;
    c.i32(1, 1);  // version
    // The schema, depth first; -1: a field left out.
    struct Element {
        const char *name;
        std::int32_t type, repetition, children, converted;
    };
    std::vector<Element> schema = {{"schema", -1, -1, static_cast<std::int32_t>(columns_.count()), -1},
                                   {"name", TYPE_BYTE_ARRAY, REQUIRED, -1, CONVERTED_UTF8}};
    std::vector<std::pair<std::int32_t, std::vector<std::string>>> leaves = {{TYPE_BYTE_ARRAY, {"name"}}};
    if (columns_.starts) {
        schema.push_back({"start", TYPE_INT64, REQUIRED, -1, -1});
        leaves.push_back({TYPE_INT64, {"start"}});
    }
    if (columns_.strands) {
        schema.push_back({"strand", TYPE_BYTE_ARRAY, REQUIRED, -1, CONVERTED_UTF8});
        leaves.push_back({TYPE_BYTE_ARRAY, {"strand"}});
    }
    schema.push_back({"input_ids", -1, REQUIRED, 1, CONVERTED_LIST});
    schema.push_back({"list", -1, REPEATED, 1, -1});
    schema.push_back({"element", TYPE_INT32, REQUIRED, -1, -1});
    leaves.push_back({TYPE_INT32, {"input_ids", "list", "element"}});
    c.begin_list(2, Compact::STRUCT, schema.size());
    for (const Element &e : schema) {
        c.begin_element();
        if (e.type >= 0) c.i32(1, e.type);
        if (e.repetition >= 0) c.i32(3, e.repetition);
        c.binary(4, e.name);
        if (e.children >= 0) c.i32(5, e.children);
        if (e.converted >= 0) c.i32(6, e.converted);
        c.end_element();
    }
    c.i64(3, rows);
    c.begin_list(4, Compact::STRUCT, row_groups_.size());
    for (const RowGroup &g : row_groups_) {
        c.begin_element();
        c.begin_list(1, Compact::STRUCT, g.chunks.size());
        std::int64_t total = 0;
        for (std::size_t i = 0; i < g.chunks.size(); ++i) {
            const Chunk &chunk = g.chunks[i];
            const auto &[type, path] = leaves[i];
            std::vector<std::int32_t> encodings = {ENCODING_PLAIN, ENCODING_RLE};
            if (chunk.dictionary_size > 0) encodings.push_back(ENCODING_RLE_DICTIONARY);
            c.begin_element();
            c.i64(2, chunk.offset);
            c.begin_struct(3);
            c.i32(1, type);
            c.begin_list(2, Compact::I32, encodings.size());
            for (std::int32_t e : encodings) c.element_i32(e);
            c.begin_list(3, Compact::BINARY, path.size());
            for (const std::string &p : path) c.element_binary(p);
            c.i32(4, CODEC_UNCOMPRESSED);
            c.i64(5, chunk.values);
            c.i64(6, chunk.size);
            c.i64(7, chunk.size);
            c.i64(9, chunk.offset + chunk.dictionary_size);
            if (chunk.dictionary_size > 0) c.i64(11, chunk.offset);
            c.end_struct();
            c.end_element();
            total += chunk.size;
        }
        c.i64(2, total);
        c.i64(3, g.rows);
        c.end_element();
    }
    c.binary(6, "tavrin");  // created_by
    c.stop();
    const std::size_t metadata = out.size();
    put_u32(out, metadata);
    out.put(MAGIC, 4);
    return out;
}

}  // namespace tavrin::engine::parquet
