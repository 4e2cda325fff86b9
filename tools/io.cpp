#include "io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quarvel_tool {
namespace {

bool same_regular_file(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

bool open_streams(const char* in_path, const char* out_path, Stream& in, Stream& out) {
    in = Stream{stdin, "standard input"};
    out = Stream{stdout, "standard output"};
    if (in_path != nullptr) {
        in.file = std::fopen(in_path, "rb");
        if (in.file == nullptr) {
            std::perror(in_path);
            return false;
        }
        in.name = in_path;
    }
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
    return true;
}

bool write_all(const Stream& out, const void* data, size_t n) {
    if (n == 0 || std::fwrite(data, 1, n, out.file) == n) return true;
    std::fprintf(stderr, "quarvel: cannot write to %s: %s\n", out.name, std::strerror(errno));
    return false;
}

bool close_output(const Stream& out) {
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
