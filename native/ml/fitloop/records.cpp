// The training configuration and the epoch record.
#include "fitloop.hpp"

namespace fitloop {

namespace {

// TrainingConfig's post-construction rules.
void post_init(nb::handle self) {
    // Both switches default to true, so this fires when use_concurrent_submission is set false and
    // use_batch_api is left at its default. TrainingConfig(..., use_concurrent_submission=False)
    // logs the warning and ends with use_concurrent_submission True.
    if (truthy(getattr(self, VANTOR_ID(use_batch_api))) &&
        !truthy(getattr(self, VANTOR_ID(use_concurrent_submission)))) {
        S.log.warning("use_batch_api is deprecated, use use_concurrent_submission instead. "
                       "Setting use_concurrent_submission=True");
        setattr(self, VANTOR_ID(use_concurrent_submission), Py_True);
    }
    // The v3.4 switches; v3.5 turns on five more.
    PyObject *v34[] = {VANTOR_ID(use_concurrent_submission), VANTOR_ID(use_native_gates),
                       VANTOR_ID(enable_smart_caching),      VANTOR_ID(adaptive_batch_sizing),
                       VANTOR_ID(enable_circuit_cache),      VANTOR_ID(enable_batch_execution),
                       VANTOR_ID(hardware_efficient_ansatz)};
    // enable_all_v35_features implies the first list too. With it true and enable_all_v34_features
    // false, all twelve switches are set.
    PyObject *v35[] = {VANTOR_ID(enable_multi_backend), VANTOR_ID(adaptive_circuit_depth),
                       VANTOR_ID(adaptive_shot_allocation), VANTOR_ID(use_natural_gradient),
                       VANTOR_ID(enable_circuit_optimization)};
    bool all35 = truthy(getattr(self, VANTOR_ID(enable_all_v35_features)));
    if (all35 || truthy(getattr(self, VANTOR_ID(enable_all_v34_features)))) {
        // Switches are only ever turned on here. A switch the caller set false is overwritten
        // whenever either all-features flag is true.
        for (PyObject *n : v34) setattr(self, n, Py_True);
        if (all35)
            for (PyObject *n : v35) setattr(self, n, Py_True);
        // Exactly one of the two lines is logged, and only when an all-features flag is set.
        if (all35) S.log.info("All v3.5 features enabled for maximum performance");
        else S.log.info("All v3.4 features enabled");
    }
    // A None max_circuit_depth follows circuit_depth, which is 4 by default. Only None is
    // replaced, so an explicit value, even 0, is kept.
    if (getattr(self, VANTOR_ID(max_circuit_depth)).is_none())
        setattr(self, VANTOR_ID(max_circuit_depth), getattr(self, VANTOR_ID(circuit_depth)));
    // Same rule: a None base_shots takes shots_per_circuit, so the defaults give 1000.
    if (getattr(self, VANTOR_ID(base_shots)).is_none())
        setattr(self, VANTOR_ID(base_shots), getattr(self, VANTOR_ID(shots_per_circuit)));
}

constinit vcore::Method m_post_init = vcore::method<post_init>(
    "__post_init__", "(self) -> None", "Applies the configuration's rules after construction.");

} // namespace

// The module load calls this once, after the logger exists.
void add_records(vcore::Module &mod) {
    nb::object none = nb::none();
    // These helpers turn C++ literals into the host objects that the field table holds as
    // defaults.
    auto s = [](const char *v) { return nb::object(nb::str(v)); };
    auto f = [](double v) { return nb::object(nb::float_(v)); };
    auto i = [](long long v) { return pyint(v); };
    // Borrowed so that the bool defaults are the exact objects True and False.
    nb::object T = nb::borrow(Py_True), F = nb::borrow(Py_False);
    using K = Field::Kind;

    // pinecone_api_key is the only required field and comes first. Every other field has a
    // default, so a TrainingConfig can be built from that key alone.
    mod.add_record(
        "TrainingConfig",
        {
            {"pinecone_api_key", "str", K::Required, none, false},
            {"pinecone_environment", "str", K::Value, s("us-east-1")},
            {"pinecone_index_name", "str", K::Value, s("quantum-ml-training")},
            {"quantum_sdk", "str", K::Value, s("mock")},
            {"quantum_api_key", "Optional[str]", K::Value, none, false},
            {"quantum_target", "str", K::Value, s("simulator")},
            {"learning_rate", "float", K::Value, f(0.01)},
            {"batch_size", "int", K::Value, i(32)},
            {"epochs", "int", K::Value, i(100)},
            {"n_qubits", "int", K::Value, i(10)},
            {"circuit_depth", "int", K::Value, i(4)},
            {"entanglement", "str", K::Value, s("linear")},
            {"optimizer", "str", K::Value, s("adam")},
            {"gradient_method", "str", K::Value, s("spsa_subsampled")},
            {"momentum", "float", K::Value, f(0.9)},
            {"weight_decay", "float", K::Value, f(0.0)},
            {"shots_per_circuit", "int", K::Value, i(1000)},
            {"max_concurrent_circuits", "int", K::Value, i(5)},
            {"use_gradient_clipping", "bool", K::Value, T},
            {"gradient_clip_value", "float", K::Value, f(1.0)},
            {"checkpoint_interval", "int", K::Value, i(10)},
            {"checkpoint_directory", "str", K::Value, s("./checkpoints")},
            {"log_interval", "int", K::Value, i(10)},
            {"track_gradients", "bool", K::Value, T},
            {"enable_circuit_cache", "bool", K::Value, T},
            {"enable_batch_execution", "bool", K::Value, T},
            {"enable_circuit_batching", "bool", K::Value, T},
            {"cache_size", "int", K::Value, i(1000)},
            {"batch_timeout", "float", K::Value, f(60.0)},
            {"max_parallel_circuits", "int", K::Value, i(50)},
            {"hardware_efficient_ansatz", "bool", K::Value, T},
            {"spsa_c_initial", "float", K::Value, f(0.1)},
            {"spsa_a_initial", "float", K::Value, f(0.01)},
            {"gradient_subsample_size", "int", K::Value, i(5)},
            {"batch_submission_timeout", "float", K::Value, f(60.0)},
            {"enable_performance_tracking", "bool", K::Value, T},
            {"performance_log_dir", "Optional[str]", K::Value, none},
            {"use_concurrent_submission", "bool", K::Value, T},
            {"use_batch_api", "bool", K::Value, T},
            {"use_native_gates", "bool", K::Value, T},
            {"enable_smart_caching", "bool", K::Value, T},
            {"adaptive_batch_sizing", "bool", K::Value, F},
            {"connection_pool_size", "int", K::Value, i(5)},
            {"max_queue_wait_time", "float", K::Value, f(120.0)},
            {"enable_all_v34_features", "bool", K::Value, F},
            {"enable_multi_backend", "bool", K::Value, F},
            {"backend_configs", "Optional[List[Dict]]", K::Value, none},
            {"adaptive_circuit_depth", "bool", K::Value, F},
            {"circuit_depth_schedule", "str", K::Value, s("exponential")},
            {"min_circuit_depth", "int", K::Value, i(2)},
            {"max_circuit_depth", "Optional[int]", K::Value, none},
            {"adaptive_shot_allocation", "bool", K::Value, F},
            {"min_shots", "int", K::Value, i(500)},
            {"max_shots", "int", K::Value, i(2000)},
            {"base_shots", "Optional[int]", K::Value, none},
            {"use_natural_gradient", "bool", K::Value, F},
            {"natural_gradient_regularization", "float", K::Value, f(0.01)},
            {"qfim_cache_size", "int", K::Value, i(100)},
            {"enable_circuit_optimization", "bool", K::Value, F},
            {"gate_merging", "bool", K::Value, T},
            {"identity_removal", "bool", K::Value, T},
            {"entanglement_pruning", "bool", K::Value, T},
            {"enable_all_v35_features", "bool", K::Value, F},
        },
        {&m_post_init});
    // epoch and loss have no default and must be given. The other six start at None, 0.0 or 0.
    mod.add_record("TrainingMetrics",
                              {
                                  {"epoch", "int"},
                                  {"loss", "float"},
                                  {"accuracy", "Optional[float]", K::Value, none},
                                  {"gradient_norm", "float", K::Value, nb::float_(0.0)},
                                  {"learning_rate", "float", K::Value, nb::float_(0.0)},
                                  {"circuit_execution_time_ms", "float", K::Value, nb::float_(0.0)},
                                  {"epoch_time_ms", "float", K::Value, nb::float_(0.0)},
                                  {"n_circuit_executions", "int", K::Value, pyint(0)},
                              });
}

} // namespace fitloop
