// Tokens: vocabularies, the rules that read sequences into IDs (a scheme,
// its k, its vocabulary, or a tokenizer.json's BPE), and the letter tables
// the package reads sequences by.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/base/alphabet.hpp"
#include "engine/binding/held.hpp"
#include "engine/tokens/bpe.hpp"
#include "engine/tokens/token_rules.hpp"
#include "engine/tokens/vocabulary.hpp"

namespace tavrin::engine::binding {
namespace {

// Copies a table into a bytes object of length 256, so Python finds the entry for a byte b as
// table[b] and can pass the whole to bytes.translate.
py::bytes table_bytes(const std::array<std::uint8_t, 256> &table) {
    return py::bytes(reinterpret_cast<const char *>(table.data()), table.size());
}

// Binds the vocabulary with tokens as bytes in both directions, so they are matched byte for byte
// and need not be valid UTF-8. The holder is a shared_ptr because a TokenRule takes a share: a
// vocabulary stays alive while a rule reads it, even after Python drops its own reference.
void bind_vocabulary(py::module_ &m) {
    py::class_<Vocabulary, std::shared_ptr<Vocabulary>>(m, "Vocabulary",
                                                        "Tokens and their IDs, as the engine looks windows up")
        .def(py::init<>())
        .def(
            "add", [](Vocabulary &v, const py::bytes &token, TokenId id) { return v.add(std::string(token), id); },
            py::arg("token"), py::arg("id"), "Add a token; False when it is there already")
        .def("add_kmer_set", &Vocabulary::add_kmer_set, py::arg("k"), py::arg("first"),
             "Add every k-mer over ACGT, IDs first + its rank; False when a token added before is one of them")
        .def_property("unknown", &Vocabulary::unknown, &Vocabulary::set_unknown,
                      "The unknown token's ID, -1 for none; set before the first lookup")
        .def(
            "find",
            [](const Vocabulary &v, const py::bytes &token) {
                // The lookup takes a bare pointer and length, so this copy has to live until
                // `find` returns.
                const std::string t(token);
                return v.find(reinterpret_cast<const std::uint8_t *>(t.data()), t.size());
            },
            py::arg("token"), "The ID of a token, -1 when it has none")
        .def("__len__", &Vocabulary::size)
        .def_property_readonly("max_id", &Vocabulary::max_id)
        .def_property_readonly("kmer_set",
                               [](const Vocabulary &v) -> py::object {
                                   // A k of 0 stands for no k-mer set and becomes None. After
                                   // add_kmer_set(3, 10) the property is (3, 10), which covers the
                                   // 4^3 = 64 IDs from 10 to 73.
                                   if (v.kmer_set_k() == 0) return py::none();
                                   return py::make_tuple(v.kmer_set_k(), v.kmer_set_first());
                               })
        .def(
            "tokens",
            [](const Vocabulary &v) {
                py::dict d;
                // The keys are built as bytes explicitly: pybind11 would turn a std::string into
                // str, which fails on a token that is not UTF-8.
                for (const auto &[token, id] : v.tokens()) d[py::bytes(token)] = id;
                return d;
            },
            "The tokens added one by one, as {bytes: id}");
}

// Binds Bpe with one constructor that takes plain tuples and lists, so Python needs no class for a
// merge, a normalizer or a pre-tokenizer. The lambda puts them together as a BpeParts and hands
// that over whole.
void bind_bpe(py::module_ &m) {
    using Normalizer = BpeParts::Normalizer;
    using PreTokenizer = BpeParts::PreTokenizer;
    py::class_<Bpe, std::shared_ptr<Bpe>> bpe(m, "Bpe", "A tokenizer.json's byte-pair encoding, as the engine applies it");
    bpe.def(py::init([](std::vector<std::pair<std::string, TokenId>> vocab,
                        std::vector<std::tuple<TokenId, TokenId, TokenId>> merges, TokenId unknown, std::string prefix,
                        std::string suffix, bool fuse_unknown, bool byte_fallback, bool ignore_merges,
                        std::vector<std::tuple<std::string, bool, bool, std::string, std::string, std::size_t>>
                            normalizers,
                        std::vector<std::tuple<std::string, std::string, std::string, bool>> pre_tokenizers,
                        std::vector<std::tuple<std::string, TokenId, bool>> added) {
                // The arguments came by value, converted from Python objects, so their strings and
                // vectors can be moved into the parts without a second copy.
                BpeParts parts;
                parts.vocab = std::move(vocab);
                // The position in the list is the rank, so the order must be kept: with (5, 6,
                // 300) first and (300, 7, 301) second, joining 5 and 6 into 300 has rank 0 and
                // comes before joining 300 and 7.
                for (const auto &[left, right, merged] : merges) parts.merges.push_back({left, right, merged});
                parts.unknown = unknown;
                parts.prefix = std::move(prefix);
                parts.suffix = std::move(suffix);
                parts.fuse_unknown = fuse_unknown;
                parts.byte_fallback = byte_fallback;
                parts.ignore_merges = ignore_merges;
                // Steps are appended in the order given, which is the order they apply in. The
                // binding is a non-const reference so that the strings can be moved out of each
                // tuple.
                for (auto &[kind, left, right, pattern, content, min_run] : normalizers)
                    parts.normalizers.push_back({Normalizer::kind_named(kind), left, right, std::move(pattern),
                                                 std::move(content), min_run});
                // Both the kind and the behaviour arrive as names and are looked up here, before
                // the Bpe is built.
                for (auto &[kind, pattern, behavior, invert] : pre_tokenizers)
                    parts.pre_tokenizers.push_back({PreTokenizer::kind_named(kind), std::move(pattern),
                                                    BpeParts::behavior_named(behavior), invert});
                for (auto &[content, id, normalized] : added)
                    parts.added.push_back({std::move(content), id, normalized});
                return std::make_shared<Bpe>(std::move(parts));
            }),
            py::kw_only(), py::arg("vocab"), py::arg("merges"), py::arg("unknown"), py::arg("prefix"),
            py::arg("suffix"), py::arg("fuse_unknown"), py::arg("byte_fallback"), py::arg("ignore_merges"),
            py::arg("normalizers"), py::arg("pre_tokenizers"), py::arg("added"),
            "vocab: (token, id) pairs; merges: (left, right, merged) IDs, by rank; unknown: the unknown token's "
            "ID (-1: none); normalizers: (kind, left, right, pattern, content, min_run), pre_tokenizers: (kind, "
            "pattern, behaviour, invert), in order, each kind and behaviour by its name in a tokenizer.json "
            "(NORMALIZERS, PRE_TOKENIZERS, SPLIT_BEHAVIOURS); added: (content, id, normalized)");
    // The accepted names are set on the class itself, so Python can check a tokenizer.json against
    // the engine's own tables instead of keeping a second list.
    bpe.attr("NORMALIZERS") = names_tuple(Normalizer::KINDS);
    bpe.attr("PRE_TOKENIZERS") = names_tuple(PreTokenizer::KINDS);
    bpe.attr("SPLIT_BEHAVIOURS") = names_tuple(BpeParts::BEHAVIORS);
}

}  // namespace

// Vocabulary and Bpe are registered before TokenRule, whose constructor takes both: pybind11
// writes a signature when the method is defined, and shows raw C++ names for types it does not
// know yet.
void bind_tokens(py::module_ &m) {
    bind_vocabulary(m);
    bind_bpe(m);

    m.attr("PEER_LETTERS") = table_bytes(PEER_LETTERS);
    m.attr("COMPLEMENT") = table_bytes(COMPLEMENT);
    m.attr("SCHEMES") = names_tuple(SCHEMES);
    // The TokenRule constructor calls the same function, so a check made early from Python follows
    // the same rule.
    m.def("check_windows", &check_windows, py::arg("k"), py::arg("stride"),
          "ValueError unless k and stride are ones kmer_ids takes");

    py::class_<TokenRule, std::shared_ptr<TokenRule>>(m, "TokenRule",
                                                      "How a sequence becomes IDs: a scheme, its k, its vocabulary")
        .def(py::init([](const std::string &scheme, int k, std::int64_t stride, bool as_is,
                         std::shared_ptr<Vocabulary> vocabulary, std::vector<TokenId> prefix,
                         std::vector<TokenId> suffix, std::shared_ptr<const Bpe> bpe) {
                 // On a 64-bit platform a stride of -1 would turn into 18446744073709551615 in the
                 // cast below.
                 check_windows(k, stride);  // before the stride is taken as unsigned
                 Rule rule{scheme_named(scheme), k, static_cast<std::size_t>(stride), as_is, std::move(prefix),
                           std::move(suffix), std::move(bpe)};
                 // Python's None arrives as a null pointer. Only the bytes and bpe schemes go
                 // without a vocabulary; for the others the tokenizer would be given a null one.
                 if (vocabulary == nullptr && rule.scheme != Scheme::bytes && rule.scheme != Scheme::bpe)
                     throw std::invalid_argument("the " + scheme + " rule needs a vocabulary");
                 // Built while `rule` and `vocabulary` are still whole, since both are moved from
                 // next. The raw pointer stays valid after the move, because the TokenRule takes
                 // over the share in that same vocabulary.
                 RowTokenizer tokenizer(rule, vocabulary.get());
                 return std::make_shared<TokenRule>(
                     TokenRule{std::move(rule), std::move(vocabulary), std::move(tokenizer)});
             }),
             py::kw_only(), py::arg("scheme"), py::arg("k"), py::arg("stride"), py::arg("as_is"),
             py::arg("vocabulary"), py::arg("prefix"), py::arg("suffix"), py::arg("bpe") = nullptr)
        .def(
            "spans",
            [](const TokenRule &rule, py::handle seq) {
                // Made and destroyed with the lock held, as it sits outside the inner block; in
                // between it keeps the bytes in place for the engine.
                const HeldBytes held(seq, true);
                std::vector<Span> spans;
                {
                    py::gil_scoped_release released;
                    // Other threads may be in this method with the same rule while the lock is
                    // released, so each call works on its own copy and only reads the shared
                    // tokenizer.
                    RowTokenizer tokenizer = rule.tokenizer;
                    tokenizer.spans({held.data(), held.size()}, NO_WINDOW, spans);
                }
                py::list out;
                // Offsets count bytes of the held data: for a str that is its UTF-8 form, where a
                // letter such as é takes two places. A span of 4 to 7 covers bytes 4, 5 and 6.
                for (const Span &s : spans) out.append(py::make_tuple(s.begin, s.end));
                return out;
            },
            py::arg("seq"), "Where each token of seq lies in it, as [begin, end) pairs (no specials)");
}

}  // namespace tavrin::engine::binding
