"""Shapememo's bound and template hits against a plain-Python cache doing the same work.

The peer is the same two-level cache written in plain Python: OrderedDicts for
both levels, the parameter digest through numpy and hashlib (MD5 of the values
rounded to six decimals), the same argument checks, counters, clock readings
and debug-level test. Both answer `get_or_build` for a circuit already in the
bound cache, so every call is a digest, a lookup and a refresh; then, with a
bound cache of one entry and two parameter vectors in turn, for a known
structure with new parameters, so every call is a digest, a bound miss, a
template hit, the binding and an insertion that evicts the other vector.

Prints per-hit times and "shapememo_vs_plain_python_hit: <ratio>" and
"shapememo_vs_plain_python_template_hit: <ratio>" (median and minimum over
alternating rounds; above 1 means Shapememo is faster). The hit times of
functools.lru_cache and cachetools.LRUCache on the finished key are printed
for scale: they compute no digest.
"""
import argparse
import functools
import hashlib
import logging
import statistics
import time
from collections import OrderedDict

import numpy as np

from vantor.ml.shapememo import CircuitTemplate, Shapememo, example_circuit_builder

KEY = "layer_0_depth_2"
logger = logging.getLogger("bench.plain_shapememo")
DEBUG = logging.DEBUG


class PlainShapememo:
    """The cache in plain Python, tuned: locals bound once, no f-string
    unless the debug line is logged, the digest in four numpy calls."""

    def __init__(self, max_templates=100, max_bound_circuits=1000, enable_statistics=True):
        self.max_templates = int(max_templates)
        self.max_bound_circuits = int(max_bound_circuits)
        self.enable_statistics = bool(enable_statistics)
        self.template_cache = OrderedDict()
        self.bound_cache = OrderedDict()
        self.template_hits = 0
        self.template_misses = 0
        self.bound_hits = 0
        self.bound_misses = 0
        self.total_time_saved_ms = 0.0

    @staticmethod
    def _hash_parameters(parameters, input_data, _cat=np.concatenate, _rint=np.rint, _f64=np.float64,
                         _md5=hashlib.md5):
        x = _cat((parameters, input_data), axis=None, dtype=_f64)
        x *= 1e6
        _rint(x, out=x)
        x /= 1e6
        return _md5(x.tobytes()).hexdigest()[:16]

    def get_or_build(self, structure_key, parameters, input_data, builder_func, n_qubits, metadata=None):
        if type(n_qubits) is not int:
            n_qubits = int(n_qubits)
        if type(structure_key) is not str:
            raise TypeError("structure_key")
        if metadata is not None and type(metadata) is not dict:
            raise TypeError("metadata")
        start = time.time()
        full_key = f"{structure_key}_{self._hash_parameters(parameters, input_data)}"
        bound = self.bound_cache
        if full_key in bound:
            self.bound_hits += 1
            circuit = bound[full_key]
            bound.move_to_end(full_key)
            elapsed = (time.time() - start) * 1000
            if logger.isEnabledFor(DEBUG):
                logger.debug(f"Cache HIT (bound): {full_key[:16]}... ({elapsed:.2f}ms)")
            return circuit
        self.bound_misses += 1
        templates = self.template_cache
        if structure_key in templates:
            self.template_hits += 1
            template = templates[structure_key]
            templates.move_to_end(structure_key)
            circuit = self._bind_parameters(template, parameters, input_data)
            if len(bound) >= self.max_bound_circuits:
                bound.popitem(last=False)
            bound[full_key] = circuit
            elapsed = (time.time() - start) * 1000
            self.total_time_saved_ms += 25.0 - elapsed
            if logger.isEnabledFor(DEBUG):
                logger.debug(f"Cache HIT (template): {structure_key[:16]}... ({elapsed:.2f}ms)")
            return circuit
        self.template_misses += 1
        circuit = builder_func(parameters, input_data)
        if len(templates) >= self.max_templates:
            templates.popitem(last=False)
        templates[structure_key] = self._extract_template(circuit, structure_key, n_qubits, parameters, metadata)
        if len(bound) >= self.max_bound_circuits:
            bound.popitem(last=False)
        bound[full_key] = circuit
        return circuit

    @staticmethod
    def _extract_template(circuit, structure_key, n_qubits, parameters, metadata):
        sequence = []
        slot = 0
        for gate in circuit.get("circuit", []):
            t = {"gate": gate.get("gate"), "target": gate.get("target")}
            if "rotation" in gate:
                t["rotation_param_idx"] = slot
                slot += 1
            if "phase" in gate:
                t["phase_param_idx"] = slot
                slot += 1
            if "control" in gate:
                t["control"] = gate["control"]
            if "targets" in gate:
                t["targets"] = gate["targets"]
            sequence.append(t)
        return CircuitTemplate(structure_hash=structure_key, gate_sequence=sequence, n_qubits=n_qubits,
                               n_parameters=slot, metadata=metadata if metadata else {})

    @staticmethod
    def _bind_parameters(template, parameters, input_data, _float=float, _len=len):
        gates = []
        append = gates.append
        for tg in template.gate_sequence:
            gate = {"gate": tg["gate"], "target": tg["target"]}
            if "rotation_param_idx" in tg:
                k = tg["rotation_param_idx"]
                gate["rotation"] = _float(parameters[k]) if k < _len(parameters) else 0.0
            if "phase_param_idx" in tg:
                k = tg["phase_param_idx"]
                gate["phase"] = _float(parameters[k]) if k < _len(parameters) else 0.0
            if "control" in tg:
                gate["control"] = tg["control"]
            if "targets" in tg:
                gate["targets"] = tg["targets"]
            append(gate)
        return {"qubits": template.n_qubits, "circuit": gates}


def per_hit(cache, p, d, calls):
    get = cache.get_or_build
    builder = example_circuit_builder
    t0 = time.perf_counter()
    for _ in range(calls):
        get(KEY, p, d, builder, 4)
    return (time.perf_counter() - t0) / calls


def per_template_hit(cache, p, q, d, calls):
    get = cache.get_or_build
    builder = example_circuit_builder
    t0 = time.perf_counter()
    for _ in range(calls // 2):
        get(KEY, p, d, builder, 4)
        get(KEY, q, d, builder, 4)
    return (time.perf_counter() - t0) / (calls // 2 * 2)


def per_call(fn, arg, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        fn(arg)
    return (time.perf_counter() - t0) / calls


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=100_000, help="hits per round")
    ap.add_argument("--rounds", type=int, default=9, help="alternating rounds")
    ap.add_argument("--params", type=int, default=4, help="parameter (and input) values per request")
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    p = rng.standard_normal(max(args.params, 4))
    d = rng.standard_normal(max(args.params, 4))
    ours, plain = Shapememo(), PlainShapememo()
    a = ours.get_or_build(KEY, p, d, example_circuit_builder, 4)
    b = plain.get_or_build(KEY, p, d, example_circuit_builder, 4)
    assert a == b and list(ours.bound_cache) == list(plain.bound_cache), "the two caches disagree"
    full_key = next(iter(ours.bound_cache))

    @functools.lru_cache(maxsize=1000)
    def lru_built(key):
        return a

    try:
        import cachetools
    except ImportError:
        cachetools = None
    lru_built(full_key)
    ct = None
    if cachetools is not None:
        ct = cachetools.LRUCache(maxsize=1000)
        ct[full_key] = a

    warm = max(args.calls // 10, 1)
    per_hit(ours, p, d, warm)
    per_hit(plain, p, d, warm)
    t_ours, t_plain, t_lru, t_ct = [], [], [], []
    for _ in range(args.rounds):
        t_ours.append(per_hit(ours, p, d, args.calls))
        t_plain.append(per_hit(plain, p, d, args.calls))
        t_lru.append(per_call(lru_built, full_key, args.calls))
        if ct is not None:
            t_ct.append(per_call(ct.__getitem__, full_key, args.calls))
    assert ours.bound_hits == plain.bound_hits

    # Template hits: one bound entry, two parameter vectors in turn.
    q = p + 1.0
    ours_t, plain_t = Shapememo(max_bound_circuits=1), PlainShapememo(max_bound_circuits=1)
    for cache in (ours_t, plain_t):
        cache.get_or_build(KEY, p, d, example_circuit_builder, 4)
    a = ours_t.get_or_build(KEY, q, d, example_circuit_builder, 4)
    b = plain_t.get_or_build(KEY, q, d, example_circuit_builder, 4)
    assert a == b and list(ours_t.bound_cache) == list(plain_t.bound_cache), "the two caches bind differently"
    assert ours_t.template_cache[KEY] == plain_t.template_cache[KEY], "the two caches extract differently"
    per_template_hit(ours_t, p, q, d, warm)
    per_template_hit(plain_t, p, q, d, warm)
    t_ours_t, t_plain_t = [], []
    for _ in range(args.rounds):
        t_ours_t.append(per_template_hit(ours_t, p, q, d, args.calls))
        t_plain_t.append(per_template_hit(plain_t, p, q, d, args.calls))
    assert ours_t.template_hits == plain_t.template_hits and ours_t.bound_hits == plain_t.bound_hits == 0

    us = 1e6
    print(f"{args.calls} bound hits per round, {args.rounds} rounds, {len(p)}+{len(d)} values per request")
    print(f"shapememo hit: median {statistics.median(t_ours) * us:.3f} us, min {min(t_ours) * us:.3f} us")
    print(f"plain python hit: median {statistics.median(t_plain) * us:.3f} us, min {min(t_plain) * us:.3f} us")
    print(f"functools.lru_cache hit (no digest, for scale): min {min(t_lru) * us:.3f} us")
    if t_ct:
        print(f"cachetools.LRUCache hit (no digest, for scale): min {min(t_ct) * us:.3f} us")
    else:
        print("cachetools.LRUCache hit: not installed (pip install '.[bench]')")
    print(f"shapememo template hit: median {statistics.median(t_ours_t) * us:.3f} us, "
          f"min {min(t_ours_t) * us:.3f} us")
    print(f"plain python template hit: median {statistics.median(t_plain_t) * us:.3f} us, "
          f"min {min(t_plain_t) * us:.3f} us")
    print(f"shapememo_vs_plain_python_hit (median): {statistics.median(t_plain) / statistics.median(t_ours):.2f}")
    print(f"shapememo_vs_plain_python_hit (min): {min(t_plain) / min(t_ours):.2f}")
    print("shapememo_vs_plain_python_template_hit (median): "
          f"{statistics.median(t_plain_t) / statistics.median(t_ours_t):.2f}")
    print(f"shapememo_vs_plain_python_template_hit (min): {min(t_plain_t) / min(t_ours_t):.2f}")


if __name__ == "__main__":
    main()
