"""Every public class and method as a Python function of the same signature
would be: the parameters `inspect.signature` shows, and the TypeError text of
each wrong call (missing, surplus, unexpected and repeated arguments)."""
import importlib
import inspect

import pytest

from support.interp import function

# The parameters of each class (its constructor's, without self) and method,
# as the module's documentation gives them: names, order, kinds, defaults.
SIGNATURES = {
    "vantor.ml.statledger": {
        "Statledger": "(log_dir=None, save_interval=10)",
        "Statledger.log_batch": "(self, batch_idx, epoch, loss, gradient_norm, n_circuits, time_ms, learning_rate, "
                                "cache_stats=None, method_used=None)",
        "Statledger.log_epoch": "(self, epoch)",
        "Statledger._save_metrics": "(self)",
        "Statledger.get_statistics": "(self)",
        "Statledger.reset": "(self)",
        "Statledger.get_convergence_data": "(self)",
        "Statledger.identify_bottlenecks": "(self)",
        "Statledger.estimate_speedup": "(self, baseline_circuits_per_batch=96)",
    },
    "vantor.ml.fitloop": {
        "TrainingConfig.__post_init__": "(self)",
        "QuantumModel": "(input_dim, n_qubits, output_dim, backend, depth=4, hardware_efficient=False)",
        "QuantumModel.forward": "(self, x, shots=1000)",
        "QuantumModel.save_state": "(self)",
        "QuantumModel.load_state": "(self, state)",
        "Fitloop": "(config, backend_manager)",
        "Fitloop._initialize_optimizer": "(self)",
        "Fitloop._default_loss_function": "(self, predictions, targets)",
        "Fitloop.set_loss_function": "(self, loss_fn)",
        "Fitloop.get_pinecone_stats": "(self)",
        "Fitloop._optimizer_step": "(self, parameters, gradients)",
        "Fitloop._adam_step": "(self, parameters, gradients)",
        "Fitloop._sgd_step": "(self, parameters, gradients)",
        "Fitloop.train": "(self, model, train_loader, val_loader=None, epochs=None)",
        "Fitloop.train_epoch": "(self, model, data_loader, epoch)",
        "Fitloop.train_batch": "(self, model, batch_x, batch_y)",
        "Fitloop.validate": "(self, model, val_loader)",
        "Fitloop.save_checkpoint": "(self, model, epoch, metrics)",
        "Fitloop.load_checkpoint": "(self, checkpoint_path, model)",
        "Fitloop._init_pinecone": "(self)",
        "Fitloop._store_training_batch_to_pinecone": "(self, batch_x, batch_y, epoch, batch_num)",
        "Fitloop.get_training_history": "(self)",
    },
    "vantor.ml.jobfan": {
        "Jobfan": "(api_key, max_connections=5, timeout=120.0, retry_attempts=3, "
                  "base_url='https://api.ionq.co/v0.4')",
        "Jobfan._ensure_session": "(self)",
        "Jobfan.close": "(self)",
        "Jobfan.__aenter__": "(self)",
        "Jobfan.__aexit__": "(self, exc_type, exc_val, exc_tb)",
        "Jobfan.submit_batch": "(self, circuits, target='simulator', shots=1000, name_prefix='batch')",
        "Jobfan._submit_concurrent": "(self, circuits, target, shots, name_prefix)",
        "Jobfan._submit_single_with_retry": "(self, circuit, target, shots, name)",
        "Jobfan._submit_single": "(self, circuit, target, shots, name)",
        "Jobfan.get_results_parallel": "(self, job_ids, polling_interval=0.2, timeout=120.0)",
        "Jobfan._poll_single_job": "(self, job_id, polling_interval, timeout)",
        "Jobfan._get_job_status": "(self, job_id)",
        "Jobfan._get_job_result": "(self, job_id, status)",
        "Jobfan.cancel_jobs": "(self, job_ids)",
        "Jobfan._cancel_single_job": "(self, job_id)",
        "Jobfan.get_stats": "(self)",
        "example_batch_submission": "()",
    },
    "vantor.ml.curvestep": {
        "Curvestep": "(backend, regularization=0.01, cache_size=100, parameter_shift_delta=1.5707963267948966, "
                     "use_qfim_cache=True)",
        "Curvestep.estimate_natural_gradient": "(self, circuit_fn, parameters, loss_fn, shots=1000, batch_x=None, "
                                               "batch_y=None)",
        "Curvestep._parameter_shift_gradient": "(self, circuit_fn, parameters, loss_fn, shots)",
        "Curvestep._evaluate_loss": "(self, circuit_fn, parameters, loss_fn, shots)",
        "Curvestep._compute_qfim": "(self, circuit_fn, parameters, shots)",
        "Curvestep._invert_qfim": "(self, qfim)",
        "Curvestep._get_cache_key": "(self, circuit_fn, parameters)",
        "Curvestep.get_statistics": "(self)",
        "Curvestep.clear_cache": "(self)",
    },
    "vantor.ml.spreadrun": {
        "Spreadrun": "(backends)",
        "Spreadrun.get_statistics": "(self)",
        "Spreadrun.reset_statistics": "(self)",
        "Spreadrun._get_enabled_backends": "(self)",
        "Spreadrun._partition_circuits": "(self, circuits, backends)",
        "Spreadrun.execute_distributed": "(self, circuits, shots=1000, preserve_order=True)",
        "Spreadrun._execute_on_backend": "(self, backend, circuits, shots, backend_name, partition_idx)",
        "Spreadrun._backend_execute_batch": "(self, backend, circuits, shots)",
        "Spreadrun._execute_with_fallback": "(self, circuits, shots, failed_backend)",
        "BackendStats.update": "(self, execution_time_ms, success=True)",
    },
    "vantor.ml.shapememo": {
        "Shapememo": "(max_templates=100, max_bound_circuits=1000, enable_statistics=True)",
        "Shapememo.get_or_build": "(self, structure_key, parameters, input_data, builder_func, n_qubits, "
                                  "metadata=None)",
        "Shapememo._hash_parameters": "(self, parameters, input_data)",
        "Shapememo._extract_template": "(self, circuit, structure_key, n_qubits, parameters, metadata)",
        "Shapememo._bind_parameters": "(self, template, parameters, input_data)",
        "Shapememo._add_to_template_cache": "(self, key, template)",
        "Shapememo._add_to_bound_cache": "(self, key, circuit)",
        "Shapememo._move_to_end": "(self, cache, key)",
        "Shapememo.clear": "(self)",
        "Shapememo.clear_bound_cache": "(self)",
        "Shapememo.get_stats": "(self)",
        "Shapememo.print_stats": "(self)",
        "Shapememo.log_stats": "(self)",
        "example_circuit_builder": "(parameters, input_data)",
    },
    "vantor.ml.lotrunner": {
        "PerformanceMetrics.get_throughput": "(self)",
        "PerformanceMetrics.get_avg_batch_time_ms": "(self)",
        "Lotrunner": "(api_key, use_batch_api=True, use_native_gates=True, use_smart_caching=True, "
                     "adaptive_batch_sizing=False, connection_pool_size=5, max_batch_size=50, target='simulator')",
        "Lotrunner.__aenter__": "(self)",
        "Lotrunner.__aexit__": "(self, exc_type, exc_val, exc_tb)",
        "Lotrunner.execute_batch": "(self, circuits, shots=1000, compile_to_native=None, name_prefix='batch')",
        "Lotrunner._compile_circuits_to_native": "(self, circuits)",
        "Lotrunner._submit_sequential": "(self, circuits, shots, name_prefix)",
        "Lotrunner._poll_sequential": "(self, job_ids)",
        "Lotrunner._convert_batch_results": "(self, batch_results)",
        "Lotrunner._update_metrics": "(self, n_circuits, prep_time, submit_time, poll_time, total_time)",
        "Lotrunner._adjust_batch_size": "(self, batch_time_ms, n_circuits)",
        "Lotrunner.get_recommended_batch_size": "(self)",
        "Lotrunner.get_performance_stats": "(self)",
        "Lotrunner.print_performance_report": "(self)",
        "Lotrunner.log_performance_report": "(self)",
        "example_v3_4_execution": "()",
    },
    "vantor.backends.gatebridge": {
        "CirqIonQBackend": "(api_key, target='simulator', noise_model=None)",
        "CirqIonQBackend.initialize": "(self)",
        "CirqIonQBackend._convert_to_cirq": "(self, circuit)",
        "CirqIonQBackend._gate_to_cirq": "(self, gate, qubits)",
        "CirqIonQBackend.execute_circuit": "(self, circuit, shots=1000, **options)",
        "CirqIonQBackend._convert_result": "(self, cirq_result, total_shots, original_circuit)",
        "CirqIonQBackend.get_capabilities": "(self)",
        "CirqIonQBackend.get_backend_info": "(self)",
        "CirqIonQBackend._get_backend_type": "(self)",
        "CirqIonQBackend._get_version": "(self)",
        "CirqIonQBackend.close": "(self)",
        "CirqIonQBackend.is_available": "(self)",
        "CirqIonQBackend.estimate_cost": "(self, circuit, shots)",
        "CirqIonQBackend.submit_job_async": "(self, circuit, shots=1000, **options)",
        "CirqIonQBackend.check_job_status": "(self, job_id)",
        "CirqIonQBackend.get_job_result": "(self, job_id, original_circuit=None)",
        "CirqIonQBackend.execute_circuit_sync": "(self, circuit, shots=1000)",
    },
    "vantor.ml.depthshaper": {
        "Depthshaper": "(initial_depth=4, min_depth=2, adaptation_schedule='linear', enable_gate_merging=True, "
                       "enable_identity_removal=True, enable_entanglement_pruning=True, identity_threshold=1e-06)",
        "Depthshaper.get_depth_for_epoch": "(self, epoch, total_epochs)",
        "Depthshaper.optimize_circuit": "(self, circuit, target_depth=None, epoch=None, total_epochs=None)",
        "Depthshaper._merge_rotations": "(self, gates)",
        "Depthshaper._remove_identity_gates": "(self, gates, threshold)",
        "Depthshaper._prune_entanglement": "(self, gates, target_depth)",
        "Depthshaper._compute_depth": "(self, gates)",
        "Depthshaper.get_statistics": "(self)",
    },
    "vantor.core.pairbook": {
        "Pairbook": "()",
        "Pairbook.create_entangled_group": "(self, group_id, entity_ids, correlation_strength=0.85)",
        "Pairbook.add_entity_to_group": "(self, group_id, entity_id)",
        "Pairbook.remove_entity_from_group": "(self, group_id, entity_id)",
        "Pairbook.update_entity": "(self, entity_id, new_data)",
        "Pairbook.get_entangled_partners": "(self, entity_id)",
        "Pairbook.measure_correlation": "(self, entity_a, entity_b)",
        "Pairbook.get_group": "(self, group_id)",
        "Pairbook.get_groups_for_entity": "(self, entity_id)",
    },
}

CASES = [(module, name, text) for module, table in SIGNATURES.items() for name, text in table.items()]


def lookup(module, name):
    obj = importlib.import_module(module)
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def bare(sig):
    """The signature without annotations: what the table states."""
    params = [p.replace(annotation=inspect.Parameter.empty) for p in sig.parameters.values()]
    return sig.replace(parameters=params, return_annotation=inspect.Signature.empty)


def reference(module, name, text):
    """A Python function of the table's signature, named as the module's is;
    for a class, its constructor bound to an instance, as a call of the class
    runs it."""
    import types
    is_class = isinstance(lookup(module, name), type)
    params = "(self" + (", " + text[1:] if text != "()" else ")") if is_class else text
    ns = {}
    exec(f"def f{params}: pass", ns)
    fn = ns["f"]
    fn.__qualname__ = f"{name}.__init__" if is_class else name
    return types.MethodType(fn, object()) if is_class else fn


def wrong_calls(fn):
    """(args, kwargs) of calls a function of this signature refuses."""
    params = list(inspect.signature(fn).parameters.values())
    required = [p for p in params if p.default is inspect.Parameter.empty]
    takes_keywords = any(p.kind is p.VAR_KEYWORD for p in params)
    params = [p for p in params if p.kind is not p.VAR_KEYWORD]
    required = [p for p in params if p.default is inspect.Parameter.empty]
    calls = [((None,) * (len(params) + 1), {})]                      # one positional too many
    if not takes_keywords:
        calls.append(((None,) * len(required), {"no_such_argument": 1}))  # an unexpected keyword
    if required:
        calls.append(((), {}))                                       # every required one missing
        calls.append(((None,) * (len(required) - 1), {}))            # the last one missing
    if params:
        calls.append(((None,) * max(len(required), 1), {params[0].name: None}))  # the first given twice
    return calls


@pytest.mark.parametrize("module, name, text", CASES, ids=[f"{m}:{n}" for m, n, _ in CASES])
def test_signature_is_the_documented_one(module, name, text):
    assert str(bare(inspect.signature(lookup(module, name)))) == text


@pytest.mark.parametrize("module, name, text", CASES, ids=[f"{m}:{n}" for m, n, _ in CASES])
def test_wrong_calls_raise_the_interpreters_texts(module, name, text):
    ours = lookup(module, name)
    ref = reference(module, name, text)
    for args, kwargs in wrong_calls(ref):
        with pytest.raises(TypeError) as theirs:
            ref(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            ours(*args, **kwargs)
        assert str(got.value) == str(theirs.value), (args, kwargs)


def test_every_public_name_is_in_the_table():
    missing = []
    for module, table in SIGNATURES.items():
        m = importlib.import_module(module)
        for name, obj in vars(m).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module:
                continue
            if isinstance(obj, type):
                if issubclass(obj, __import__("enum").Enum):
                    continue
                if name not in table and not hasattr(obj, "__dataclass_fields__"):
                    missing.append(name)
                missing += [f"{name}.{k}" for k, v in vars(obj).items()
                            if type(v).__name__ == "native_function" and k != "__init__"
                            and k not in ("__repr__",) and f"{name}.{k}" not in table]
            elif type(obj).__name__ == "native_function" and name not in table:
                missing.append(name)
    assert missing == []


def python_twin(cls):
    """A Python class of the same name, docs and methods (parameters,
    annotations, async or not) as cls: what help() shows for it is the
    interpreter's own rendering of such a class."""
    # Other entries (the docs, a __slotnames__ that copy or pickle leaves) as
    # they are; the class makes its own __dict__ and __weakref__.
    members = {k: v for k, v in vars(cls).items() if k not in ("__dict__", "__weakref__")}
    members["__qualname__"] = cls.__qualname__
    for name, attr in vars(cls).items():
        if type(attr).__name__ == "native_function":
            sig = inspect.signature(attr)
            fn = function(list(sig.parameters.values()), f"{cls.__qualname__}.{name}", sig.return_annotation,
                          inspect.iscoroutinefunction(attr))
            fn.__module__, fn.__doc__ = cls.__module__, attr.__doc__
            members[name] = fn
    return type(cls.__name__, cls.__bases__, members)


CLASSES = [(module, name) for module, name, _ in CASES if "." not in name and isinstance(lookup(module, name), type)]


@pytest.mark.parametrize("module, name", CLASSES, ids=[f"{m}:{n}" for m, n in CLASSES])
def test_help_is_what_the_interpreter_shows_for_a_python_class(module, name):
    import pydoc
    cls = lookup(module, name)
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert text == pydoc.render_doc(python_twin(cls), renderer=pydoc.plaintext)
    assert "object | None" not in text and "(*args, **kwargs)" not in text


def test_help_shows_parameters_and_docs():
    import pydoc
    import typing
    from vantor.ml.jobfan import Jobfan
    text = pydoc.render_doc(Jobfan, renderer=pydoc.plaintext)
    assert "Asynchronous client of the IonQ job API" in text and "Submits one job per circuit" in text

    async def submit_batch(self, circuits: list[dict[str, typing.Any]], target: str = "simulator",
                           shots: int = 1000, name_prefix: str = "batch") -> list[str]:
        pass

    assert inspect.signature(Jobfan.submit_batch) == inspect.signature(submit_batch)
    assert inspect.iscoroutinefunction(Jobfan.submit_batch)
