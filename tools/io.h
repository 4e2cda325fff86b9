// Streams of the command-line tool: opening the paths and checked writes.
#ifndef QUARVEL_TOOLS_IO_H
#define QUARVEL_TOOLS_IO_H

#include <cstddef>
#include <cstdio>

namespace quarvel_tool {

// One end of the run: a stream and the name messages give it.
struct Stream {
    std::FILE* file;
    const char* name;  // the path, or "standard input" / "standard output"
};

// Opens the input ("rb") and then the output ("wb"); a null path means the
// standard stream. Refuses to open an output that is the input's own file,
// which opening it would truncate before it is read. On failure prints the
// reason and returns false; the output is then neither created nor touched.
bool open_streams(const char* in_path, const char* out_path, Stream& in, Stream& out);

// Writes n bytes; on failure prints a message naming the output.
bool write_all(const Stream& out, const void* data, size_t n);

// Flushes and closes the output, reporting any error that surfaces there.
bool close_output(const Stream& out);

// Prints a read error of the input and returns false.
bool report_read_error(const Stream& in);

}  // namespace quarvel_tool

#endif  // QUARVEL_TOOLS_IO_H
