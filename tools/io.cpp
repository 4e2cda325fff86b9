#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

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

bool report_read_error(const Stream& in) {
    std::fprintf(stderr, "quarvel: cannot read %s: %s\n", in.name, std::strerror(errno));
    return false;
}

// Opens path for writing, replacing what it holds; notes whether this made
// the file, so that only a file the tool made is removed when it is stopped.
std::FILE* open_output(const char* path, bool* created) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd != -1) {
        std::FILE* f = fdopen(fd, "wb");
        if (f == nullptr) {
            const int e = errno;
            close(fd);
            unlink(path);
            errno = e;
        }
        *created = f != nullptr;
        return f;
    }
    *created = false;
    return errno == EEXIST ? std::fopen(path, "wb") : nullptr;
}

// ---- Stop signals ----

volatile sig_atomic_t caught = 0;
// The pipe the handler writes to; a wait on a pipe or socket polls its read
// end beside its descriptor. Nothing ever reads it: once written, it wakes
// every such wait, on every thread, from then on.
int wake[2] = {-1, -1};
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored by default, so one that comes from elsewhere changes nothing.
constexpr int NUDGE = SIGURG;

// A read of a terminal cannot wait in poll (a terminal set to end a read
// after a pause gives no poll event for it), so it is interrupted: the
// handler, running on whatever thread the signal came to, sends NUDGE to
// the thread that reads and the one that writes, whose read or write then
// returns EINTR (the nudge's own handler does nothing more, so nudges never
// bounce between the two). Each is recorded by its first read or write; a
// run has one of each. Every stop signal nudges again: one that came just
// before a read began is caught up with by the next.
struct IoThread {
    std::atomic<int> state{0};  // 0: none yet, 1: being recorded, 2: `thread` is set
    pthread_t thread;

    void record() {
        int none = 0;
        if (state.load(std::memory_order_acquire) == 2 ||
            !state.compare_exchange_strong(none, 1, std::memory_order_acq_rel))
            return;
        thread = pthread_self();
        state.store(2, std::memory_order_release);
    }
    void nudge() const {
        if (state.load(std::memory_order_acquire) == 2 && !pthread_equal(thread, pthread_self()))
            pthread_kill(thread, NUDGE);
    }
};
IoThread reading, writing;
static_assert(std::atomic<int>::is_always_lock_free, "used from the signal handler");

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    if (caught == 0) caught = sig;
    const char byte = 0;
    // Non-blocking: a full pipe already wakes every wait.
    [[maybe_unused]] const ssize_t n = write(wake[1], &byte, 1);
    reading.nudge();
    writing.nudge();
    errno = saved;
}

// Its arrival is all: the interrupted call sees the stop signal.
extern "C" void on_nudge(int) {}

// Waits until fd is ready for events or a stop signal came; false then.
// Only pipes and sockets wait here: other descriptors are ready at once
// (files) or are interrupted (terminals, devices).
bool ready(const Stream& s, short events) {
    if (caught != 0) return false;
    if (!s.pollable || wake[0] == -1) return true;
    for (;;) {
        struct pollfd p[2] = {{fileno(s.file), events, 0}, {wake[0], POLLIN, 0}};
        const int n = poll(p, 2, -1);
        if (caught != 0) return false;
        if (n < 0 && errno != EINTR) return true;  // the read or write says why
        if (n > 0 && p[0].revents != 0) return true;
    }
}

bool pipe_or_socket(std::FILE* f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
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
    in = Stream{stdin, "standard input", nullptr, false, false, false, 0, 0};
    out = Stream{stdout, "standard output", nullptr, false, false, false, 0, 0};
    if (in_path == nullptr && started_without[STDIN_FILENO]) {
        std::fputs("quarvel: no input stream: standard input is closed\n", stderr);
        return false;
    }
    if (rules.no_output) {
        out = Stream{nullptr, "no output", nullptr, false, false, false, 0, 0};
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
        in.path = in_path;
    }
    if (!readable_stream(fileno(in.file))) return report_read_error(in);
    in.pollable = pipe_or_socket(in.file);
    if (rules.reads_compressed && !rules.force && isatty(fileno(in.file)))
        return refuse_terminal("read from");

    struct stat in_stat;
    const bool have_in_stat = fstat(fileno(in.file), &in_stat) == 0;
    if (have_in_stat && S_ISREG(in_stat.st_mode)) {
        const off_t at = lseek(fileno(in.file), 0, SEEK_CUR);
        in.regular = at >= 0;
        in.size_at_start = in_stat.st_size;
        in.start = at >= 0 ? at : 0;
    }
    if (rules.no_output) return true;

    struct stat out_stat;
    const bool have_out_stat = out_path != nullptr ? stat(out_path, &out_stat) == 0
                                                   : fstat(fileno(stdout), &out_stat) == 0;
    if (have_in_stat && have_out_stat && same_regular_file(in_stat, out_stat)) {
        std::fprintf(stderr, "quarvel: %s: input and output are the same file\n",
                     out_path != nullptr ? out_path : in.name);
        return false;
    }
    if (out_path != nullptr) {
        out.file = open_output(out_path, &out.created);
        if (out.file == nullptr) {
            std::perror(out_path);
            return false;
        }
        out.name = out_path;
        out.path = out_path;
    }
    out.pollable = pipe_or_socket(out.file);
    if (rules.writes_compressed && !rules.force && isatty(fileno(out.file)))
        return refuse_terminal("written to");
    return true;
}

bool catch_stop_signals() {
    if (pipe(wake) != 0) {
        wake[0] = wake[1] = -1;
        return false;
    }
    for (const int fd : wake) fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(wake[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
    for (const int sig : STOP_SIGNALS) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_nudge;
    sigaction(NUDGE, &sa, nullptr);
    return true;
}

int stop_signal() { return caught; }

void stop_now(const Stream& out, int sig) {
    // No handler from here on: a second signal ends the tool at once.
    for (const int s : STOP_SIGNALS) signal(s, SIG_DFL);
    if (out.created && unlink(out.path) == 0)
        std::fprintf(stderr, "quarvel: %s: removed %s\n", strsignal(sig), out.path);
    else if (out.file != nullptr)
        std::fprintf(stderr, "quarvel: %s: %s keeps what was written before\n", strsignal(sig),
                     out.name);
    else
        std::fprintf(stderr, "quarvel: %s\n", strsignal(sig));
    std::fflush(stderr);
    raise(sig);
    _exit(128 + sig);  // the signal is blocked or ignored by whoever started the tool
}

int read_some(const Stream& in, void* buffer, size_t capacity, size_t* got) {
    *got = 0;
    const int fd = fileno(in.file);
    reading.record();
    for (;;) {
        if (!ready(in, POLLIN)) return ECANCELED;
        const ssize_t n = read(fd, buffer, capacity);
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR && errno != EAGAIN) return errno;
    }
}

int read_some_at(const Stream& in, uint64_t offset, void* buffer, size_t capacity, size_t* got) {
    *got = 0;
    if (caught != 0) return ECANCELED;
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
        const ssize_t n = pread(fileno(in.file), buffer, capacity, static_cast<off_t>(offset));
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
        if (caught != 0) return ECANCELED;
    }
}

void set_input_position(const Stream& in, uint64_t consumed) {
    if (in.regular) lseek(fileno(in.file), in.start + static_cast<off_t>(consumed), SEEK_SET);
}

int write_all(const Stream& out, const void* data, size_t n) {
    if (out.file == nullptr) return 0;
    const int fd = fileno(out.file);
    const auto* p = static_cast<const unsigned char*>(data);
    writing.record();
    while (n > 0) {
        if (!ready(out, POLLOUT)) return ECANCELED;
        const ssize_t put = write(fd, p, n);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        if (put == 0) return EIO;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

bool close_output(const Stream& out) {
    if (out.file == nullptr) return true;
    // Everything went through the descriptor: the stdio buffer is empty,
    // and fclose reports what close does.
    if (std::fclose(out.file) == 0) return true;
    std::fprintf(stderr, "quarvel: cannot write to %s: %s\n", out.name, std::strerror(errno));
    return false;
}

bool input_changed(const Stream& in, uint64_t bytes_read, bool read_to_end) {
    if (!in.regular) return false;
    struct stat st;
    if (fstat(fileno(in.file), &st) != 0) return false;
    const auto held = static_cast<unsigned long long>(in.size_at_start - in.start);
    if (st.st_size != in.size_at_start) {
        std::fprintf(stderr,
                     "quarvel: %s changed size during the run, from %lld to %lld bytes; the "
                     "output does not match it\n",
                     in.name, static_cast<long long>(in.size_at_start),
                     static_cast<long long>(st.st_size));
        return true;
    }
    if (read_to_end && bytes_read != held) {
        std::fprintf(stderr,
                     "quarvel: %s gave %llu bytes, not the %llu it held; it changed during "
                     "the run, and the output does not match it\n",
                     in.name, static_cast<unsigned long long>(bytes_read), held);
        return true;
    }
    return false;
}

}  // namespace quarvel_tool
