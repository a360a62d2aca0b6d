#include "engine/records.hpp"

#include <utility>

namespace tavrin::engine {

void BlockCutter::append(const std::uint8_t *data, std::size_t size) {
    const std::size_t from = buf_.size();
    buf_.append(reinterpret_cast<const char *>(data), size);
    if (format_ == Format::fasta)
        scan_fasta(from);
    else
        scan_fastq();
}

// A record ends where the next one starts: at a '>' right after a '\n'.  Only
// the new bytes are looked at, so a record many blocks long costs one pass.
void BlockCutter::scan_fasta(std::size_t from) {
    const auto *base = reinterpret_cast<const std::uint8_t *>(buf_.data());
    const std::uint8_t *end = base + buf_.size();
    const std::uint8_t *p = base + (from > 0 ? from : 1);  // the first byte starts the first record
    while (p < end) {
        p = static_cast<const std::uint8_t *>(std::memchr(p, '>', static_cast<std::size_t>(end - p)));
        if (p == nullptr) break;
        if (p[-1] == '\n') cut_ = static_cast<std::size_t>(p - base);
        ++p;
    }
}

// Four lines to a record, counted from the front.  A record that is all blank
// lines may be the blank end of the file, so the cut waits for a record with
// text in it after it: the last block alone decides what blank lines at the
// end of the input are.
void BlockCutter::scan_fastq() {
    const auto *base = reinterpret_cast<const std::uint8_t *>(buf_.data());
    const std::uint8_t *end = base + buf_.size();
    const std::uint8_t *p = base + line_start_;
    while (p < end) {
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) break;
        const std::size_t len = static_cast<std::size_t>(nl - p);
        group_text_ = group_text_ || !(len == 0 || (len == 1 && p[0] == '\r'));
        p = nl + 1;
        if (++lines_ == 4) {
            if (group_text_) cut_ = static_cast<std::size_t>(p - base);
            lines_ = 0;
            group_text_ = false;
        }
    }
    line_start_ = static_cast<std::size_t>(p - base);
}

std::string BlockCutter::take_whole() {
    std::string rest(buf_, cut_);
    std::string block = std::move(buf_);
    block.resize(cut_);
    buf_ = std::move(rest);
    line_start_ -= cut_;
    cut_ = 0;
    return block;
}

std::string BlockCutter::take_all() {
    std::string block = std::move(buf_);
    buf_.clear();
    cut_ = line_start_ = 0;
    lines_ = 0;
    group_text_ = false;
    return block;
}

}  // namespace tavrin::engine
