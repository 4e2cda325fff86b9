// Streams of the command-line tool: opening the paths and checked writes.
#ifndef QUARVEL_TOOLS_IO_H
#define QUARVEL_TOOLS_IO_H

#include <cstddef>
#include <cstdio>

namespace quarvel_tool {

// One end of the run: a stream and the name messages give it. An output
// whose file is null takes every write and keeps nothing (testing a stream).
struct Stream {
    std::FILE* file;
    const char* name;  // the path, or "standard input" / "standard output"
};

// Run once at start-up, before anything is opened or printed: notes which of
// standard input, output and error the tool was started without, and puts
// /dev/null on their descriptors, so that no file the tool opens takes
// their place (and the report line cannot land in an output file).
void guard_standard_descriptors();

// How the run uses its streams.
struct StreamRules {
    bool reads_compressed;   // decompressing or testing: the input is a frame stream
    bool writes_compressed;  // compressing: the output is a frame stream
    bool no_output;          // testing: no output is opened, nothing is written
    bool force;              // a frame stream may come from or go to a terminal
};

// Opens the input ("rb") and then the output ("wb"); a null path means the
// standard stream. Before the output is opened it refuses an input that
// cannot be read as a stream (a directory, say), a frame stream read from a
// terminal unless rules.force, and an output that is the input's own file,
// which opening it would truncate before it is read; after, a frame stream
// written to a terminal unless rules.force. Refuses a standard stream the
// tool was started without. With rules.no_output, out gets a null file and
// out_path is not opened. On failure prints the reason and returns false;
// nothing has been read then.
bool open_streams(const char* in_path, const char* out_path, const StreamRules& rules,
                  Stream& in, Stream& out);

// Writes n bytes; on failure prints a message naming the output.
bool write_all(const Stream& out, const void* data, size_t n);

// Flushes and closes the output, reporting any error that surfaces there.
bool close_output(const Stream& out);

// Prints a read error of the input and returns false.
bool report_read_error(const Stream& in);

}  // namespace quarvel_tool

#endif  // QUARVEL_TOOLS_IO_H
