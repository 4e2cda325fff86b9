#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "progress.h"

namespace quarvel_tool {
namespace {

// Which of descriptors 0, 1 and 2 were closed when the tool started.
bool started_without[3] = {false, false, false};

// True when the file system of fd makes its files' contents as they are
// read (/proc, /sys and their kin): the size of such a file is 0 or a page,
// whatever a read gives, so it says nothing of where its end is.
bool size_is_made_up(int fd) {
#ifdef __linux__
    // The f_type of each such file system.
    constexpr unsigned long kMadeUpSizes[] = {
        0x9fa0,      // proc
        0x62656572,  // sysfs
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x62656570,  // configfs
        0x0027e0eb,  // cgroup
        0x63677270,  // cgroup2
        0xcafe4a11,  // bpf
        0x6165676c,  // pstore
        0xde5e81e4,  // efivarfs
    };
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    // f_type is signed on some targets: compare its low 32 bits.
    const auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
    for (const unsigned long t : kMadeUpSizes)
        if (type == t) return true;
#else
    (void)fd;
#endif
    return false;
}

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

// The stop signal caught first, or 0. Written by the handler on whatever
// thread the signal came to, read by every thread of the run.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from the signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "used from the signal handler");
static_assert(std::atomic<const char*>::is_always_lock_free, "read by the watchdog");
// The pipe the handler writes to; a wait on a pipe or socket polls its read
// end beside its descriptor. Nothing ever reads it: once written, it wakes
// every such wait, on every thread, from then on.
int wake[2] = {-1, -1};
// The watchdog's own pipe: the handler writes a byte a signal, which the
// watchdog alone reads.
int alarm_pipe[2] = {-1, -1};
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored by default, so one that comes from elsewhere changes nothing.
constexpr int NUDGE = SIGURG;
// How long the run has, after a stop signal, to unwind and end by itself
// before the watchdog ends it. Unwinding takes the block each thread is
// coding (milliseconds, tens under a sanitizer); the whole, watchdog
// included, stays well inside the second a signal is given.
constexpr int GRACE_MS = 300;
// The watchdog's stack: it calls little more than write and unlink.
constexpr size_t WATCHDOG_STACK = size_t{256} << 10;

// What a stop leaves behind: set once the output is open, read by
// whichever thread ends the run. An output the tool created is removed;
// any other keeps what was written to it.
std::atomic<const char*> created_output{nullptr};
std::atomic<const char*> kept_output{nullptr};
// Taken by the one thread that ends the run on a stop signal: the run's own
// (stop_now) or the watchdog's, whichever comes first.
std::atomic<bool> ending{false};
// What strsignal says of each stop signal, taken before any is caught.
const char* signal_names[std::size(STOP_SIGNALS)] = {};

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

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    int none = 0;
    caught.compare_exchange_strong(none, sig);
    const char byte = 0;
    // Non-blocking: a full pipe already wakes every wait.
    [[maybe_unused]] ssize_t n = write(wake[1], &byte, 1);
    n = write(alarm_pipe[1], &byte, 1);
    reading.nudge();
    writing.nudge();
    errno = saved;
}

// Its arrival is all: the interrupted call sees the stop signal.
extern "C" void on_nudge(int) {}

// Appends text to the message being made in buffer (of capacity bytes, at
// *used), cut at its end.
void append(char* buffer, size_t capacity, size_t* used, const char* text) {
    while (*text != '\0' && *used < capacity) buffer[(*used)++] = *text++;
}

// Ends the process by sig: removes an output the tool created and says what
// became of the output, on standard error's descriptor (no stdio: a thread
// left stuck may hold its lock), then takes the signal's default action.
// Only the first caller does it; any other waits here for the end.
[[noreturn]] void end_by_signal(int sig) {
    bool no = false;
    if (!ending.compare_exchange_strong(no, true))
        for (;;) pause();
    progress_abandon();
    const char* name = "stopped";
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
        if (STOP_SIGNALS[i] == sig && signal_names[i] != nullptr) name = signal_names[i];
    char message[4096 + 128];
    size_t used = 0;
    append(message, sizeof message - 1, &used, "quarvel: ");
    append(message, sizeof message - 1, &used, name);
    const char* removable = created_output.load();
    const char* kept = kept_output.load();
    if (removable != nullptr && unlink(removable) == 0) {
        append(message, sizeof message - 1, &used, ": removed ");
        append(message, sizeof message - 1, &used, removable);
    } else if (kept != nullptr) {
        append(message, sizeof message - 1, &used, ": ");
        append(message, sizeof message - 1, &used, kept);
        append(message, sizeof message - 1, &used, " keeps what was written before");
    }
    message[used++] = '\n';
    for (size_t at = 0; at < used;) {
        const ssize_t n = write(STDERR_FILENO, message + at, used - at);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) at += static_cast<size_t>(n);
    }
    // Only now the default action: a second signal before this point would
    // have ended the tool with its output left behind.
    for (const int s : STOP_SIGNALS) signal(s, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
    _exit(128 + sig);  // the signal is blocked or ignored by whoever started the tool
}

// The watchdog: a thread that, once a stop signal came, gives the run
// GRACE_MS to end by itself, and then ends it, whatever its threads are
// waiting on (a read that never returns, a wait inside the library). A
// second signal ends it at once. Every signal is blocked on this thread, so
// its waits are never interrupted and the handler never runs here.
extern "C" void* watch_for_stop(void*) {
    char byte;
    while (read(alarm_pipe[0], &byte, 1) != 1)
        if (errno != EINTR) return nullptr;
    struct pollfd second = {alarm_pipe[0], POLLIN, 0};
    while (poll(&second, 1, GRACE_MS) < 0 && errno == EINTR) {
    }
    end_by_signal(caught.load());
}

// The run ended by returning from main, its output whole: the watchdog
// stands down, and from here a stop signal has its default action (what is
// left is exit's own work). One that came after the run's last look, the
// output already closed, changes nothing. Once the watchdog has begun to
// end the run, it is left to finish.
void on_exit_path() {
    bool no = false;
    if (!ending.compare_exchange_strong(no, true))
        for (;;) pause();
    for (const int s : STOP_SIGNALS) signal(s, SIG_DFL);
}

// Waits until fd is ready for events or a stop signal came; false then.
// Only pipes and sockets wait here: other descriptors are ready at once
// (files) or are interrupted (terminals, devices).
bool ready(const Stream& s, short events) {
    if (caught.load() != 0) return false;
    if (!s.pollable || wake[0] == -1) return true;
    for (;;) {
        struct pollfd p[2] = {{fileno(s.file), events, 0}, {wake[0], POLLIN, 0}};
        const int n = poll(p, 2, -1);
        if (caught.load() != 0) return false;
        if (n < 0 && errno != EINTR) return true;  // the read or write says why
        if (n > 0 && p[0].revents != 0) return true;
    }
}

// True when an open failed because a stop signal interrupted it (a FIFO
// waits in open for its other end): the stop's own message is the one said.
bool stopped_opening() { return errno == EINTR && caught.load() != 0; }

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
            if (!stopped_opening()) std::perror(in_path);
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
    // A pseudo-file is read in order to its end, as a pipe is: its size is
    // no length to read at offsets to, nor one whose change means anything.
    if (have_in_stat && S_ISREG(in_stat.st_mode) && !size_is_made_up(fileno(in.file))) {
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
            if (!stopped_opening()) std::perror(out_path);
            return false;
        }
        out.name = out_path;
        out.path = out_path;
    }
    if (out.created) created_output.store(out.path);
    kept_output.store(out.name);
    out.pollable = pipe_or_socket(out.file);
    if (rules.writes_compressed && !rules.force && isatty(fileno(out.file)))
        return refuse_terminal("written to");
    return true;
}

bool catch_stop_signals() {
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) signal_names[i] = strsignal(STOP_SIGNALS[i]);
    if (pipe(wake) != 0) {
        wake[0] = wake[1] = -1;
        return false;
    }
    if (pipe(alarm_pipe) != 0) {
        close(wake[0]);
        close(wake[1]);
        wake[0] = wake[1] = alarm_pipe[0] = alarm_pipe[1] = -1;
        return false;
    }
    for (const int fd : {wake[0], wake[1], alarm_pipe[0], alarm_pipe[1]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(wake[1], F_SETFL, O_NONBLOCK);
    fcntl(alarm_pipe[1], F_SETFL, O_NONBLOCK);

    // The watchdog starts with every signal blocked, which it keeps.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, WATCHDOG_STACK);
    pthread_t watchdog;
    const bool watching = pthread_create(&watchdog, &attr, watch_for_stop, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!watching) {
        for (const int fd : {wake[0], wake[1], alarm_pipe[0], alarm_pipe[1]}) close(fd);
        wake[0] = wake[1] = alarm_pipe[0] = alarm_pipe[1] = -1;
        return false;
    }
    std::atexit(on_exit_path);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
    for (const int sig : STOP_SIGNALS) {
        // A signal ignored by whoever started the tool stays ignored: nohup
        // ignores SIGHUP, a shell without job control SIGINT for a job it
        // runs in the background, so that they outlive the terminal.
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    sa.sa_handler = on_nudge;
    sigaction(NUDGE, &sa, nullptr);
    return true;
}

int stop_signal() { return caught.load(); }

void stop_now(int sig) { end_by_signal(sig); }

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
    if (caught.load() != 0) return ECANCELED;
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
        const ssize_t n = pread(fileno(in.file), buffer, capacity, static_cast<off_t>(offset));
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
        if (caught.load() != 0) return ECANCELED;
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
