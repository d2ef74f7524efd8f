// Two-level cache of circuit maps: one template per circuit structure, and
// finished circuit maps under the structure key and a digest of the
// parameters and input data.
//
// Both caches are OrderedDicts in the instance dict (`template_cache`,
// `bound_cache`), least recently used first, so callers see and may replace
// the very maps the methods work on; every method looks them up per call.
// A repeated request is answered from the bound cache: the digest of the
// parameters and input data (a kernel over the arrays' memory, kernels.cpp,
// unless `_hash_parameters` is overridden), the structure key joined to it,
// `key in bound_cache` and `bound_cache[key]`, then the hit counter and
// `_move_to_end` through the row.
#include "common/classdef.hpp"
#include "kernels.hpp"

#include <cstring>
#include <string>

namespace {

using vcore::check;
using vcore::getattr;
using vcore::own;
using vcore::pyint;
using vcore::setattr;
using shapememo::kern::ParamDigest;

// Module state, kept for the process.
struct State {
    // The module's own dict. global() reads it on every call, so np, OrderedDict, CircuitTemplate,
    // Shapememo and example_circuit_builder are found when they are used.
    PyObject *dict;
    vcore::Logger log;
    // Keyword-name tuples are built once at module load. At each call site they pair with
    // positional values in the same order; for example, kw_template's five names match the five
    // values passed to CircuitTemplate.
    PyObject *kw_dtype;    // ("dtype",)
    PyObject *kw_last;     // ("last",)
    PyObject *kw_template; // CircuitTemplate's fields
    PyObject *kw_request;  // get_or_build's parameters, for the demonstration
    PyObject *kw_capacity; // ("max_templates", "max_bound_circuits")
};
// There is one State for the process, and module init fills it before any method can run.
State S;

// Looks `name` up in the module dict at call time, so replacing a module global changes what later
// calls use.
nb::object global(PyObject *name) { return vcore::global(S.dict, name); }

// ------------------------------------------------------------------ digest glue

// numpy's float64 conversion of `o`: np.asarray, or for `copy` np.array, a
// new array that no other code can reach.
nb::object as_f64(nb::handle o, bool copy) {
    nb::object np = global(VANTOR_ID(np));
    nb::object f64 = nb::getattr(np, "float64");
    nb::object fn = nb::getattr(np, copy ? "array" : "asarray");
    // Calls fn(o, dtype=np.float64). With copy, np.array gives a fresh array even when `o` is
    // already float64.
    nb::object a = vcore::call_kw(fn, {o}, {f64}, S.kw_dtype);
    vcore::ArrayView v;
    // The view only checks that the result is a numeric array. It closes when this function
    // returns, so the caller must open its own.
    if (!v.open_numeric(a)) vcore::raise(PyExc_TypeError, "parameters must convert to float64 arrays");
    return a;
}

// The 16 digest characters for `parameters` then `input_data`. Whatever is
// not a numpy array of plain numbers is converted first, both arguments
// before either is read, so the values read are those after every
// conversion (one may run code that changes the other array); no view is
// open while a conversion runs. Should a conversion have left an array that
// no longer holds plain numbers, both are read from copies of their own.
void digest_of(nb::handle parameters, nb::handle input_data, char out[16]) {
    // The first pass converts, with np.asarray, only what is not already a plain numeric array.
    // The copy pass converts both arguments with np.array and is reached only when reopening after
    // a conversion fails.
    for (bool copy : {false, true}) {
        // Each pass takes fresh references, so the copy pass starts from the caller's objects, not
        // from the first pass's conversions.
        nb::object src[2] = {nb::borrow(parameters), nb::borrow(input_data)};
        vcore::ArrayView v[2];
        bool converted = false;
        for (int i = 0; i < 2; ++i) {
            // An array that is already numeric keeps its view open and is read in place.
            if (!copy && v[i].open_numeric(src[i])) continue;
            // The first view is closed before any conversion, so no view stays open while numpy
            // code runs. It is reopened below.
            v[0].release();
            src[i] = as_f64(src[i], copy);
            converted = true;
        }
        // After any conversion, both views are opened over the final objects, and a failure sends
        // control to the copy pass. Without a conversion, both views are still open from the loop.
        if (converted && !(v[0].open_numeric(src[0]) && v[1].open_numeric(src[1]))) continue;
        // Parameters go in first, then input_data, as one stream. Swapping the two arguments gives
        // a different digest.
        ParamDigest h;
        h.add(v[0].nums());
        h.add(v[1].nums());
        h.hex16(out);
        return;
    }
    // Reached only when the copy pass also fails to open both arrays.
    vcore::raise(PyExc_SystemError, "parameter arrays changed while being read");
}

// ------------------------------------------------------------------ small helpers

// `key` + "_" + `digest`.
nb::object full_key_of(nb::handle key, const char digest[16]) {
    // The tail is 17 characters: '_' and then 16 hex digits. No terminator is needed because the
    // length is passed. Key "layer_0_depth_2" becomes "layer_0_depth_2_" followed by the digits.
    char tail[17];
    tail[0] = '_';
    std::memcpy(tail + 1, digest, 16);
    nb::object t = own(PyUnicode_FromStringAndSize(tail, 17));
    return own(PyUnicode_Concat(key.ptr(), t.ptr()));
}

// f"{key}_{digest}" for a digest that an override returned.
nb::object full_key_of(nb::handle key, nb::handle digest) {
    // Computes format(digest, ""), as an f-string renders it, so a non-str digest such as an int
    // becomes its text.
    nb::object d = own(PyObject_Format(digest.ptr(), nullptr));
    nb::object sep = own(PyUnicode_Concat(key.ptr(), VANTOR_ID(_)));
    return own(PyUnicode_Concat(sep.ptr(), d.ptr()));
}

// The first 16 characters of a key, then "...".
std::string head16(nb::handle key) {
    // Keys shorter than 16 characters are kept whole: "layer_0_depth_2" (15 characters) logs as
    // "layer_0_depth_2...".
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    nb::object h = own(PyUnicode_Substring(key.ptr(), 0, n < 16 ? n : 16));
    return vcore::text_of(h) + "...";
}

// cache[key] when `key in cache`, else no object.
nb::object lookup(PyObject *cache, PyObject *key) {
    // Membership and item access are two separate calls. A stored value of None still comes back
    // as a valid object, so it counts as a hit.
    if (!check(PySequence_Contains(cache, key))) return nb::object();
    return own(PyObject_GetItem(cache, key));
}

// Elapsed wall-clock milliseconds since `start`, from the same clock: a start of 100.0 and a
// current time of 100.0004 give 0.4.
double elapsed_ms(double start) { return (vcore::time_time() - start) * 1000.0; }

// The methods that bodies call on self (rows below).
extern vcore::Method m_hash_parameters, m_extract_template, m_bind_parameters, m_add_to_template_cache,
    m_add_to_bound_cache, m_move_to_end, m_get_stats, m_log_stats;

// ------------------------------------------------------------------ Shapememo

nb::object init(nb::handle self, nb::handle max_templates, nb::handle max_bound, nb::handle enable_statistics) {
    // Both capacities are validated as integers before any attribute is set, so a bad argument
    // leaves the instance untouched.
    nb::object templates = vcore::arg_int(max_templates, "max_templates");
    nb::object bound = vcore::arg_int(max_bound, "max_bound_circuits");
    bool stats = vcore::truthy(enable_statistics);
    nb::object odict = global(VANTOR_ID(OrderedDict));
    // Creates two separate OrderedDicts, one per cache, through the module's OrderedDict global.
    nb::object template_cache = own(PyObject_CallNoArgs(odict.ptr()));
    nb::object bound_cache = own(PyObject_CallNoArgs(odict.ptr()));
    nb::object zero = pyint(0);
    setattr(self, VANTOR_ID(max_templates), templates);
    setattr(self, VANTOR_ID(max_bound_circuits), bound);
    setattr(self, VANTOR_ID(enable_statistics), nb::bool_(stats));
    setattr(self, VANTOR_ID(template_cache), template_cache);
    setattr(self, VANTOR_ID(bound_cache), bound_cache);
    // The four counters start at integer 0 and grow through add_to. The time total starts at 0.0.
    setattr(self, VANTOR_ID(template_hits), zero);
    setattr(self, VANTOR_ID(template_misses), zero);
    setattr(self, VANTOR_ID(bound_hits), zero);
    setattr(self, VANTOR_ID(bound_misses), zero);
    setattr(self, VANTOR_ID(total_time_saved_ms), vcore::pyfloat(0.0));
    return nb::none();
}

// Ignores self and runs the kernel digest. get_or_build calls this only when no override replaces
// it.
nb::object hash_parameters(nb::handle, nb::handle parameters, nb::handle input_data) {
    char hex[16];
    digest_of(parameters, input_data, hex);
    return own(PyUnicode_FromStringAndSize(hex, 16));
}

nb::object get_or_build(nb::handle self, nb::handle key_arg, nb::handle parameters, nb::handle input_data,
                        nb::handle builder, nb::handle n_qubits_arg, nb::handle metadata_arg) {
    // Arguments are validated before the clock starts, so validation time is left out of the
    // logged times.
    nb::object n_qubits = vcore::arg_int(n_qubits_arg, "n_qubits");
    nb::str key = vcore::arg_str(key_arg, "structure_key");
    nb::object metadata = vcore::arg_opt_dict(metadata_arg, "metadata");
    double start = vcore::time_time();

    nb::object full_key;
    // If a subclass defines _hash_parameters, it gets the same two arguments and its result is
    // formatted into the key. Otherwise the kernel runs directly, with no Python call.
    if (nb::object over = vcore::override_of(m_hash_parameters, self); over.is_valid()) {
        full_key = full_key_of(key, over(parameters, input_data));
    } else {
        char hex[16];
        digest_of(parameters, input_data, hex);
        full_key = full_key_of(key, hex);
    }

    // Bound lookup.
    nb::object bound = getattr(self, VANTOR_ID(bound_cache));
    // A hit returns the stored map itself, so a caller that mutates it changes the cached entry.
    // The time total is left unchanged.
    if (nb::object circuit = lookup(bound.ptr(), full_key.ptr()); circuit.is_valid()) {
        vcore::add_to(self, VANTOR_ID(bound_hits));
        // Refreshes recency through the _move_to_end row, on the cache object just searched.
        vcore::call(m_move_to_end, self, bound, full_key);
        double ms = elapsed_ms(start);
        // The message is built only when DEBUG is on, because head16 and the formatting make
        // Python calls.
        if (S.log.enabled(vcore::DEBUG))
            S.log.debug("Cache HIT (bound): " + head16(full_key) + " (" + vcore::fixed(ms, 2) + "ms)");
        return circuit;
    }
    // Drops this call's reference to the bound cache. _add_to_bound_cache fetches the bound cache
    // again from the instance.
    bound = nb::object();
    // Every request that reaches this point is a bound miss, full misses included. A first request
    // counts one bound miss and one template miss.
    vcore::add_to(self, VANTOR_ID(bound_misses));

    // Template lookup.
    nb::object templates = getattr(self, VANTOR_ID(template_cache));
    // Templates are keyed by the structure key alone, so any parameter vector for a known
    // structure hits here.
    if (nb::object tmpl = lookup(templates.ptr(), key.ptr()); tmpl.is_valid()) {
        vcore::add_to(self, VANTOR_ID(template_hits));
        vcore::call(m_move_to_end, self, templates, key);
        // The bound map is stored under the full key, so a later request with the same values hits
        // the bound cache.
        nb::object circuit = vcore::call(m_bind_parameters, self, tmpl, parameters, input_data);
        vcore::call(m_add_to_bound_cache, self, full_key, circuit);
        double ms = elapsed_ms(start);
        // Adds a fixed 25 ms estimate minus the measured time. A bind taking 0.4 ms adds 24.6, and
        // one taking 30 ms adds -5.
        vcore::add_to(self, VANTOR_ID(total_time_saved_ms), vcore::pyfloat(25.0 - ms));
        if (S.log.enabled(vcore::DEBUG))
            S.log.debug("Cache HIT (template): " + head16(key) + " (" + vcore::fixed(ms, 2) + "ms)");
        return circuit;
    }
    // Releases the template cache reference before the builder, which may run any Python code.
    templates = nb::object();

    // Miss: the builder's map seeds both caches.
    vcore::add_to(self, VANTOR_ID(template_misses));
    if (S.log.enabled(vcore::DEBUG)) S.log.debug("Cache MISS: Building circuit for " + head16(key));
    PyObject *args[] = {parameters.ptr(), input_data.ptr()};
    // The builder is called positionally with (parameters, input_data). If it raises, neither
    // cache has been touched.
    nb::object circuit = own(PyObject_Vectorcall(builder.ptr(), args, 2, nullptr));
    // _extract_template checks that the builder's result is a dict. The template is stored first,
    // then the builder's own map under the full key, and that same map is returned.
    nb::object tmpl = vcore::call(m_extract_template, self, circuit, key, n_qubits, parameters, metadata);
    vcore::call(m_add_to_template_cache, self, key, tmpl);
    vcore::call(m_add_to_bound_cache, self, full_key, circuit);
    // A build credits no time saved.
    double ms = elapsed_ms(start);
    if (S.log.enabled(vcore::DEBUG)) S.log.debug("Circuit built and cached in " + vcore::fixed(ms, 2) + "ms");
    return circuit;
}

// gate.get(name).
nb::object gate_get(nb::handle gate, PyObject *name) { return vcore::call_method(gate, VANTOR_ID(get), {name}); }

// `gate[name]` when `name in gate`, else no object.
nb::object gate_find(nb::handle gate, PyObject *name) {
    if (!check(PySequence_Contains(gate.ptr(), name))) return nb::object();
    return own(PyObject_GetItem(gate.ptr(), name));
}

// PyDict_SetItem on a dict that this file creates.
void put(nb::handle map, PyObject *key, nb::handle value) { check(PyDict_SetItem(map.ptr(), key, value.ptr())); }

nb::object extract_template(nb::handle, nb::handle circuit_arg, nb::handle key_arg, nb::handle n_qubits_arg,
                            nb::handle, nb::handle metadata_arg) {
    nb::object n_qubits = vcore::arg_int(n_qubits_arg, "n_qubits");
    nb::dict circuit = vcore::arg_dict(circuit_arg, "circuit");
    nb::str key = vcore::arg_str(key_arg, "structure_key");
    nb::object metadata = vcore::arg_opt_dict(metadata_arg, "metadata");

    nb::list sequence;
    // The next free parameter slot. Each gate with a rotation or phase key takes one, rotation
    // before phase.
    long long slot = 0;
    PyObject *src = nullptr;
    // Reads circuit["circuit"] as a new reference. If the key is missing, the template has no
    // gates and zero parameters.
    check(PyDict_GetItemRef(circuit.ptr(), VANTOR_ID(circuit), &src));
    nb::object gates = src ? nb::steal(src) : nb::object(nb::list());
    nb::object it = own(PyObject_GetIter(gates.ptr()));
    // PyIter_Next returns null both at the end and on error; the check after the loop tells these
    // apart.
    while (PyObject *g = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(g);
        nb::dict t;
        // "gate" and "target" are always present in a template entry, as None when the gate lacks
        // them.
        put(t, VANTOR_ID(gate), gate_get(gate, VANTOR_ID(gate)));
        put(t, VANTOR_ID(target), gate_get(gate, VANTOR_ID(target)));
        // Only the presence of rotation or phase matters, and their values are dropped. In the
        // demonstration circuit, the four ry gates take slots 0-3 and the cnots none, so
        // n_parameters is 4. A gate with both keys takes k and k+1.
        if (gate_find(gate, VANTOR_ID(rotation)).is_valid()) put(t, VANTOR_ID(rotation_param_idx), pyint(slot++));
        if (gate_find(gate, VANTOR_ID(phase)).is_valid()) put(t, VANTOR_ID(phase_param_idx), pyint(slot++));
        // control and targets are stored as the same objects the gate holds.
        if (nb::object c = gate_find(gate, VANTOR_ID(control)); c.is_valid()) put(t, VANTOR_ID(control), c);
        if (nb::object ts = gate_find(gate, VANTOR_ID(targets)); ts.is_valid()) put(t, VANTOR_ID(targets), ts);
        check(PyList_Append(sequence.ptr(), t.ptr()));
    }
    if (PyErr_Occurred()) vcore::raise_current();

    // None or an empty dict becomes a fresh empty dict. A non-empty metadata dict is stored as the
    // caller's own object.
    nb::object meta = !metadata.is_none() && PyDict_GET_SIZE(metadata.ptr()) > 0 ? metadata : nb::object(nb::dict());
    nb::object n_params = pyint(slot);
    nb::object record = global(VANTOR_ID(CircuitTemplate));
    // Builds CircuitTemplate(structure_hash=key, gate_sequence, n_qubits, n_parameters=slot count,
    // metadata), with the record looked up at call time.
    return vcore::call_kw(record, {key, sequence, n_qubits, n_params, meta}, S.kw_template);
}

// `float(parameters[k])` when k < len(parameters), else 0.0.
nb::object slot_value(nb::handle parameters, nb::handle k) {
    nb::object len = pyint(check(PyObject_Size(parameters.ptr())));
    // A slot past the end defaults to 0.0: with three parameters, k = 3 gives 0.0. A negative k is
    // less than the length, so it is read using the object's own indexing.
    if (!check(PyObject_RichCompareBool(k.ptr(), len.ptr(), Py_LT))) return vcore::pyfloat(0.0);
    nb::object item = own(PyObject_GetItem(parameters.ptr(), k.ptr()));
    return own(PyNumber_Float(item.ptr()));
}

nb::object bind_parameters(nb::handle, nb::handle tmpl, nb::handle parameters, nb::handle) {
    // Any object with gate_sequence and n_qubits attributes is accepted.
    nb::object gates = getattr(tmpl, VANTOR_ID(gate_sequence));
    nb::object n_qubits = getattr(tmpl, VANTOR_ID(n_qubits));
    nb::list out;
    nb::object it = own(PyObject_GetIter(gates.ptr()));
    while (PyObject *g = PyIter_Next(it.ptr())) {
        nb::object tg = nb::steal(g);
        nb::dict gate;
        // Unlike extraction, these keys are required: an entry without "gate" or "target" raises
        // during item access.
        put(gate, VANTOR_ID(gate), own(PyObject_GetItem(tg.ptr(), VANTOR_ID(gate))));
        put(gate, VANTOR_ID(target), own(PyObject_GetItem(tg.ptr(), VANTOR_ID(target))));
        // Slot k takes float(parameters[k]). input_data is part of the cache key but not of the
        // bound values.
        if (nb::object k = gate_find(tg, VANTOR_ID(rotation_param_idx)); k.is_valid())
            put(gate, VANTOR_ID(rotation), slot_value(parameters, k));
        if (nb::object k = gate_find(tg, VANTOR_ID(phase_param_idx)); k.is_valid())
            put(gate, VANTOR_ID(phase), slot_value(parameters, k));
        if (nb::object c = gate_find(tg, VANTOR_ID(control)); c.is_valid()) put(gate, VANTOR_ID(control), c);
        if (nb::object ts = gate_find(tg, VANTOR_ID(targets)); ts.is_valid()) put(gate, VANTOR_ID(targets), ts);
        check(PyList_Append(out.ptr(), gate.ptr()));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    // The bound map holds only "qubits" and "circuit". Other keys of the builder's map are not
    // carried into maps bound from a template.
    nb::dict circuit;
    put(circuit, VANTOR_ID(qubits), n_qubits);
    put(circuit, VANTOR_ID(circuit), out);
    return circuit;
}

// Least-recently-used insertion. A key already present is only refreshed.
// A full cache gives up its least recently used entry first; a capacity of
// 0 or less stores nothing (there is no entry to give up for it).
void insert(nb::handle self, PyObject *cache_name, PyObject *capacity_name, nb::handle key, nb::handle value) {
    nb::object cache = getattr(self, cache_name);
    // An existing key is only moved to the end, and its stored value is kept.
    if (check(PySequence_Contains(cache.ptr(), key.ptr()))) {
        vcore::call(m_move_to_end, self, cache, key);
        return;
    }
    nb::object capacity = getattr(self, capacity_name);
    nb::object size = pyint(check(PyObject_Size(cache.ptr())));
    // With capacity 2 and two entries, the oldest entry is popped before the new one goes in, so
    // the size stays 2.
    if (check(PyObject_RichCompareBool(size.ptr(), capacity.ptr(), Py_GE))) {
        static PyObject *const zero = vcore::keep(pyint(0));
        // With a capacity of 0 or less, size >= capacity holds even for an empty cache, but
        // nothing is stored or evicted.
        if (check(PyObject_RichCompareBool(capacity.ptr(), zero, Py_LE))) return;
        // popitem(last=False) removes the first entry, which is the least recently used.
        vcore::call_method_kw(cache, VANTOR_ID(popitem), {Py_False}, S.kw_last);
    }
    check(PyObject_SetItem(cache.ptr(), key.ptr(), value.ptr()));
}

nb::object add_to_template_cache(nb::handle self, nb::handle key, nb::handle tmpl) {
    nb::str k = vcore::arg_str(key, "key");
    insert(self, VANTOR_ID(template_cache), VANTOR_ID(max_templates), k, tmpl);
    return nb::none();
}

nb::object add_to_bound_cache(nb::handle self, nb::handle key, nb::handle circuit) {
    nb::str k = vcore::arg_str(key, "key");
    // Bound entries must be dicts; templates may be any object.
    nb::dict c = vcore::arg_dict(circuit, "circuit");
    insert(self, VANTOR_ID(bound_cache), VANTOR_ID(max_bound_circuits), k, c);
    return nb::none();
}

nb::object move_to_end(nb::handle, nb::handle cache, nb::handle key) {
    nb::str k = vcore::arg_str(key, "key");
    // OrderedDict.move_to_end raises KeyError for an absent key. The callers here pass only keys
    // they have just found.
    vcore::call_method(cache, VANTOR_ID(move_to_end), {k});
    return nb::none();
}

nb::object clear(nb::handle self) {
    // Counters and the time total are kept; only the entries go.
    vcore::call_method(getattr(self, VANTOR_ID(template_cache)), VANTOR_ID(clear));
    vcore::call_method(getattr(self, VANTOR_ID(bound_cache)), VANTOR_ID(clear));
    S.log.info("Circuit cache cleared");
    return nb::none();
}

nb::object clear_bound_cache(nb::handle self) {
    // Templates survive, so the next request for a known structure is bound instead of built.
    vcore::call_method(getattr(self, VANTOR_ID(bound_cache)), VANTOR_ID(clear));
    S.log.info("Bound circuit cache cleared");
    return nb::none();
}

// hits / (hits + misses) when that sum is above 0, else the integer 0.
nb::object rate(nb::handle hits, nb::handle misses) {
    nb::object total = own(PyNumber_Add(hits.ptr(), misses.ptr()));
    // 19 hits and 1 miss give 0.95. With no requests, the result is the integer 0, not 0.0.
    if (!check(PyObject_RichCompareBool(total.ptr(), pyint(0).ptr(), Py_GT))) return pyint(0);
    return own(PyNumber_TrueDivide(hits.ptr(), total.ptr()));
}

nb::object get_stats(nb::handle self) {
    Py_ssize_t n_templates = check(PyObject_Size(getattr(self, VANTOR_ID(template_cache)).ptr()));
    Py_ssize_t n_bound = check(PyObject_Size(getattr(self, VANTOR_ID(bound_cache)).ptr()));
    // Each counter is read once and used for both its own field and its rate, so the two agree.
    nb::object th = getattr(self, VANTOR_ID(template_hits)), tm = getattr(self, VANTOR_ID(template_misses));
    nb::object bh = getattr(self, VANTOR_ID(bound_hits)), bm = getattr(self, VANTOR_ID(bound_misses));
    nb::dict d;
    d["template_cache_size"] = pyint(n_templates);
    d["bound_cache_size"] = pyint(n_bound);
    d["template_hits"] = th;
    d["template_misses"] = tm;
    d["template_hit_rate"] = rate(th, tm);
    d["bound_hits"] = bh;
    d["bound_misses"] = bm;
    d["bound_hit_rate"] = rate(bh, bm);
    d["total_time_saved_ms"] = getattr(self, VANTOR_ID(total_time_saved_ms));
    // A fixed estimate of 0.1 KB per template and 0.05 KB per bound map: 1 template and 20 maps
    // give 1.1.
    d["estimated_memory_kb"] = vcore::pyfloat((double) n_templates * 0.1 + (double) n_bound * 0.05);
    return d;
}

nb::object log_stats(nb::handle self) {
    // Reads fixed keys from the result of the get_stats row, so any replacement get_stats must
    // return all of them.
    nb::object stats = vcore::call(m_get_stats, self);
    auto at = [&](const char *k) { return own(PyObject_GetItem(stats.ptr(), nb::str(k).ptr())); };
    auto line = [&](const std::string &s) { S.log.info(s); };
    const std::string rule(60, '=');
    line(rule);
    line("SHAPEMEMO STATISTICS");
    line(rule);
    line("Template Cache:");
    // Size comes from the stats; capacity comes from the instance attribute.
    line("  Size: " + vcore::str_of(at("template_cache_size")) + "/" +
         vcore::str_of(getattr(self, VANTOR_ID(max_templates))));
    line("  Hits: " + vcore::str_of(at("template_hits")));
    line("  Misses: " + vcore::str_of(at("template_misses")));
    // ".1%" scales by 100, so 0.95 prints as "95.0%" and the integer 0 as "0.0%".
    line("  Hit Rate: " + vcore::format_obj(at("template_hit_rate"), ".1%"));
    line("Bound Circuit Cache:");
    line("  Size: " + vcore::str_of(at("bound_cache_size")) + "/" +
         vcore::str_of(getattr(self, VANTOR_ID(max_bound_circuits))));
    line("  Hits: " + vcore::str_of(at("bound_hits")));
    line("  Misses: " + vcore::str_of(at("bound_misses")));
    line("  Hit Rate: " + vcore::format_obj(at("bound_hit_rate"), ".1%"));
    line("Performance:");
    line("  Time Saved: " + vcore::format_obj(at("total_time_saved_ms"), ".0f") + "ms");
    line("  Memory Usage: " + vcore::format_obj(at("estimated_memory_kb"), ".1f") + "KB");
    line(rule);
    return nb::none();
}

nb::object print_stats(nb::handle self) {
    // Logs the warning at warning level on every call.
    S.log.warning("print_stats() is deprecated, use log_stats() instead");
    vcore::call(m_log_stats, self);
    return nb::none();
}

// ------------------------------------------------------------------ demonstration

nb::object example_circuit_builder(nb::handle parameters, nb::handle) {
    nb::list gates;
    for (int i = 0; i < 4; ++i) {
        // Reads parameters[0] to parameters[3], so fewer than four values raise.
        nb::object angle = own(PyObject_GetItem(parameters.ptr(), pyint(i).ptr()));
        nb::dict g;
        put(g, VANTOR_ID(gate), VANTOR_ID(ry));
        put(g, VANTOR_ID(target), pyint(i));
        put(g, VANTOR_ID(rotation), angle);
        gates.append(g);
    }
    // A CNOT chain 0→1, 1→2, 2→3. These gates carry no rotation, so they take no template slot.
    for (int i = 0; i < 3; ++i) {
        nb::dict g;
        put(g, VANTOR_ID(gate), VANTOR_ID(cnot));
        put(g, VANTOR_ID(control), pyint(i));
        put(g, VANTOR_ID(target), pyint(i + 1));
        gates.append(g);
    }
    nb::dict c;
    put(c, VANTOR_ID(qubits), pyint(4));
    put(c, VANTOR_ID(circuit), gates);
    return c;
}

// The run the module makes as a program, its lines under "__main__".
void main() {
    // While this scope lives, the run's log lines go under the "__main__" logger name.
    vcore::Logger::Scope as_program(S.log, "__main__");
    // Creates Shapememo(max_templates=10, max_bound_circuits=100).
    nb::object cache = vcore::call_kw(global(VANTOR_ID(Shapememo)), {pyint(10), pyint(100)}, S.kw_capacity);
    S.log.info("Simulating 20 circuits with same structure...");
    nb::object key = vcore::pystr("layer_0_depth_2");
    nb::object n_qubits = pyint(4);
    // Each request draws fresh random values, so no full key repeats. The first request builds and
    // the other 19 bind: template hits 19, misses 1, bound hits 0, misses 20, 20 bound maps.
    for (int i = 0; i < 20; ++i) {
        nb::object randn = global(VANTOR_ID(np)).attr("random").attr("randn");
        nb::object parameters = randn(4);
        nb::object input_data = randn(4);
        nb::object builder = global(VANTOR_ID(example_circuit_builder));
        // metadata is left out, so it is None by default.
        vcore::call_method_kw(cache, VANTOR_ID(get_or_build), {key, parameters, input_data, builder, n_qubits},
                              S.kw_request);
    }
    vcore::call_method(cache, VANTOR_ID(log_stats));
    // These are fixed lines, not derived from the run's statistics.
    S.log.info("Expected behavior:");
    S.log.info("- First circuit: Template MISS + Bound MISS (build from scratch)");
    S.log.info("- Remaining 19: Template HIT + Bound MISS (bind parameters)");
    S.log.info("- 19x faster than rebuilding (0.05ms vs 25ms per circuit)");
}

// ------------------------------------------------------------------ rows

constinit vcore::Method m_init = vcore::method<init>(
    "__init__", "(self, max_templates: int = 100, max_bound_circuits: int = 1000, enable_statistics: bool = True) -> None",
    "An empty cache of at most `max_templates` templates and `max_bound_circuits` bound circuits.");
constinit vcore::Method m_get_or_build = vcore::method<get_or_build>(
    "get_or_build",
    "(self, structure_key: str, parameters: np.ndarray, input_data: np.ndarray, "
    "builder_func: Callable[[np.ndarray, np.ndarray], Dict[str, Any]], n_qubits: int, "
    "metadata: Optional[Dict[str, Any]] = None) -> Dict[str, Any]",
    "The circuit for the structure and parameters: cached, bound from a template, or built.");
// get_or_build checks this row with override_of, so a subclass's _hash_parameters replaces the
// kernel digest there.
constinit vcore::Method m_hash_parameters = vcore::method<hash_parameters>(
    "_hash_parameters", "(self, parameters: np.ndarray, input_data: np.ndarray) -> str",
    "16 hexadecimal characters of MD5 over the values rounded to six decimals.");
constinit vcore::Method m_extract_template = vcore::method<extract_template>(
    "_extract_template",
    "(self, circuit: Dict[str, Any], structure_key: str, n_qubits: int, parameters: np.ndarray, "
    "metadata: Optional[Dict[str, Any]]) -> CircuitTemplate",
    "The circuit's structure with every angle replaced by a parameter slot.");
constinit vcore::Method m_bind_parameters = vcore::method<bind_parameters>(
    "_bind_parameters",
    "(self, template: CircuitTemplate, parameters: np.ndarray, input_data: np.ndarray) -> Dict[str, Any]",
    "A new circuit map from the template with parameter k in slot k.");
constinit vcore::Method m_add_to_template_cache = vcore::method<add_to_template_cache>(
    "_add_to_template_cache", "(self, key: str, template: CircuitTemplate) -> None",
    "Stores a template, evicting the least recently used one when full.");
constinit vcore::Method m_add_to_bound_cache = vcore::method<add_to_bound_cache>(
    "_add_to_bound_cache", "(self, key: str, circuit: Dict[str, Any]) -> None",
    "Stores a bound circuit, evicting the least recently used one when full.");
constinit vcore::Method m_move_to_end = vcore::method<move_to_end>(
    "_move_to_end", "(self, cache: OrderedDict, key: str) -> None", "Marks the key most recently used.");
constinit vcore::Method m_clear = vcore::method<clear>("clear", "(self) -> None", "Empties both caches.");
constinit vcore::Method m_clear_bound_cache = vcore::method<clear_bound_cache>(
    "clear_bound_cache", "(self) -> None", "Empties the bound cache, keeping the templates.");
constinit vcore::Method m_get_stats = vcore::method<get_stats>(
    "get_stats", "(self) -> Dict[str, Any]", "Sizes, hit counters and rates, time saved and a memory estimate.");
constinit vcore::Method m_print_stats = vcore::method<print_stats>(
    "print_stats", "(self) -> None", "Deprecated: logs a warning, then the report.");
constinit vcore::Method m_log_stats = vcore::method<log_stats>(
    "log_stats", "(self) -> None", "Logs the statistics report line by line.");

// The class as Python sees it, with its methods in this order.
vcore::ClassDef Shapememo{"Shapememo",
                          "Two-level least-recently-used cache of circuit templates and bound circuit maps.\n\n"
                          "A repeated request is answered from the bound cache; a new parameter vector for a\n"
                          "known structure is bound into its template; only a new structure calls the builder.",
                          {&m_init, &m_get_or_build, &m_hash_parameters, &m_extract_template, &m_bind_parameters,
                           &m_add_to_template_cache, &m_add_to_bound_cache, &m_move_to_end, &m_clear,
                           &m_clear_bound_cache, &m_get_stats, &m_print_stats, &m_log_stats}};

// Module-level functions rather than methods.
constinit vcore::Method f_example_circuit_builder = vcore::function<example_circuit_builder>(
    "example_circuit_builder", "(parameters: np.ndarray, input_data: np.ndarray) -> Dict[str, Any]",
    "Four RY rotations from the first four parameters, then a CNOT chain on four qubits.");
constinit vcore::Method f_main = vcore::function<main>(
    "_main", "() -> None", "Runs the demonstration as the module run as a program would.");

} // namespace

VANTOR_MODULE(shapememo, m) {
    vcore::Module mod(m, "vantor.ml.shapememo",
                      "Circuit template and binding cache: circuits of one structure are built once, then bound.");
    // Set first, because global() reads it.
    S.dict = mod.dict();
    nb::object odict = vcore::import_name("collections", "OrderedDict");
    nb::object np = nb::module_::import_("numpy");
    vcore::import_numpy();
    S.kw_dtype = vcore::kw_names({"dtype"});
    S.kw_last = vcore::kw_names({"last"});
    S.kw_template = vcore::kw_names({"structure_hash", "gate_sequence", "n_qubits", "n_parameters", "metadata"});
    S.kw_request = vcore::kw_names({"structure_key", "parameters", "input_data", "builder_func", "n_qubits"});
    S.kw_capacity = vcore::kw_names({"max_templates", "max_bound_circuits"});
    // These module globals are what global() finds for np and OrderedDict.
    mod.add("np", np);
    mod.add("OrderedDict", odict);
    S.log = mod.add_logger();
    // Field order matches kw_template, which _extract_template pairs with its positional values.
    mod.add_record("CircuitTemplate", {{"structure_hash", "str"},
                                       {"gate_sequence", "List[Dict[str, Any]]"},
                                       {"n_qubits", "int"},
                                       {"n_parameters", "int"},
                                       {"metadata", "Dict[str, Any]"}});
    mod.add_class(Shapememo);
    mod.add_functions({&f_example_circuit_builder, &f_main});
}
