// Epochs, the training run and validation.
#include "fitloop.hpp"

namespace fitloop {

// Each `await self.<name>(...)` runs the body in place when the method is
// the trainer's own, and awaits an override's call otherwise (vcore::call_async).

// The batch that train_epoch hands to an overriding `train_batch`, held in a
// context variable for the length of that await, so that the override's
// `super().train_batch(...)` reports the epoch and the batch's place in it.
// Per task, so concurrent epochs of one trainer cannot mix their positions;
// keyed by the trainer's address, so another trainer's batches stay
// stand-alone. Restored only while still ours: a frame destroyed elsewhere
// never disturbs a context that is not its own.
namespace {
// An RAII scope for the position: the constructor saves the variable's value and sets the new
// tuple, and the destructor puts the saved value back. Copying is deleted so that only one object
// restores a given tuple.
struct BatchPosition {
    // `mine` is the tuple this object set, compared by identity on exit. `prev` is the value seen
    // before, or None when the variable was unset.
    nb::object mine, prev;

    BatchPosition(nb::handle self, nb::handle epoch, nb::handle index) {
        // The trainer's address as an int. batch_position turns it back with PyLong_AsVoidPtr and
        // compares, so another trainer reads the tuple as not its own.
        nb::object key = own(PyLong_FromVoidPtr(self.ptr()));
        mine = nb::make_tuple(key, epoch, index);
        PyObject *p = nullptr;
        check(PyContextVar_Get(S.position, nullptr, &p));
        // An unset variable is restored as None rather than unset, and batch_position reads None
        // as "no position".
        prev = p ? nb::steal(p) : nb::none();
        own(PyContextVar_Set(S.position, mine.ptr()));
    }
    BatchPosition(const BatchPosition &) = delete;
    BatchPosition &operator=(const BatchPosition &) = delete;
    ~BatchPosition() {
        // An exception already raised is set aside so the context calls below cannot replace it.
        // Anything they raise is cleared, and the original is put back.
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *cur = nullptr;
        // The value is restored only when the variable still holds this very tuple; a later setter
        // or a different context is left alone.
        if (PyContextVar_Get(S.position, nullptr, &cur) == 0 && cur == mine.ptr())
            Py_XDECREF(PyContextVar_Set(S.position, prev.ptr()));
        Py_XDECREF(cur);
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
};

} // namespace

// The position train_epoch set for this trainer, if any: (epoch, index).
bool batch_position(nb::handle self, nb::object &epoch, nb::object &index) {
    PyObject *v = nullptr;
    check(PyContextVar_Get(S.position, nullptr, &v));
    nb::object hold = nb::steal(v);
    // `hold` releases the reference on every return. Anything but an exact 3-tuple counts as no
    // position.
    if (!v || !PyTuple_CheckExact(v) || PyTuple_GET_SIZE(v) != 3) return false;
    void *key = PyLong_AsVoidPtr(PyTuple_GET_ITEM(v, 0));
    if (!key && PyErr_Occurred()) raise_current();
    if (key != self.ptr()) return false;
    epoch = nb::borrow(PyTuple_GET_ITEM(v, 1));
    index = nb::borrow(PyTuple_GET_ITEM(v, 2));
    return true;
}

// The epoch's loss, norm and time are summed as doubles and averaged over `count`, with 0.0 for an
// empty loader; losses 0.5 and 0.3 give 0.8 / 2 = 0.4. The record is appended to training_history
// and returned.
vcore::Co train_epoch_body(nb::handle self, nb::handle model, nb::handle loader, nb::handle epoch) {
    double start = vcore::time_time();
    double loss_sum = 0.0, norm_sum = 0.0, time_sum = 0.0;
    vcore::Ref circuits = pyint(0);
    // `count` is the batch's 0-based index before the increment; storage and the log line use it
    // after, so they are 1-based.
    long long count = 0;
    vcore::Ref it = vcore::async_iter(loader);
    for (bool done = false;;) {
        vcore::Ref bx, by;
        {
            // Inner scope: `entry` is released before the batch is trained.
            nb::object entry = co_await vcore::async_next_item(it, done);
            if (done) break;
            nb::object pair[2];
            vcore::unpack(entry, pair, 2);
            bx = std::move(pair[0]);
            by = std::move(pair[1]);
        }
        vcore::Ref idx = pyint(count);
        vcore::Ref r;
        // An override receives only (model, bx, by), so its epoch and index travel through
        // BatchPosition, which is held just for this await.
        if (nb::object over = vcore::override_of(m_train_batch, self); over.is_valid()) {
            BatchPosition at(self, epoch, idx);
            r = co_await vcore::call_taken(std::move(over), model, bx, by);
        } else {
            r = co_await train_batch_body(self, model, bx, by, epoch, idx);
        }
        // The batch result is read by key, so an override's return must supply loss,
        // gradient_norm, n_circuits and circuit_time_ms.
        vcore::Ref loss = item(r, VANTOR_ID(loss)), norm = item(r, VANTOR_ID(gradient_norm));
        loss_sum += vcore::arg_double(loss);
        norm_sum += vcore::arg_double(norm);
        // Circuit counts are summed with Python addition, keeping their own numeric type; the
        // other fields become doubles.
        circuits = add(circuits, item(r, VANTOR_ID(n_circuits)));
        time_sum += vcore::arg_double(item(r, VANTOR_ID(circuit_time_ms)));
        ++count;

        // Storage runs only when it is enabled and an index exists.
        if (truthy(getattr(self, VANTOR_ID(_enable_vector_storage))) && !getattr(self, VANTOR_ID(_pinecone_index)).is_none()) {
            vcore::Ref num = pyint(count);
            co_await vcore::call_async(m_store_training_batch_to_pinecone, self, bx, by, epoch, num);
        }
        nb::object cfg = getattr(self, VANTOR_ID(config));
        // With log_interval 5, batches 5, 10 and so on are logged; an interval of 0 never logs.
        if (due(count, getattr(cfg, VANTOR_ID(log_interval))) && S.log.enabled(vcore::INFO)) {
            S.log.info(self, "Epoch " + vcore::str_of(epoch) + ", Batch " + std::to_string(count) + ": Loss=" +
                        fmt(loss, ".4f") + ", Grad Norm=" + fmt(norm, ".4f"));
        }
    }
    // The epoch time also covers storage and logging, not only the batches.
    double epoch_ms = (vcore::time_time() - start) * 1000.0;
    double d = (double) count;
    nb::object cfg = getattr(self, VANTOR_ID(config));
    nb::object record = module_global(VANTOR_ID(TrainingMetrics));
    nb::object metrics = vcore::call_kw(record,
                                        {epoch, pyfloat(count ? loss_sum / d : 0.0), pyfloat(count ? norm_sum / d : 0.0),
                                         getattr(cfg, VANTOR_ID(learning_rate)), pyfloat(count ? time_sum / d : 0.0),
                                         pyfloat(epoch_ms), circuits},
                                        S.kw_metrics);
    nb::object history = getattr(self, VANTOR_ID(training_history));
    own(PyObject_CallMethodOneArg(history.ptr(), VANTOR_ID(append), metrics.ptr()));
    co_return metrics;
}

namespace {
// model.forward(x, shots=shots), started: a call of its own, as a braced
// list cannot stand in a co_await.
nb::object start_forward(nb::handle model, nb::handle x, nb::handle shots) {
    return vcore::call_method_kw(model, VANTOR_ID(forward), {x}, {shots}, S.kw_shots);
}

} // namespace

// Per-sample losses are summed with Python addition and divided by the sample count. With no
// samples, the loss is 0.0 and count is 0.
vcore::Co validate(nb::handle self, nb::handle model, nb::handle loader) {
    vcore::Ref total = pyfloat(0.0);
    long long count = 0;
    vcore::Ref it = vcore::async_iter(loader);
    for (bool done = false;;) {
        nb::object entry = co_await vcore::async_next_item(it, done);
        if (done) break;
        nb::object pair[2];
        vcore::unpack(entry, pair, 2);
        // The loader item and the pair are dropped so that only Zip2's iterators keep the batch
        // alive across the awaits.
        entry = nb::object();
        Zip2 samples(pair[0], pair[1]);
        pair[0] = pair[1] = nb::object();
        for (vcore::Ref x, y; samples.next(x, y);) {
            // Shots are read from the config again for each sample.
            nb::object pred = co_await start_forward(model, x, getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(shots_per_circuit)));
            nb::object fn = getattr(self, VANTOR_ID(loss_function));
            PyObject *args[] = {pred.ptr(), y.ptr()};
            total = add(total, own(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr)));
            ++count;
        }
    }
    nb::dict r;
    r["loss"] = count ? tdiv(total, pyint(count)) : pyfloat(0.0);
    r["count"] = pyint(count);
    co_return r;
}

vcore::Co train_body(nb::handle self, nb::handle model, nb::handle train_loader, nb::handle val_loader,
                     nb::handle epochs) {
    vcore::Ref cfg = getattr(self, VANTOR_ID(config));
    vcore::Ref n;
    // A falsy `epochs` (None or 0) falls back to config.epochs, so train(epochs=0) with a config
    // of 10 runs 10 epochs. A configured None stays None and fails at PyNumber_Index below.
    if (truthy(epochs)) {
        n = nb::borrow(epochs);
    } else {
        nb::object configured = getattr(cfg, VANTOR_ID(epochs));
        n = configured.is_none() ? configured : vcore::arg_int(configured, "epochs");
    }
    // Pinecone is set up before anything is logged or trained.
    co_await vcore::call_async(m_init_pinecone, self);
    // The values are read (and the backend asked) whatever the log level.
    S.log.info(self, "Starting training for " + vcore::str_of(n) + " epochs");
    nb::object n_qubits = getattr(model, VANTOR_ID(n_qubits));
    nb::object depth = getattr(model, VANTOR_ID(depth));
    if (S.log.enabled(vcore::INFO))
        S.log.info(self, "Model: " + vcore::str_of(n_qubits) + " qubits, depth " + vcore::str_of(depth));
    nb::object info = own(PyObject_CallMethodNoArgs(getattr(self, VANTOR_ID(backend)).ptr(), VANTOR_ID(get_backend_info)));
    std::string info_text = vcore::str_of(info);
    S.log.info(self, "Backend: " + info_text);
    // The epoch count as range() takes it: an int, or the interpreter's TypeError (None).
    long long total = PyLong_AsLongLong(own(PyNumber_Index(n.ptr())).ptr());
    if (total == -1 && PyErr_Occurred()) raise_current();
    // `of` is, for example, "/10", so the first epoch logs as "Epoch 0/10", since `e` is 0-based.
    std::string of = vcore::str_of(n);
    of.insert(of.begin(), '/');

    for (long long e = 0; e < total; ++e) {
        vcore::Ref epoch = pyint(e);
        vcore::Ref metrics;
        metrics = co_await vcore::call_async(m_train_epoch, self, model, train_loader, epoch);
        nb::object loss = getattr(metrics, VANTOR_ID(loss));
        nb::object norm = getattr(metrics, VANTOR_ID(gradient_norm));
        nb::object secs = tdiv(getattr(metrics, VANTOR_ID(epoch_time_ms)), pyint(1000));
        if (S.log.enabled(vcore::INFO))
            S.log.info(self, "Epoch " + std::to_string(e) + of + ": Loss=" + fmt(loss, ".4f") + ", Grad Norm=" +
                        fmt(norm, ".4f") + ", Time=" + fmt(secs, ".2f") + "s");
        if (!val_loader.is_none()) {
            vcore::Ref v;
            v = co_await vcore::call_async(m_validate, self, model, val_loader);
            nb::object val_loss = item(v, VANTOR_ID(loss));
            if (S.log.enabled(vcore::INFO)) S.log.info(self, "Validation Loss: " + fmt(val_loss, ".4f"));
        }
        // Checkpoints count epochs from 1: an interval of 2 saves after e = 1 and e = 3, the
        // second and fourth epochs.
        if (due(e + 1, getattr(getattr(self, VANTOR_ID(config)), VANTOR_ID(checkpoint_interval)))) {
            co_await vcore::call_async(m_save_checkpoint, self, model, epoch, metrics);
        }
        // current_epoch becomes the 0-based epoch just finished, set only after validation and any
        // checkpoint have succeeded.
        setattr(self, VANTOR_ID(current_epoch), epoch);
    }
    S.log.info("Training complete!");
    co_return nb::none();
}

} // namespace fitloop
