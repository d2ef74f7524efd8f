// The kernel of the key masker (declared in keyscan.hpp).
#include "keyscan.hpp"

#include <algorithm>
#include <deque>

namespace vcore::keyscan {

Finder::Finder(const std::vector<std::string_view> &forms) {
    // The trie of the reversed forms, with a list of edges per node while it grows.
    std::vector<std::vector<std::pair<unsigned char, uint32_t>>> kids(1);
    std::vector<uint32_t> ends(1, 0); // the length of the form ending at the node, or 0
    for (std::string_view f : forms) {
        if (f.empty()) continue;
        uint32_t s = 0;
        for (size_t k = f.size(); k-- > 0;) {
            unsigned char c = (unsigned char) f[k];
            uint32_t next = 0;
            for (auto [b, to] : kids[s])
                if (b == c) next = to;
            if (!next) {
                next = (uint32_t) kids.size();
                kids[s].emplace_back(c, next); // before the list grows: kids[s] may move
                kids.emplace_back();
                ends.push_back(0);
            }
            s = next;
        }
        ends[s] = (uint32_t) f.size();
    }
    size_t n = kids.size();
    first_.assign(n + 1, 0);
    for (size_t s = 0; s < n; ++s) {
        std::sort(kids[s].begin(), kids[s].end());
        first_[s + 1] = first_[s] + (uint32_t) kids[s].size();
    }
    edge_.reserve(first_[n]);
    for (auto &k : kids) {
        edge_.insert(edge_.end(), k.begin(), k.end());
        std::vector<std::pair<unsigned char, uint32_t>>().swap(k);
    }
    for (auto [b, to] : edge_span(0)) root_[b] = to;
    // Failure links breadth first: a node's link is shallower, so its best is known.
    fail_.assign(n, 0);
    best_.assign(n, 0);
    std::deque<uint32_t> todo;
    for (auto [b, to] : edge_span(0)) todo.push_back(to);
    while (!todo.empty()) {
        uint32_t s = todo.front();
        todo.pop_front();
        best_[s] = std::max(ends[s], best_[fail_[s]]);
        for (auto [b, to] : edge_span(s)) {
            fail_[to] = step(fail_[s], b);
            todo.push_back(to);
        }
    }
}

uint32_t Finder::child(uint32_t s, unsigned char c) const {
    auto b = edge_.begin() + first_[s], e = edge_.begin() + first_[s + 1];
    auto it = std::lower_bound(b, e, c, [](const std::pair<unsigned char, uint32_t> &x, unsigned char y) {
        return x.first < y;
    });
    return it != e && it->first == c ? it->second : 0;
}

uint32_t Finder::step(uint32_t s, unsigned char c) const {
    for (; s != 0; s = fail_[s])
        if (uint32_t to = child(s, c)) return to;
    return root_[c];
}

bool Finder::occurs(std::string_view t) const {
    if (empty()) return false;
    uint32_t s = 0;
    for (size_t i = t.size(); i-- > 0;) {
        s = step(s, (unsigned char) t[i]);
        if (best_[s]) return true;
    }
    return false;
}

void Finder::starts(std::string_view t, std::vector<uint32_t> &at) const {
    at.assign(t.size(), 0);
    if (empty()) return;
    uint32_t s = 0;
    for (size_t i = t.size(); i-- > 0;) {
        s = step(s, (unsigned char) t[i]);
        at[i] = best_[s];
    }
}

namespace {

// Whether a form begins inside the mask at `i` and reaches past its end:
// then the mask there is not one that a pass put in.
bool reaches_past(const std::vector<uint32_t> &at, size_t i) {
    size_t end = i + mask.size();
    for (size_t j = i + 1; j < end; ++j)
        if (at[j] && j + at[j] > end) return true;
    return false;
}

// One pass from the left. At each place the longest form found is replaced
// by the mask; a mask met as it stands is passed over whole, unless a
// longer form starts there or one reaches out of it. Without `out`, only
// whether anything would be replaced. `spans` receives the places.
bool pass(const Finder &f, std::string_view t, std::string *out, Spans *spans) {
    if (!f.occurs(t)) return false;
    std::vector<uint32_t> at;
    f.starts(t, at);
    bool found = false;
    size_t copied = 0;
    for (size_t i = 0; i < t.size();) {
        size_t hit = at[i];
        if (hit <= mask.size() && t.substr(i, mask.size()) == mask && !reaches_past(at, i)) {
            i += mask.size();
            continue;
        }
        if (!hit) {
            ++i;
            continue;
        }
        if (!out) return true;
        found = true;
        out->append(t.substr(copied, i - copied));
        out->append(mask);
        if (spans) spans->emplace_back(i, hit);
        i += hit;
        copied = i;
    }
    if (found) out->append(t.substr(copied));
    return found;
}

// Beyond this many passes, nothing of the text is kept.
constexpr int kMaxPasses = 8;

} // namespace

bool shows(const Finder &f, std::string_view t) { return pass(f, t, nullptr, nullptr); }

bool masked_text(const Finder &f, std::string_view t, std::string &out, Trace *trace) {
    std::string cur;      // the text after the passes so far
    std::string_view at = t; // the text the next pass reads: `t` itself first, no copy
    for (int k = 0; k < kMaxPasses; ++k) {
        std::string next;
        Spans spans;
        if (!pass(f, at, &next, trace ? &spans : nullptr)) {
            if (k == 0) return false;
            out = std::move(cur);
            return true;
        }
        if (trace) trace->passes.emplace_back(std::string(at), std::move(spans));
        cur = std::move(next);
        at = cur;
    }
    if (!shows(f, cur)) {
        out = std::move(cur);
        return true;
    }
    out = std::string(mask);
    if (trace) trace->collapsed = true;
    return true;
}

long long moved(const Trace &trace, bool chars, long long p, bool end) {
    const long long mask_len = (long long) mask.size(); // ASCII: as long in characters as in bytes
    if (trace.collapsed) return end ? mask_len : 0;
    for (const auto &[before, spans] : trace.passes) {
        // The spans' bounds as positions: characters counted in one sweep
        // (UTF-8 lead bytes; lone surrogates travel as surrogatepass bytes,
        // one lead byte each).
        std::vector<std::pair<long long, long long>> at;
        at.reserve(spans.size());
        size_t i = 0;
        long long count = 0;
        auto advance = [&](size_t to) {
            if (!chars) return (long long) to;
            for (; i < to; ++i) count += ((unsigned char) before[i] & 0xC0) != 0x80;
            return count;
        };
        for (auto [off, len] : spans) {
            long long b = advance(off);
            at.emplace_back(b, advance(off + len));
        }
        long long shift = 0, to = -1;
        for (auto [b, e] : at) {
            if (end ? p <= b : p < b) break;
            if (end ? p <= e : p < e) {
                to = b + shift + (end ? mask_len : 0);
                break;
            }
            shift += mask_len - (e - b);
        }
        p = to >= 0 ? to : p + shift;
    }
    return p;
}

} // namespace vcore::keyscan
