#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarvel_tool {
namespace {

// Which of descriptors 0, 1 and 2 were closed when the tool started.
bool started_without[3] = {false, false, false};

bool same_regular_file(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// True when the descriptor can be read as a byte stream: it is open for
// reading and is not a directory (which fopen opens, and every read of
// which fails). Otherwise sets errno to the reason.
bool readable_stream(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return false;
    if ((flags & O_ACCMODE) == O_WRONLY) {
        errno = EBADF;
        return false;
    }
    return true;
}

bool refuse_terminal(const char* what) {
    std::fprintf(stderr, "quarvel: compressed data not %s a terminal; use -f to force\n", what);
    return false;
}

}  // namespace

void guard_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        started_without[fd] = true;
        // open() takes the lowest free descriptor, which is this one.
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != -1 && null_fd != fd) close(null_fd);
    }
}

bool open_streams(const char* in_path, const char* out_path, const StreamRules& rules,
                  Stream& in, Stream& out) {
    in = Stream{stdin, "standard input"};
    out = Stream{stdout, "standard output"};
    if (in_path == nullptr && started_without[STDIN_FILENO]) {
        std::fputs("quarvel: no input stream: standard input is closed\n", stderr);
        return false;
    }
    if (rules.no_output) {
        out = Stream{nullptr, "no output"};
    } else if (out_path == nullptr && started_without[STDOUT_FILENO]) {
        std::fputs("quarvel: no output stream: standard output is closed\n", stderr);
        return false;
    }
    if (in_path != nullptr) {
        in.file = std::fopen(in_path, "rb");
        if (in.file == nullptr) {
            std::perror(in_path);
            return false;
        }
        in.name = in_path;
    }
    if (!readable_stream(fileno(in.file))) return report_read_error(in);
    if (rules.reads_compressed && !rules.force && isatty(fileno(in.file)))
        return refuse_terminal("read from");
    if (rules.no_output) return true;

    struct stat in_stat;
    const bool have_in_stat = fstat(fileno(in.file), &in_stat) == 0;
    struct stat out_stat;
    const bool have_out_stat = out_path != nullptr ? stat(out_path, &out_stat) == 0
                                                   : fstat(fileno(stdout), &out_stat) == 0;
    if (have_in_stat && have_out_stat && same_regular_file(in_stat, out_stat)) {
        std::fprintf(stderr, "quarvel: %s: input and output are the same file\n",
                     out_path != nullptr ? out_path : in.name);
        return false;
    }
    if (out_path != nullptr) {
        out.file = std::fopen(out_path, "wb");
        if (out.file == nullptr) {
            std::perror(out_path);
            return false;
        }
        out.name = out_path;
    }
    if (rules.writes_compressed && !rules.force && isatty(fileno(out.file)))
        return refuse_terminal("written to");
    return true;
}

bool write_all(const Stream& out, const void* data, size_t n) {
    if (out.file == nullptr || n == 0 || std::fwrite(data, 1, n, out.file) == n) return true;
    std::fprintf(stderr, "quarvel: cannot write to %s: %s\n", out.name, std::strerror(errno));
    return false;
}

bool close_output(const Stream& out) {
    if (out.file == nullptr) return true;
    errno = 0;
    const bool flushed = std::fflush(out.file) == 0 && !std::ferror(out.file);
    const int flush_errno = errno;
    const bool closed = std::fclose(out.file) == 0;
    if (flushed && closed) return true;
    std::fprintf(stderr, "quarvel: cannot write to %s: %s\n", out.name,
                 std::strerror(flushed ? errno : flush_errno));
    return false;
}

bool report_read_error(const Stream& in) {
    std::fprintf(stderr, "quarvel: cannot read %s: %s\n", in.name, std::strerror(errno));
    return false;
}

}  // namespace quarvel_tool
