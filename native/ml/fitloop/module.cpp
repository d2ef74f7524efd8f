// The trainer's module: Fitloop's rows, the module load with its optional
// import groups.
#include "fitloop.hpp"

namespace fitloop {

// S is the state the module's files share: cached library objects, keyword-name tuples, the logger
// and the batch-position context variable. The module load below fills all of them.
State S;

namespace {

// ------------------------------------------------------------ entries
// Arguments are checked when a method is called, before its coroutine exists.

nb::object set_loss_function(nb::handle self, nb::handle loss_fn) {
    // The callable is stored unchecked, so a bad one fails only when a loss is next evaluated. It
    // replaces the bound _default_loss_function that init sets.
    setattr(self, VANTOR_ID(loss_function), loss_fn);
    return nb::none();
}

// Returns the trainer's own list, so appending to the result changes the trainer's history.
nb::object get_training_history(nb::handle self) { return getattr(self, VANTOR_ID(training_history)); }

vcore::Co train(nb::handle self, nb::handle model, nb::handle train_loader, nb::handle val_loader,
                nb::handle epochs) {
    // None passes through unchecked, so the configured epoch count applies. Any other value must
    // be an int.
    nb::object n = epochs.is_none() ? nb::none() : vcore::arg_int(epochs, "epochs");
    return train_body(self, model, train_loader, val_loader, n);
}

vcore::Co train_epoch(nb::handle self, nb::handle model, nb::handle data_loader, nb::handle epoch) {
    // epoch must be an int, and it is checked before the body's coroutine is created.
    return train_epoch_body(self, model, data_loader, vcore::arg_int(epoch, "epoch"));
}

// Inside train_epoch (through an override) the batch's position; called on
// its own, none (the stand-alone rule).
vcore::Co train_batch(nb::handle self, nb::handle model, nb::handle batch_x, nb::handle batch_y) {
    // Both start as none. batch_position may overwrite them from the current context, and whatever
    // it leaves is handed to the body.
    nb::object ep = nb::none(), idx = nb::none();
    batch_position(self, ep, idx);
    return train_batch_body(self, model, batch_x, batch_y, ep, idx);
}

vcore::Co save_checkpoint(nb::handle self, nb::handle model, nb::handle epoch, nb::handle metrics) {
    // epoch is checked as an int, while metrics is passed on unchecked.
    return save_checkpoint_body(self, model, vcore::arg_int(epoch, "epoch"), metrics);
}

// The error message names the argument checkpoint_path, as the signature does, though the handle
// here is called path.
vcore::Co load_checkpoint(nb::handle self, nb::handle path, nb::handle model) {
    return load_checkpoint_body(self, vcore::arg_str(path, "checkpoint_path"), model);
}

vcore::Co store_training_batch_to_pinecone(nb::handle self, nb::handle batch_x, nb::handle batch_y, nb::handle epoch,
                      nb::handle batch_num) {
    // Both counters are checked as ints before the body's coroutine exists, so a bad value raises
    // at the call.
    return store_training_batch_to_pinecone_body(self, batch_x, batch_y, vcore::arg_int(epoch, "epoch"),
                            vcore::arg_int(batch_num, "batch_num"));
}

} // namespace

// ------------------------------------------------------------ rows

constinit vcore::Method m_init = vcore::method<init>(
    "__init__", "(self, config: TrainingConfig, backend_manager: Any)",
    "A trainer for the configuration, on the backend the manager gives.");
// init calls this once, after the configuration is stored, to seed optimizer_state.
constinit vcore::Method m_initialize_optimizer = vcore::method<initialize_optimizer>(
    "_initialize_optimizer", "(self) -> dict[str, Any]", "A new optimiser state for the configured optimiser.");
constinit vcore::Method m_default_loss_function = vcore::method<default_loss_function>(
    "_default_loss_function", "(self, predictions: Any, targets: Any) -> float",
    "Mean squared error of predictions against targets.");
constinit vcore::Method m_set_loss_function = vcore::method<set_loss_function>(
    "set_loss_function", "(self, loss_fn: Callable[[Any, Any], float]) -> None",
    "Uses `loss_fn(predictions, targets)` from the next loss evaluation on.");
constinit vcore::Method m_get_pinecone_stats = vcore::method<get_pinecone_stats>(
    "get_pinecone_stats", "(self) -> dict[str, Any]", "The state of vector storage.");
constinit vcore::Method m_optimizer_step = vcore::method<optimizer_step>(
    "_optimizer_step", "(self, parameters: Any, gradients: Any) -> Any",
    "New parameters by the configured optimiser.");
constinit vcore::Method m_adam_step = vcore::method<adam_step>(
    "_adam_step", "(self, parameters: Any, gradients: Any) -> Any", "New parameters by one Adam step.");
constinit vcore::Method m_sgd_step = vcore::method<sgd_step>(
    "_sgd_step", "(self, parameters: Any, gradients: Any) -> Any", "New parameters by one SGD step with momentum.");
constinit vcore::Method m_train = vcore::method<train>(
    "train",
    "(self, model: QuantumModel, train_loader: Any, val_loader: Optional[Any] = None, "
    "epochs: Optional[int] = None) -> None",
    "Trains the model for the given or configured number of epochs.");
constinit vcore::Method m_train_epoch = vcore::method<train_epoch>(
    "train_epoch", "(self, model: QuantumModel, data_loader: Any, epoch: int) -> TrainingMetrics",
    "Trains one epoch over the asynchronous data loader and returns its record.");
constinit vcore::Method m_train_batch = vcore::method<train_batch>(
    "train_batch", "(self, model: QuantumModel, batch_x: Any, batch_y: Any) -> dict[str, Any]",
    "One optimisation step on one batch.");
constinit vcore::Method m_validate = vcore::method<validate>(
    "validate", "(self, model: QuantumModel, val_loader: Any) -> dict[str, Any]",
    "The mean loss over the validation loader's samples.");
constinit vcore::Method m_save_checkpoint = vcore::method<save_checkpoint>(
    "save_checkpoint", "(self, model: QuantumModel, epoch: int, metrics: TrainingMetrics) -> None",
    "Writes the checkpoint file of the epoch.");
constinit vcore::Method m_load_checkpoint = vcore::method<load_checkpoint>(
    "load_checkpoint", "(self, checkpoint_path: str, model: QuantumModel) -> None",
    "Restores the model, the optimiser state and the epoch from a checkpoint file, all or nothing.");
constinit vcore::Method m_init_pinecone = vcore::method<init_pinecone>(
    "_init_pinecone", "(self) -> None", "Opens or creates the Pinecone index, when configured.");
constinit vcore::Method m_store_training_batch_to_pinecone = vcore::method<store_training_batch_to_pinecone>(
    "_store_training_batch_to_pinecone", "(self, batch_x: Any, batch_y: Any, epoch: int, batch_num: int) -> None",
    "Upserts the batch's samples as training vectors.");
constinit vcore::Method m_get_training_history = vcore::method<get_training_history>(
    "get_training_history", "(self) -> list[TrainingMetrics]", "The records of the trained epochs.");

vcore::ClassDef Fitloop{"Fitloop",
                        "The trainer: epochs and batches over asynchronous loaders, gradients from the "
                        "configured estimator, clipping, optimiser steps, validation and checkpoints.",
                        {&m_init, &m_initialize_optimizer, &m_default_loss_function, &m_set_loss_function,
                         &m_get_pinecone_stats, &m_optimizer_step, &m_adam_step, &m_sgd_step, &m_train,
                         &m_train_epoch, &m_train_batch, &m_validate, &m_save_checkpoint, &m_load_checkpoint,
                         &m_init_pinecone, &m_store_training_batch_to_pinecone, &m_get_training_history}};

namespace {

// The per-sample functions as module-level functions of their own.
constinit vcore::Method f_circuit_builder = vcore::function<circuit_builder>(
    "circuit_builder", "(layer: Any, x: Any, params: Any) -> Any", "The layer's circuit for x under params.");
// Neither per-sample function is bound as a module attribute. The module load creates both and
// keeps them in S.
constinit vcore::Method f_loss_from_result = vcore::function<loss_from_result>(
    "loss_from_result", "(trainer: Any, model: Any, layer: Any, y: Any, result: Any) -> Any",
    "The sample's loss for one measurement result.");

// ------------------------------------------------------------ module load
// One optional import group: true when every import worked. An ImportError
// skips the rest of the group (names bound before it stay bound, as in a
// `try` block of imports) and gives false; anything else fails the load.
bool import_group(nb::module_ &m,
                  std::initializer_list<std::pair<const char *, std::initializer_list<const char *>>> imports) {
    try {
        for (auto &imp : imports) vcore::from_import(m, imp.first, imp.second);
        return true;
    } catch (nb::python_error &e) {
        // ModuleNotFoundError is a subclass of ImportError, so it too ends the group quietly. Any
        // other error propagates and fails the module load.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    // Reached only after an ImportError was caught. The exception is dropped with the handler, so
    // no error is left pending.
    return false;
}

} // namespace

} // namespace fitloop

using namespace fitloop;

VANTOR_MODULE(fitloop, m) {
    vcore::Module mod(m, MODNAME,
                      "Training loop and model: the training configuration, the quantum model and the trainer.");
    // The from_import calls below bind their names into this dict.
    S.dict = mod.dict();
    S.one = vcore::keep(pyint(1));
    // A context variable with no default. Each asyncio task, or any copied context, sees its own
    // batch position, so concurrent epochs do not read each other's values.
    S.position = vcore::keep(own(PyContextVar_New("vantor.ml.fitloop.batch_position", nullptr)));
    // Each tuple lists keyword names in the order that call_kw's values are given. S.kw_layer's
    // (n_qubits, depth, backend) matches the model's {nq, dp, backend}. S.kw_batch_manager's
    // (max_batch_size, timeout) takes max_parallel_circuits and batch_submission_timeout.
    // Reordering a tuple swaps arguments with no error.
    S.kw_dtype = vcore::kw_names({"dtype"});
    S.kw_report = vcore::kw_names({"batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "time_ms",
                                   "learning_rate", "cache_stats", "method_used"});
    S.kw_estimate_batch = vcore::kw_names({"model", "batch_x", "batch_y", "loss_function", "shots"});
    S.kw_estimate_sample =
        vcore::kw_names({"circuit_builder", "loss_function", "parameters", "frozen_indices", "shots"});
    S.kw_compute_gradients = vcore::kw_names({"circuit_builder", "loss_function", "parameters", "frozen_indices"});
    S.kw_batch_manager = vcore::kw_names({"max_batch_size", "timeout"});
    S.kw_parallel_spsa = vcore::kw_names({"backend", "batch_manager", "c_initial", "a_initial"});
    S.kw_subsampled_spsa = vcore::kw_names({"backend", "batch_manager", "subsample_size", "c_initial", "a_initial"});
    S.kw_adaptive = vcore::kw_names({"enable_adaptation"});
    S.kw_spsa = vcore::kw_names({"c_initial", "a_initial"});
    S.kw_circuit_cache = vcore::kw_names({"max_compiled_circuits", "max_results"});
    S.kw_statledger = vcore::kw_names({"log_dir", "save_interval"});
    S.kw_layer = vcore::kw_names({"n_qubits", "depth", "backend"});
    S.kw_metrics = vcore::kw_names({"epoch", "loss", "gradient_norm", "learning_rate", "circuit_execution_time_ms",
                                    "epoch_time_ms", "n_circuit_executions"});
    S.kw_shots = vcore::kw_names({"shots"});
    S.kw_mkdir = vcore::kw_names({"parents", "exist_ok"});
    S.kw_api_key = vcore::kw_names({"api_key"});
    S.kw_spec = vcore::kw_names({"cloud", "region"});
    S.kw_create_index = vcore::kw_names({"name", "dimension", "metric", "spec"});
    S.kw_vectors = vcore::kw_names({"vectors"});
    S.stub_token = vcore::keep(vcore::pystr("stub-tok"));
    S.partial = vcore::keep(vcore::import_attr("functools", "partial"));

    // These standard modules are bound as module attributes, as a Python module's top-level
    // imports would be.
    for (const char *name : {"asyncio", "json", "logging", "os", "time", "dataclasses", "pathlib"})
        mod.add(name, nb::module_::import_(name));
    nb::module_ np = nb::module_::import_("numpy");
    // F64::open compares an object's exact type with this class, so ndarray subclasses are refused
    // there.
    S.ndarray = vcore::keep(np.attr("ndarray"));
    S.zeros_like = vcore::keep(np.attr("zeros_like"));
    vcore::import_numpy();
    S.sqrt = vcore::keep(np.attr("sqrt"));
    S.mean = vcore::keep(np.attr("mean"));
    // grad_norm falls back to this function for anything other than a one-dimensional float64
    // array.
    S.norm = vcore::keep(np.attr("linalg").attr("norm"));
    S.array = vcore::keep(np.attr("array"));
    S.float64 = vcore::keep(np.attr("float64"));
    S.pad = vcore::keep(np.attr("pad"));
    mod.add("np", np);

    // These imports sit outside any group, so a failure of any one of them fails the whole module
    // load.
    vcore::from_import(m, "vantor.backends.backend_manager", {"BackendManager"});
    vcore::from_import(m, "vantor.ml.adaptive_optimizer", {"AdaptiveGradientOptimizer"});
    vcore::from_import(m, "vantor.ml.circuit_batch_manager", {"CircuitBatchManager"});
    vcore::from_import(m, "vantor.ml.circuit_cache", {"QuantumCircuitCache"});
    vcore::from_import(m, "vantor.ml.data_encoder", {"QuantumDataEncoder"});
    vcore::from_import(m, "vantor.ml.gradients", {"QuantumGradientComputer", "GradientResult"});
    vcore::from_import(m, "vantor.ml.statledger", {"Statledger"});
    vcore::from_import(m, "vantor.ml.quantum_layer", {"QuantumLayer"});
    vcore::from_import(m, "vantor.ml.hardware_efficient_layer", {"HardwareEfficientQuantumLayer"});
    vcore::from_import(m, "vantor.ml.spsa", {"SPSAGradientEstimator"});

    // The logger is made before the optional groups, because their warnings below are written
    // through it.
    S.log = vcore::KeyedLogger(mod.add_logger(), keys_of);

    // On an ImportError the rest of the group is skipped, but names already bound stay in the
    // module. V3_4_AVAILABLE is true only when every import in the group worked.
    bool v34 = import_group(m,
                            {{"vantor.ml.lotrunner", {"Lotrunner"}},
                             {"vantor.ml.jobfan", {"Jobfan"}},
                             {"vantor.ml.native_gates", {"IonQNativeGateCompiler"}},
                             {"vantor.ml.shapememo", {"Shapememo"}}});
    if (!v34) S.log.warning("v3.4 components not available, using v3.3.1 fallback");
    mod.add("V3_4_AVAILABLE", nb::bool_(v34), "bool");
    // The second group is tried whatever the first one's result was.
    bool v35 = import_group(m,
                            {{"vantor.ml.spreadrun", {"Spreadrun", "BackendConfig"}},
                             {"vantor.ml.depthshaper", {"Depthshaper"}},
                             {"vantor.ml.shot_allocator", {"AdaptiveShotAllocator"}},
                             {"vantor.ml.curvestep", {"Curvestep"}}});
    if (!v35) S.log.warning("v3.5 components not available, using v3.4 fallback");
    mod.add("V3_5_AVAILABLE", nb::bool_(v35), "bool");

    // The records come after the logger, because TrainingConfig's post-construction rules log
    // through S.log.
    add_records(mod);
    mod.add_class(QuantumModel);
    mod.add_class(Fitloop);
    // The per-sample functions' bodies: held by the module, not bound in it.
    S.circuit_builder = vcore::keep(mod.make_function(f_circuit_builder));
    S.loss_from_result = vcore::keep(mod.make_function(f_loss_from_result));
}
