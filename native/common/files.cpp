#include "vcore.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vcore {

namespace {

[[noreturn]] void raise_os(int err, const std::string &path) {
    nb::object name = own(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t) path.size()));
    errno = err; // last: decoding may change errno
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    raise_current();
}

std::atomic<unsigned long> tmp_counter{0};

} // namespace

void write_file_atomic(const std::string &path, std::string_view data) {
    // The C calls would stop at a NUL and write elsewhere; open() refuses too.
    if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "." + base + "." + std::to_string(getpid()) + "." +
                      std::to_string(tmp_counter++) + ".tmp";

    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
    } else {
        const char *p = data.data();
        size_t left = data.size();
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            p += w;
            left -= (size_t) w;
        }
        if (::close(fd) != 0 && !err) err = errno;
        if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
        if (err) ::unlink(tmp.c_str());
    }
    Py_END_ALLOW_THREADS
    if (err) raise_os(err, path);
}

void write_file_atomic(nb::handle path, std::string_view data) {
    nb::object fs = own(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(fs.ptr())) fs = own(PyUnicode_EncodeFSDefault(fs.ptr()));
    write_file_atomic(std::string(PyBytes_AS_STRING(fs.ptr()), (size_t) PyBytes_GET_SIZE(fs.ptr())), data);
}

} // namespace vcore
