#include "module/functions.hpp"

#include <string>
#include <type_traits>

#include "kernels/ascii.hpp"
#include "kernels/reduce/reduced_alphabet.hpp"
#include "kernels/tokenize/kmer.hpp"
#include "kernels/translate/translate.hpp"
#include "module/seq_view.hpp"

namespace tavrin {

namespace {

const char *chars(const std::uint8_t *p) { return reinterpret_cast<const char *>(p); }

// The translations only ever write table letters, 'X' and '_': always ASCII.
template <void (*Kernel)(const std::uint8_t *, std::size_t, char *) noexcept>
py::str translated(const py::object &seq) {
    const SeqView view = seq_view_from_object(seq);
    return new_ascii_str(linear_length(view.length()),
                         [&](char *out) { Kernel(view.data, view.length(), out); });
}

// A list item from bytes of an input known or not known to be ASCII.
template <class Item>
py::object make_item(const char *data, std::size_t len, bool ascii) {
    if constexpr (std::is_same_v<Item, py::bytes>) {
        (void)ascii;
        return bytes_item(data, len);
    } else {
        return ascii ? text_from_ascii(data, len) : text_from_bytes(data, len);
    }
}

template <class Item>
py::list windows_as(const py::object &seq, int k) {
    const SeqView view = seq_view_from_object(seq);
    const std::size_t kk = checked_k(k, view.size);
    const std::size_t n = view.length();
    const bool ascii = std::is_same_v<Item, py::str> && is_ascii(view.data, n);
    ListBuilder out(window_count(n, kk));
    for_each_window(view.data, n, kk, [&](std::size_t i, const std::uint8_t *window) {
        out.set(i, make_item<Item>(chars(window), kk, ascii));
    });
    return std::move(out).finish();
}

template <class Item>
py::list gapped_as(const py::object &seq, int k, int mask_byte) {
    const SeqView view = seq_view_from_object(seq);
    const std::size_t kk = checked_k(k, view.size);
    const std::size_t n = view.length();
    std::size_t count = 0;
    if (!gapped_item_count(n, kk, count)) allocation_failed("Could not allocate list object!");
    ListBuilder out(count);
    const char mask = mask_from_int(mask_byte);
    const bool ascii = std::is_same_v<Item, py::str> && static_cast<unsigned char>(mask) < 0x80 &&
                       is_ascii(view.data, n);
    // Items are written straight into their new objects; only text that has to
    // be decoded goes through the scratch buffer first.
    std::string scratch(std::is_same_v<Item, py::str> && !ascii ? kk : 0, '\0');
    for_each_gapped(view.data, n, kk, [&](std::size_t index, const std::uint8_t *window, std::size_t pos) {
        const auto fill = [&](char *dst) { masked_copy(dst, window, kk, pos, mask); };
        if constexpr (std::is_same_v<Item, py::bytes>) {
            out.set(index, new_bytes(kk, fill));
        } else if (ascii) {
            out.set(index, new_ascii_str(kk, fill));
        } else {
            fill(scratch.data());
            out.set(index, text_from_bytes(scratch.data(), kk));
        }
    });
    return std::move(out).finish();
}

}  // namespace

py::str translate_linear(const py::object &seq) { return translated<tavrin::translate_linear>(seq); }
py::str translate_bidi(const py::object &seq) { return translated<tavrin::translate_bidi>(seq); }

py::str aa_to_reduced(const py::object &seq) {
    const SeqView view = seq_view_from_object(seq);
    const std::size_t n = view.length();
    // The reduction is written straight into a new ASCII str, and tells in
    // the same pass whether the input was ASCII; it then is the result.
    // Otherwise the str only served as the byte buffer: it is never handed
    // out, and the result is decoded strictly from its bytes (valid UTF-8
    // exactly when the input was, since only ASCII is ever replaced).
    bool ascii = false;
    py::str reduced = new_ascii_str(n, [&](char *out) { ascii = reduce_residues(view.data, n, out); });
    if (ascii) return reduced;
    return text_from_bytes(new_ascii_chars(reduced.ptr()), n);
}

py::list tokenize_bytes(const py::object &seq, int k) { return windows_as<py::bytes>(seq, k); }
py::list tokenize_str(const py::object &seq, int k) { return windows_as<py::str>(seq, k); }

py::list tokenize_gapped_bytes(const py::object &seq, int k, int mask_byte) {
    return gapped_as<py::bytes>(seq, k, mask_byte);
}
py::list tokenize_gapped_str(const py::object &seq, int k, int mask_byte) {
    return gapped_as<py::str>(seq, k, mask_byte);
}

}  // namespace tavrin
