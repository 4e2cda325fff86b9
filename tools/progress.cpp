#include "progress.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quarvel_tool {
namespace {

constexpr double FIRST_DRAW_SECONDS = 1.0;  // shorter runs never show the line
constexpr double REDRAW_SECONDS = 0.1;      // at most ten lines a second

// The one line of the run. The tool runs one loop at a time, and only the
// loop's own thread touches this.
struct Line {
    bool on = false;
    std::FILE* terminal = nullptr;  // standard error itself
    std::FILE* held = nullptr;      // stands in for it while the line is on
    char* held_text = nullptr;
    size_t held_size = 0;
    struct timespec start = {};
    double next_draw = FIRST_DRAW_SECONDS;  // seconds after start
    uint64_t total = 0;  // 0 when the input's size is not known
    int width = 0;       // of the line on the terminal now
};
Line line;
// Bytes read from the input, by whichever thread reads it.
std::atomic<uint64_t> done{0};
// The width of the line now on the terminal (0: none), for progress_abandon.
std::atomic<int> drawn{0};

double seconds_since(const struct timespec& t) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - t.tv_sec) +
           static_cast<double>(now.tv_nsec - t.tv_nsec) / 1e9;
}

// The bytes from the input's position to its end, when it is a regular
// file (one whose size is its length); else 0.
uint64_t bytes_left(std::FILE* in) {
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const off_t at = ftello(in);
    return at >= 0 && st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
}

void draw(double elapsed) {
    const uint64_t read = done.load(std::memory_order_relaxed);
    const double mb = static_cast<double>(read) / 1e6;
    const double rate = mb / elapsed;
    char text[160];
    int n;
    if (line.total != 0) {
        const uint64_t percent = read >= line.total ? 100 : read * 100 / line.total;
        n = std::snprintf(text, sizeof text, "quarvel: %.1f MB of %.1f MB (%u %%), %.1f MB/s", mb,
                          static_cast<double>(line.total) / 1e6, static_cast<unsigned>(percent),
                          rate);
    } else {
        n = std::snprintf(text, sizeof text, "quarvel: %.1f MB, %.1f MB/s", mb, rate);
    }
    if (n < 0) return;
    // Blanks over what is left of a longer line before.
    std::fprintf(line.terminal, "\r%s%*s", text, line.width > n ? line.width - n : 0, "");
    if (n > line.width) line.width = n;
    std::fflush(line.terminal);
    drawn.store(line.width);
}

}  // namespace

void progress_abandon() {
    int width = drawn.exchange(0);
    if (width == 0) return;
    char blank_line[64];
    std::memset(blank_line, ' ', sizeof blank_line);
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, "\r", 1);
    for (; width > 0; width -= static_cast<int>(sizeof blank_line))
        n = write(STDERR_FILENO, blank_line,
                  std::min(sizeof blank_line, static_cast<size_t>(width)));
    n = write(STDERR_FILENO, "\r", 1);
}

void progress_begin(const Stream& in, bool enabled) {
    line = Line{};
    done.store(0, std::memory_order_relaxed);
    // Nor while the input is typed on a terminal, where the line would only
    // get in the typist's way.
    if (!enabled || !isatty(STDERR_FILENO) || isatty(fileno(in.file))) return;
    line.on = true;
    line.terminal = stderr;
    line.total = in.regular ? bytes_left(in.file) : 0;
    clock_gettime(CLOCK_MONOTONIC, &line.start);
    // Messages printed during the loop (a failure's reason) wait in memory
    // until the line is gone. With the GNU C library stderr is an ordinary
    // variable that a program may set; every message of the tool is
    // written through it.
    line.held = open_memstream(&line.held_text, &line.held_size);
    if (line.held != nullptr) stderr = line.held;
}

void progress_count(uint64_t input_bytes) {
    done.fetch_add(input_bytes, std::memory_order_relaxed);
}

void progress_update() {
    if (!line.on) return;
    const double elapsed = seconds_since(line.start);
    if (elapsed < line.next_draw) return;
    line.next_draw = elapsed + REDRAW_SECONDS;
    draw(elapsed);
}

void progress_end() {
    if (!line.on) return;
    if (line.width > 0) {
        drawn.store(0);
        std::fprintf(line.terminal, "\r%*s\r", line.width, "");
        std::fflush(line.terminal);
    }
    if (line.held != nullptr) {
        stderr = line.terminal;
        std::fclose(line.held);
        if (line.held_size > 0) std::fwrite(line.held_text, 1, line.held_size, stderr);
        std::free(line.held_text);
    }
    line = Line{};
}

}  // namespace quarvel_tool
