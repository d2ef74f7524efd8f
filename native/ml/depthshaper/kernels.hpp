// The passes of depthshaper as kernels on plain gate records: no Python
// object in here, so no callback can run in the middle of a pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace depthshaper::kern {

// Twice the double nearest π.
constexpr double TWO_PI = 2.0 * 3.141592653589793;

enum class Kind : uint8_t { Other, RX, RY, RZ, P, Entangling };

inline bool is_rotation(Kind k) { return k == Kind::RX || k == Kind::RY || k == Kind::RZ; }
inline bool is_identity_candidate(Kind k) { return is_rotation(k) || k == Kind::P; }

// A gate name, given by its characters (exact, case-sensitive).
inline Kind kind_of(const char *s, size_t n) {
    switch (n) {
        case 1: return s[0] == 'p' ? Kind::P : Kind::Other;
        case 2:
            if (s[0] == 'r') return s[1] == 'x' ? Kind::RX : s[1] == 'y' ? Kind::RY : s[1] == 'z' ? Kind::RZ : Kind::Other;
            if ((s[0] == 'c' && s[1] == 'z') || (s[0] == 'm' && s[1] == 's')) return Kind::Entangling;
            return Kind::Other;
        case 4:
            return (std::memcmp(s, "cnot", 4) == 0 || std::memcmp(s, "swap", 4) == 0) ? Kind::Entangling : Kind::Other;
        default: return Kind::Other;
    }
}

// The keys of a gate map that the passes read, given by their characters.
enum class Field : uint8_t { Other, Gate, Target, Targets, Rotation, Control };
inline Field field_of(const char *s, size_t n) {
    switch (n) {
        case 4: return std::memcmp(s, "gate", 4) == 0 ? Field::Gate : Field::Other;
        case 6: return std::memcmp(s, "target", 6) == 0 ? Field::Target : Field::Other;
        case 7:
            if (std::memcmp(s, "targets", 7) == 0) return Field::Targets;
            return std::memcmp(s, "control", 7) == 0 ? Field::Control : Field::Other;
        case 8:
            if (std::memcmp(s, "rotation", 8) == 0) return Field::Rotation;
            return std::memcmp(s, "controls", 8) == 0 ? Field::Control : Field::Other;
        default: return Field::Other;
    }
}

// A gate's qubit list, compared by value: none, one integer qubit (a list of
// one integer is that qubit), or an id the glue gave anything else.
enum class QTag : uint8_t { None, Int, Other, List };
struct QKey {
    QTag tag = QTag::None;
    int64_t v = 0;
    bool operator==(const QKey &o) const { return tag == o.tag && v == o.v; }
    bool operator<(const QKey &o) const { return tag != o.tag ? tag < o.tag : v < o.v; }
};

// Fields read so far from the gate map.
enum : uint8_t { K_NAME = 1, K_CONTROL = 2, K_QUBIT = 4, K_ANGLE = 8 };

struct Gate {
    double angle;     // "rotation"
    int64_t qubit;    // with qtag: the qubit list
    uint32_t src;     // position of its map among the pass's source maps
    Kind kind;
    QTag qtag;
    uint8_t known;
    bool controlled : 1; // carries "control" or "controls"
    bool copy : 1;       // comes out as a copy of its map with `angle`
};
static_assert(sizeof(Gate) == 24);

inline bool mergeable(const Gate &g) { return is_rotation(g.kind) && !g.controlled; }
inline bool same_qubits(const Gate &a, const Gate &b) { return a.qtag == b.qtag && a.qubit == b.qubit; }
// Whether `h` extends the run that `first` begins.
inline bool continues(const Gate &first, const Gate &h) {
    return mergeable(h) && h.kind == first.kind && same_qubits(h, first);
}

// Adjacent rotations about one axis on one qubit list become one rotation
// (the first record, marked as a copy) whose angle is their sum in
// [0, 2π); every other rotation of the list is normalised the same way.
// In place; `n` is at least two. Returns the new count.
size_t merge_rotations(Gate *g, size_t n);

// Drops the rotations whose angle lies within `threshold` of a whole turn.
// In place; returns the new count.
size_t remove_identities(Gate *g, size_t n, double threshold);

// Drops up to `excess` entangling gates, spread evenly over those between
// the first and the last entangling gate (which always stay). In place,
// updating n; false, with nothing touched, when there are at most two.
bool prune_entangling(Gate *g, size_t &n, long long excess);

// The schedules' depths at a progress, as real numbers.
inline double linear_depth(double initial, double span, double progress) { return initial - span * progress; }
double exponential_depth(double min, double span, double progress);
// The step schedule's band: 0 initial, 1 the middle value, 2 the minimum.
inline int step_band(double progress) { return progress < 0.3 ? 0 : progress < 0.7 ? 1 : 2; }

} // namespace depthshaper::kern
