// Streams of the command-line tool: opening the paths, reads and writes that
// a stop signal (Ctrl-C, kill, a closed terminal) ends at once, and what the
// run leaves behind when it is stopped.
#ifndef QUARVEL_TOOLS_IO_H
#define QUARVEL_TOOLS_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quarvel_tool {

// One end of the run: a stream and the name messages give it. An output
// whose file is null takes every write and keeps nothing (testing a stream).
// The data goes through the file's descriptor, never its stdio buffer.
struct Stream {
    std::FILE* file;
    const char* name;      // the path, or "standard input" / "standard output"
    const char* path;      // the path opened, null for a standard stream
    bool created;          // the output did not exist before the tool opened it
    bool pollable;         // a pipe or a socket, which a read or write may wait on
    bool regular;          // a regular file whose size is its length (no file of /proc or /sys)
    off_t size_at_start;   // regular: its size when opened
    off_t start;           // regular: the position the run starts from
};

// Run once at start-up, before anything is opened or printed: notes which of
// standard input, output and error the tool was started without, and puts
// /dev/null on their descriptors, so that no file the tool opens takes
// their place (and the report line cannot land in an output file).
void guard_standard_descriptors();

// How the run uses its streams.
struct StreamRules {
    bool reads_compressed;   // decompressing, testing or listing: the input is a frame stream
    bool writes_compressed;  // compressing: the output is a frame stream
    bool no_output;          // testing or listing: no output is opened, nothing is written
    bool force;              // a frame stream may come from or go to a terminal
};

// Opens the input ("rb") and then the output ("wb"); a null path means the
// standard stream. Before the output is opened it refuses an input that
// cannot be read as a stream (a directory, say), a frame stream read from a
// terminal unless rules.force, and an output that is the input's own file,
// which opening it would truncate before it is read; after, a frame stream
// written to a terminal unless rules.force. Refuses a standard stream the
// tool was started without. With rules.no_output, out gets a null file and
// out_path is not opened. An existing output file is replaced; out.created
// tells whether the tool made it. On failure prints the reason and returns
// false; nothing has been read then.
bool open_streams(const char* in_path, const char* out_path, const StreamRules& rules,
                  Stream& in, Stream& out);

// ---- Stop signals --------------------------------------------------------
//
// SIGINT, SIGTERM and SIGHUP are caught instead of ending the tool at once,
// so that it can remove an output it created. The handler only notes the
// signal, wakes every read_some and write_all waiting on their descriptor
// (through a pipe it writes a byte to), which then fail with ECANCELED, and
// wakes the watchdog. The run then unwinds as on any failure, and the tool
// ends by the same signal (stop_now). When it has not within 300 ms (a read
// that never returns, a wait that nothing ends), the watchdog, a thread of
// its own, does what stop_now does; at once on a second signal. Either way
// the tool ends within a second of the signal, whatever its threads do.

// Installs the handlers (without SA_RESTART), the pipes and the watchdog.
// Returns false when one of them cannot be had: the signals then keep their
// default action.
bool catch_stop_signals();

// The stop signal caught, or 0.
int stop_signal();

// Ends the tool by the signal caught: removes the output when the tool
// created it (open_streams notes that) and says what became of it, then
// takes the signal's default action (the status a shell shows for a process
// ended by it). Called by the watchdog first, it waits for the end there.
[[noreturn]] void stop_now(int signal);

// ---- Data ----------------------------------------------------------------

// Reads up to capacity bytes of in into buffer: *got 0 at the end. Returns
// 0, an errno value, or ECANCELED when a stop signal came.
int read_some(const Stream& in, void* buffer, size_t capacity, size_t* got);

// The same for a regular file, from its byte `offset` (pread: the file's
// position does not move), on any thread.
int read_some_at(const Stream& in, uint64_t offset, void* buffer, size_t capacity, size_t* got);

// Puts a regular input's position `consumed` bytes past where the run
// started, where reading it in order would have left it.
void set_input_position(const Stream& in, uint64_t consumed);

// Writes all n bytes to out (nothing for a null file). Returns 0, an errno
// value, or ECANCELED when a stop signal came.
int write_all(const Stream& out, const void* data, size_t n);

// Closes the output, reporting any error that surfaces there.
bool close_output(const Stream& out);

// When the input is a regular file whose size changed since it was opened,
// or, after a run that read it to its end (read_to_end), gave other than
// the bytes it held (bytes_read of them), warns and returns true: what was
// written is not what the file holds.
bool input_changed(const Stream& in, uint64_t bytes_read, bool read_to_end);

}  // namespace quarvel_tool

#endif  // QUARVEL_TOOLS_IO_H
