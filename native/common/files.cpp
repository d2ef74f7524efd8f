// Whole-file writes: a temporary file in the same folder, renamed over the
// target once written, and the sweep of what killed saves left behind.
#include "vcore.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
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

// Temporary files of this process whose save still runs (saves run with the
// interpreter's lock released, so threads may save at once).
std::mutex live_mutex;
std::set<std::string> live_temporaries;

// A temporary file of `base` is ".<base>.<pid>.<n>.tmp": the pid, or none.
long owner_of(const char *name, const std::string &base) {
    size_t n = std::strlen(name);
    if (n < base.size() + 6 || name[0] != '.' || base.compare(0, base.size(), name + 1, base.size()) != 0 ||
        name[base.size() + 1] != '.' || std::strcmp(name + n - 4, ".tmp") != 0)
        return -1;
    const char *p = name + base.size() + 2, *end = name + n - 4;
    long pid = 0;
    int fields = 0;
    for (; p <= end; ++fields) {
        const char *q = p;
        while (q < end && *q >= '0' && *q <= '9') ++q;
        if (q == p || (q != end && *q != '.')) return -1;
        if (fields == 0)
            for (const char *d = p; d < q; ++d) pid = pid * 10 + (*d - '0');
        p = q + 1;
    }
    return fields == 2 ? pid : -1;
}

// Removes the temporary files that earlier saves of `base` left behind when
// they were killed: those of processes that are gone, and this process's
// own that no save is writing.
void sweep_stale(const std::string &dir, const std::string &base) {
    DIR *d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    const long self = (long) getpid();
    while (dirent *e = ::readdir(d)) {
        long pid = owner_of(e->d_name, base);
        if (pid <= 0) continue;
        std::string full = dir + e->d_name;
        if (pid == self) {
            std::lock_guard<std::mutex> lock(live_mutex);
            if (live_temporaries.count(full)) continue;
        } else if (::kill((pid_t) pid, 0) == 0 || errno != ESRCH) {
            continue; // a live process may be saving this very file
        }
        ::unlink(full.c_str());
    }
    ::closedir(d);
}

// A path-like object as open() converts it: os.fspath, then the file
// system encoding for a str.
std::string fs_path(nb::handle path) {
    nb::object fs = own(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(fs.ptr())) fs = own(PyUnicode_EncodeFSDefault(fs.ptr()));
    return std::string(PyBytes_AS_STRING(fs.ptr()), (size_t) PyBytes_GET_SIZE(fs.ptr()));
}

} // namespace

AtomicFile::AtomicFile(const std::string &path) : path_(path) {
    // The C calls would stop at a NUL and write elsewhere; open() refuses too.
    if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    size_t slash = path.rfind('/');
    dir_ = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    tmp_ = dir_ + "." + base_ + "." + std::to_string(getpid()) + "." + std::to_string(tmp_counter++) + ".tmp";
    {
        std::lock_guard<std::mutex> lock(live_mutex);
        live_temporaries.insert(tmp_);
    }
    int err = 0, fd;
    Py_BEGIN_ALLOW_THREADS
    // A file rewritten keeps its permission bits; a new one gets the umask's.
    struct stat old;
    bool had = ::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
    } else if (had && ::fchmod(fd, old.st_mode & 07777) != 0) {
        err = errno;
        ::close(fd);
        ::unlink(tmp_.c_str());
    }
    Py_END_ALLOW_THREADS
    if (err) {
        forget();
        raise_os(err, path_);
    }
    fd_ = fd;
}

AtomicFile::AtomicFile(nb::handle path) : AtomicFile(fs_path(path)) {}

AtomicFile::~AtomicFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(tmp_.c_str());
    forget();
}

void AtomicFile::forget() noexcept {
    std::lock_guard<std::mutex> lock(live_mutex);
    live_temporaries.erase(tmp_);
}

void AtomicFile::fail(int err) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
    fd_ = -1;
    forget();
    raise_os(err, path_);
}

void AtomicFile::write(std::string_view data) {
    if (fd_ < 0) raise(PyExc_ValueError, "write to a closed file");
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd_, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += w;
        left -= (size_t) w;
    }
    Py_END_ALLOW_THREADS
    if (err) fail(err);
}

void AtomicFile::commit() {
    if (fd_ < 0) raise(PyExc_ValueError, "commit of a closed file");
    int err = 0;
    int fd = fd_;
    fd_ = -1;
    Py_BEGIN_ALLOW_THREADS
    if (::close(fd) != 0) err = errno;
    if (!err && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp_.c_str());
    Py_END_ALLOW_THREADS
    forget();
    if (err) raise_os(err, path_);
    Py_BEGIN_ALLOW_THREADS
    sweep_stale(dir_, base_);
    Py_END_ALLOW_THREADS
}

void write_file_atomic(const std::string &path, std::string_view data) {
    AtomicFile f(path);
    f.write(data);
    f.commit();
}

void write_file_atomic(nb::handle path, std::string_view data) { write_file_atomic(fs_path(path), data); }

} // namespace vcore
