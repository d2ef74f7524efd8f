// Finding the forms of API keys in a text and putting the mask in their
// place, a kernel: plain bytes in and out, no Python object in it.
#pragma once

#include "api.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vcore::keyscan {

// What stands in a text where a key stood.
inline constexpr std::string_view mask = "<redacted>";

// Every form of every key at once: an Aho-Corasick automaton over the
// reversed forms. One sweep from a text's end gives, at every place, the
// longest form that starts there, in time linear in the text whatever the
// number of forms; building it is linear in their total length.
class VCORE_API Finder {
public:
    Finder() = default;
    explicit Finder(const std::vector<std::string_view> &forms);
    bool empty() const { return best_.size() <= 1; }
    // Whether any form occurs in `t`.
    bool occurs(std::string_view t) const;
    // at[i]: the length of the longest form starting at t[i], or 0.
    void starts(std::string_view t, std::vector<uint32_t> &at) const;

private:
    uint32_t step(uint32_t s, unsigned char c) const;
    uint32_t child(uint32_t s, unsigned char c) const;
    std::span<const std::pair<unsigned char, uint32_t>> edge_span(uint32_t s) const {
        return {edge_.data() + first_[s], first_[s + 1] - first_[s]};
    }
    // Node 0 is the root; a node's edges are edge_[first_[s] .. first_[s + 1]),
    // sorted by byte.
    std::vector<uint32_t> first_;
    std::vector<std::pair<unsigned char, uint32_t>> edge_;
    std::vector<uint32_t> fail_;
    std::vector<uint32_t> best_; // the longest form ending at the node, through its failure links
    std::array<uint32_t, 256> root_{};
};

using Spans = std::vector<std::pair<size_t, size_t>>; // (offset, length) in the text before a pass

// The passes that masked a text, for fields that point into it.
struct Trace {
    std::vector<std::pair<std::string, Spans>> passes; // the text before each pass, and its spans
    bool collapsed = false;                            // the whole text became the mask
};

// Whether `t` shows a form: one that is not the mask as it stands (a key
// that is part of the mask text is not shown by the mask).
VCORE_API bool shows(const Finder &f, std::string_view t);
// `t` with every form replaced by the mask into `out`, or false when it shows
// none. A masked text can show a key again where the key holds the mask
// text, so passes repeat until none replaces anything; after too many the
// whole text becomes the mask.
VCORE_API bool masked_text(const Finder &f, std::string_view t, std::string &out, Trace *trace = nullptr);
// Where position `p` of the text before the passes lies after them: counted
// in characters of the UTF-8 text when `chars`, else in bytes. `end` marks
// an exclusive end, which moves to the end of a mask it falls in; a start
// falling in a key moves to the start of its mask.
VCORE_API long long moved(const Trace &trace, bool chars, long long p, bool end);

} // namespace vcore::keyscan
