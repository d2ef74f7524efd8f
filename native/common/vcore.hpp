// Shared core of the vantor extension modules: argument checks, the
// interpreter's text forms, the JSON text writer, whole-file writes, value
// records and logging. Every module links this once.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace vcore {

// ---------------------------------------------------------------- errors
// Raise with the interpreter's error indicator already set.
[[noreturn]] void raise_current();
[[noreturn]] void raise(PyObject *exc_type, const std::string &msg);

// ---------------------------------------------------------------- arguments
// Type name as the interpreter shows it (`type(v).__name__`).
std::string py_type_name(nb::handle v);

// TypeError "Argument '{name}' has incorrect type (expected {type}, got {...})".
[[noreturn]] void type_mismatch(nb::handle v, const char *name, const char *expected);

// Integer parameter: an int as it is; any other number truncated toward zero
// (NaN and infinities raise the host's ValueError/OverflowError); anything
// else raises the TypeError above. Returns an exact Python int.
nb::object arg_int(nb::handle v, const char *name);
long long arg_ll(nb::handle v, const char *name);
// Double parameter: the interpreter's float conversion and its TypeError.
double arg_double(nb::handle v);
// Exact-type parameters (subtypes refused); the _opt forms also take None.
nb::str arg_str(nb::handle v, const char *name);
nb::object arg_opt_str(nb::handle v, const char *name);
nb::list arg_list(nb::handle v, const char *name);
nb::dict arg_dict(nb::handle v, const char *name);
nb::object arg_opt_dict(nb::handle v, const char *name);

// ---------------------------------------------------------------- text forms
std::string str_of(nb::handle v);                       // str(v)
std::string fixed(double x, int decimals);              // f"{x:.{decimals}f}"
std::string format_obj(nb::handle v, const char *spec); // format(v, spec)
std::string float_repr(double x);                       // repr(float)
void append_float_repr(std::string &out, double x);
void append_int(std::string &out, long long v);

// ---------------------------------------------------------------- JSON
// Text of json.dumps(value, indent=2), byte for byte.
std::string json_dumps(nb::handle value);

// Incremental writer with the same layout, for callers that write their own
// records without building maps first.
class JsonWriter {
public:
    std::string out;

    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void key(std::string_view k);   // member name, then ": "
    void key_obj(nb::handle k);     // a map key as json.dumps converts it
    void value(nb::handle v);       // any JSON-able Python value
    void value_null() { item(); out += "null"; }
    void value_bool(bool b) { item(); out += b ? "true" : "false"; }
    void value_int(long long v) { item(); append_int(out, v); }
    void value_double(double d);
    void value_str(std::string_view utf8);

private:
    std::string any_; // per open container: '1' once it holds an item
    std::vector<PyObject *> markers_; // containers being written (cycle check)
    bool after_key_ = false;
    void open(char c);
    void close(char c);
    void item();
    void newline_indent(int d);
    void value_rec(nb::handle v, int guard);
};

void append_json_string(std::string &out, nb::handle s);
void append_json_string_utf8(std::string &out, std::string_view s);
void append_json_double(std::string &out, double d);

// ---------------------------------------------------------------- files
// Writes the file whole through a temporary file in the same folder and a
// rename, so a failed write never leaves a partial file behind. Raises
// OSError (naming `path`) on failure.
void write_file_atomic(const std::string &path, std::string_view data);

// ---------------------------------------------------------------- records
struct Field {
    const char *name;
    const char *annotation;
    enum Kind { Required, Value, Factory } kind = Required;
    nb::object dflt = nb::none(); // default value, or factory for Factory
    bool repr = true;
};
// A dataclass made by the host's `dataclasses`, placed in `module`.
nb::object make_record(const char *module, const char *name,
                       std::initializer_list<Field> fields,
                       nb::handle namespace_ = nb::handle());

// ---------------------------------------------------------------- enums
nb::object make_str_enum(const char *module, const char *name,
                         std::initializer_list<std::pair<const char *, const char *>> members);

// ---------------------------------------------------------------- logging
enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

class Logger {
public:
    Logger() = default;
    explicit Logger(const char *name);
    bool enabled(int level) const;
    void log(int level, std::string_view msg) const;
    void debug(std::string_view m) const { log(DEBUG, m); }
    void info(std::string_view m) const { log(INFO, m); }
    void warning(std::string_view m) const { log(WARNING, m); }
    void error(std::string_view m) const { log(ERROR, m); }
    nb::object object() const { return lg_; }

private:
    nb::object lg_;
};

// ---------------------------------------------------------------- misc
double now_s();                  // time.time()
double perf_s();                 // time.perf_counter()
nb::object import_attr(const char *module, const char *attr);

} // namespace vcore
