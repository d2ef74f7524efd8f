// Training vectors in a Pinecone index, when vector storage is on.
#include "fitloop.hpp"

namespace fitloop {

namespace {

constexpr const char *kPinecone = "a Pinecone call"; // what the client's errors are, for the masker

// The error's text for a warning, which is masked whole.
std::string masked_text(const vcore::KeyMasker &keys, const nb::python_error &e) {
    return vcore::str_of(keys.error(e.value(), kPinecone));
}

// An interrupt is not swallowed: it goes on, with the keys masked in it too.
[[noreturn]] void let_through(nb::handle self, const nb::python_error &e) {
    vcore::reraise(keys_of(self).error(e.value(), kPinecone));
}

// Flattens `x`, then fits it to exactly 768 entries and returns it as a Python list. A shorter
// vector is padded at its end by `S.pad`: 500 values give pad widths (0, 268). A longer one keeps
// its first 768 values through the slice [:768].
nb::object sample_values(nb::handle x) {
    nb::object flat = own(PyObject_CallMethodNoArgs(x.ptr(), VANTOR_ID(flatten)));
    Py_ssize_t n = length(flat);
    if (n < 768) {
        nb::object widths = nb::make_tuple(0, 768 - n);
        flat = nb::borrow(S.pad)(flat, widths);
    } else if (n > 768) {
        nb::object sl = own(PySlice_New(nullptr, pyint(768).ptr(), nullptr));
        flat = own(PyObject_GetItem(flat.ptr(), sl.ptr()));
    }
    return own(PyObject_CallMethodNoArgs(flat.ptr(), VANTOR_ID(tolist)));
}

// Arrays become the str of their tolist, so a two-element label array gives "[1, 2]". Strings are
// kept as they are, and anything else goes through str().
nb::object label_of(nb::handle y) {
    if (PyObject_TypeCheck(y.ptr(), (PyTypeObject *) S.ndarray))
        return own(PyObject_Str(own(PyObject_CallMethodNoArgs(y.ptr(), VANTOR_ID(tolist))).ptr()));
    if (PyUnicode_Check(y.ptr())) return nb::borrow(y);
    return own(PyObject_Str(y.ptr()));
}

} // namespace

// When `config` or its `pinecone_api_key` cannot be read, the pending error is cleared and the
// masker is built with an empty handle in place of a key.
vcore::KeyMasker keys_of(nb::handle self) {
    PyObject *key = nullptr;
    if (PyObject *cfg = PyObject_GetAttr(self.ptr(), VANTOR_ID(config))) {
        key = PyObject_GetAttr(cfg, VANTOR_ID(pinecone_api_key));
        Py_DECREF(cfg);
    }
    if (!key) {
        vcore::clear_ordinary_error();
        return vcore::KeyMasker(self, nb::handle());
    }
    return vcore::KeyMasker(self, nb::steal(key));
}

vcore::Co init_pinecone(nb::handle self) {
    // Once a setup has succeeded, later calls return at once and make no new client.
    if (truthy(getattr(self, VANTOR_ID(_pinecone_initialized)))) co_return nb::none();
    nb::object cfg = getattr(self, VANTOR_ID(config));
    try {
        nb::object spec_type = vcore::import_name("pinecone", "ServerlessSpec");
        nb::object client_type = vcore::import_name("pinecone.grpc", "PineconeGRPC");
        nb::object key = getattr(cfg, VANTOR_ID(pinecone_api_key));
        // With no key or the stub token, nothing is set on `self`, so vector storage is not
        // switched on by this call.
        if (!truthy(key) || str_is(key, S.stub_token)) {
            S.log.info("Skipping Pinecone initialization (mock mode or no API key)");
            co_return nb::none();
        }
        vcore::note_key(self, key); // the client's errors may quote it after the configuration changes
        nb::object client = vcore::call_kw(client_type, {key}, S.kw_api_key);
        nb::object names = own(PySet_New(nullptr));
        nb::object listed = own(PyObject_CallMethodNoArgs(client.ptr(), VANTOR_ID(list_indexes)));
        nb::object it = own(PyObject_GetIter(listed.ptr()));
        // A null from PyIter_Next ends the loop both at the end and on error; the PyErr_Occurred
        // check below tells the two apart.
        while (PyObject *entry = PyIter_Next(it.ptr())) {
            nb::object e = nb::steal(entry);
            check(PySet_Add(names.ptr(), getattr(e, VANTOR_ID(name)).ptr()));
        }
        if (PyErr_Occurred()) raise_current();
        nb::object name = getattr(cfg, VANTOR_ID(pinecone_index_name));
        int exists = check(PySequence_Contains(names.ptr(), name.ptr()));
        std::string shown = vcore::str_of(name);
        if (!exists) {
            S.log.info(self, "Creating Pinecone index: " + shown);
            nb::object aws = pystr("aws"), region = getattr(cfg, VANTOR_ID(pinecone_environment));
            nb::object spec = vcore::call_kw(spec_type, {aws, region}, S.kw_spec);
            nb::object dimension = pyint(768), metric = pystr("cosine");
            vcore::call_method_kw(client, VANTOR_ID(create_index), {name, dimension, metric, spec}, S.kw_create_index);
            S.log.info(self, "Pinecone index '" + shown + "' created successfully");
        } else {
            S.log.info(self, "Using existing Pinecone index: " + shown);
        }
        // These attributes are set only after the index is found or created. If any earlier step
        // fails, `_pinecone_initialized` stays unset and the next call tries again.
        setattr(self, VANTOR_ID(_pinecone_index), own(PyObject_CallMethodOneArg(client.ptr(), VANTOR_ID(Index), name.ptr())));
        setattr(self, VANTOR_ID(_pinecone_client), client);
        setattr(self, VANTOR_ID(_pinecone_initialized), Py_True);
        setattr(self, VANTOR_ID(_enable_vector_storage), Py_True);
        S.log.info("Pinecone connection established for model checkpointing and vector storage");
    } catch (nb::python_error &e) {
        // Interrupts and other non-ordinary errors go on with the keys masked. A missing package
        // logs only a short warning. Any other failure is logged with its text masked, and setup
        // returns None.
        if (!vcore::is_error(e)) let_through(self, e);
        if (e.matches(PyExc_ImportError)) {
            S.log.warning("Pinecone package not installed. Checkpointing to Pinecone disabled.");
        } else {
            vcore::KeyMasker keys = keys_of(self);
            S.log.warning(keys, "Failed to initialize Pinecone: " + masked_text(keys, e) + ". Continuing without Pinecone.");
        }
    }
    co_return nb::none();
}

vcore::Co store_training_batch_to_pinecone_body(nb::handle self, nb::handle bx, nb::handle by, nb::handle epoch, nb::handle batch_num) {
    try {
        nb::list vectors;
        Zip2 samples(bx, by);
        // Ids are built from the epoch, batch and sample index: epoch 2, batch 5, sample 3 gives
        // "train_e2_b5_s3".
        std::string prefix = "train_e" + vcore::str_of(epoch) + "_b" + vcore::str_of(batch_num) + "_s";
        vcore::Ref x, y;
        // Pairs are taken from `bx` and `by` together, and `i` counts the samples, giving each
        // one's id suffix and `sample_idx`.
        for (long long i = 0; samples.next(x, y); ++i) {
            nb::dict meta;
            meta["epoch"] = epoch;
            meta["batch"] = batch_num;
            meta["sample_idx"] = pyint(i);
            meta["label"] = label_of(y);
            meta["type"] = "training_data";
            nb::dict rec;
            rec["id"] = pystr(prefix + std::to_string(i));
            rec["values"] = sample_values(x);
            rec["metadata"] = meta;
            vectors.append(rec);
        }
        // An empty batch makes no upsert call and leaves the stored count unchanged.
        if (vectors.size() == 0) co_return nb::none();
        nb::object index = getattr(self, VANTOR_ID(_pinecone_index));
        vcore::call_method_kw(index, VANTOR_ID(upsert), {vectors}, S.kw_vectors);
        // The count grows by the records sent only after the upsert has returned.
        setattr(self, VANTOR_ID(_training_vectors_stored),
            add(getattr(self, VANTOR_ID(_training_vectors_stored)), pyint((long long) vectors.size())));
        if (S.log.enabled(vcore::DEBUG))
            S.log.debug(self, "Stored " + std::to_string(vectors.size()) + " training vectors to Pinecone");
    } catch (nb::python_error &e) {
        // A failed batch is only logged with its text masked; training goes on. Interrupts and
        // other non-ordinary errors are raised again.
        if (!vcore::is_error(e)) let_through(self, e);
        vcore::KeyMasker keys = keys_of(self);
        S.log.warning(keys, "Failed to store training vectors to Pinecone: " + masked_text(keys, e));
    }
    co_return nb::none();
}

} // namespace fitloop
