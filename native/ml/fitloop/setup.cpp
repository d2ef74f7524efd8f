// The trainer's construction: components chosen from the configuration.
#include "fitloop.hpp"

namespace fitloop {

void init(nb::handle self, nb::handle config, nb::handle backend_manager) {
    setattr(self, VANTOR_ID(config), config);
    setattr(self, VANTOR_ID(backend_manager), backend_manager);
    // The backend is fetched once here, and every component below receives this same object.
    nb::object backend = own(PyObject_CallMethodNoArgs(backend_manager.ptr(), VANTOR_ID(get_backend)));
    setattr(self, VANTOR_ID(backend), backend);

    nb::object batch_manager = nb::none();
    // With batching off, batch_manager stays None, and the two parallel estimators below are still
    // given that None.
    if (truthy(getattr(config, VANTOR_ID(enable_circuit_batching)))) {
        nb::object cls = module_global(VANTOR_ID(CircuitBatchManager));
        batch_manager = vcore::call_kw(cls, {backend},
                                       {getattr(config, VANTOR_ID(max_parallel_circuits)),
                                        getattr(config, VANTOR_ID(batch_submission_timeout))},
                                       S.kw_batch_manager);
    }
    setattr(self, VANTOR_ID(batch_manager), batch_manager);

    // The method string is matched by equality, in this order. Any other value, including a
    // misspelt one, falls to QuantumGradientComputer. The default configuration picks
    // spsa_subsampled.
    nb::object method = getattr(config, VANTOR_ID(gradient_method));
    nb::object est;
    std::string msg;
    if (str_is(method, VANTOR_ID(spsa_parallel))) {
        // The estimator module is imported only when one of these two methods is chosen. An import
        // error there therefore shows at construction, not at module load.
        nb::object cls = vcore::import_name("vantor.ml.parallel_spsa", "ParallelSPSAEstimator");
        est = vcore::call_kw(cls,
                             {backend, batch_manager, getattr(config, VANTOR_ID(spsa_c_initial)),
                              getattr(config, VANTOR_ID(spsa_a_initial))},
                             S.kw_parallel_spsa);
        msg = "Using parallel SPSA gradient estimator (v3.3.1)";
    } else if (str_is(method, VANTOR_ID(spsa_subsampled))) {
        nb::object cls = vcore::import_name("vantor.ml.parallel_spsa", "SubsampledSPSAEstimator");
        nb::object n = getattr(config, VANTOR_ID(gradient_subsample_size));
        est = vcore::call_kw(cls,
                             {backend, batch_manager, n, getattr(config, VANTOR_ID(spsa_c_initial)),
                              getattr(config, VANTOR_ID(spsa_a_initial))},
                             S.kw_subsampled_spsa);
        // With the default gradient_subsample_size of 5, the message ends "subsample=5)".
        msg = "Using subsampled SPSA gradient estimator (v3.3.1, subsample=" + vcore::str_of(n) + ")";
    } else if (str_is(method, VANTOR_ID(adaptive))) {
        // This estimator gets only the backend and enable_adaptation=True; the configuration's
        // SPSA constants are not passed.
        est = vcore::call_kw(module_global(VANTOR_ID(AdaptiveGradientOptimizer)), {backend}, {Py_True},
                             S.kw_adaptive);
        msg = "Using adaptive gradient optimizer (v3.3)";
    } else if (str_is(method, VANTOR_ID(spsa))) {
        nb::object cls = module_global(VANTOR_ID(SPSAGradientEstimator));
        est = vcore::call_kw(cls, {backend},
                             {getattr(config, VANTOR_ID(spsa_c_initial)), getattr(config, VANTOR_ID(spsa_a_initial))},
                             S.kw_spsa);
        msg = "Using SPSA gradient estimator (v3.3)";
    } else {
        est = module_global(VANTOR_ID(QuantumGradientComputer))(backend);
        msg = "Using parameter shift gradient computation";
    }
    setattr(self, VANTOR_ID(gradient_computer), est);
    // One log line per trainer, written after the estimator is stored.
    S.log.info(self, msg);

    nb::object cache = nb::none();
    if (truthy(getattr(config, VANTOR_ID(enable_circuit_cache)))) {
        nb::object size = getattr(config, VANTOR_ID(cache_size));
        nb::object cls = module_global(VANTOR_ID(QuantumCircuitCache));
        // max_results is five times cache_size. The default of 1000 gives max_compiled_circuits
        // 1000 and max_results 5000.
        cache = vcore::call_kw(cls, {size, mul(nb::int_(5), size)}, S.kw_circuit_cache);
    }
    setattr(self, VANTOR_ID(circuit_cache), cache);

    nb::object ledger = nb::none();
    if (truthy(getattr(config, VANTOR_ID(enable_performance_tracking)))) {
        nb::object cls = module_global(VANTOR_ID(Statledger));
        ledger = vcore::call_kw(cls,
                                {getattr(config, VANTOR_ID(performance_log_dir)),
                                 getattr(config, VANTOR_ID(log_interval))},
                                S.kw_statledger);
    }
    setattr(self, VANTOR_ID(statledger), ledger);
    setattr(self, VANTOR_ID(data_encoder), module_global(VANTOR_ID(QuantumDataEncoder))());
    // Runs after config is stored, and its result becomes optimizer_state.
    setattr(self, VANTOR_ID(optimizer_state), vcore::call(m_initialize_optimizer, self));
    setattr(self, VANTOR_ID(current_epoch), pyint(0));
    setattr(self, VANTOR_ID(training_history), nb::list());
    // A bound method of this trainer, used until set_loss_function replaces it.
    setattr(self, VANTOR_ID(loss_function), getattr(self, VANTOR_ID(_default_loss_function)));
    // Vector storage starts switched off and uninitialised, with a stored count of 0.
    // get_pinecone_stats reports these fields.
    setattr(self, VANTOR_ID(_pinecone_client), Py_None);
    setattr(self, VANTOR_ID(_pinecone_index), Py_None);
    setattr(self, VANTOR_ID(_pinecone_initialized), Py_False);
    setattr(self, VANTOR_ID(_training_vectors_stored), pyint(0));
    setattr(self, VANTOR_ID(_enable_vector_storage), Py_False);
    setattr(self, VANTOR_ID(_standalone_batches), pyint(0));
}

nb::object get_pinecone_stats(nb::handle self) {
    nb::dict d;
    nb::object init = getattr(self, VANTOR_ID(_pinecone_initialized));
    d["enabled"] = getattr(self, VANTOR_ID(_enable_vector_storage));
    d["initialized"] = init;
    d["vectors_stored"] = getattr(self, VANTOR_ID(_training_vectors_stored));
    // The index name is reported only once the index is initialised; before that it is None.
    d["index_name"] = truthy(init) ? getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(pinecone_index_name)) : nb::none();
    return d;
}

} // namespace fitloop
