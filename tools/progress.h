// The progress line: while a long run goes on, one line on standard error,
// redrawn in place, with the input bytes done, the share of the input when
// its size is known, and the rate; erased when the run ends.
//
// Only on a terminal: when standard error is anything else, nothing of it
// is ever written. It appears once the run has taken a second and is
// redrawn at most ten times a second.
#ifndef QUARVEL_TOOLS_PROGRESS_H
#define QUARVEL_TOOLS_PROGRESS_H

#include <cstdint>

#include "io.h"

namespace quarvel_tool {

// Starts the clock of the line for a run that reads `in`. Does nothing more
// unless enabled, standard error is a terminal and `in` is not one. While the line may be
// shown, the tool's own messages on standard error are held back and
// written by progress_end, after the line is erased, so none is printed
// into it. Call it from the thread that runs the pump, before the pump
// starts any thread of its own.
void progress_begin(const Stream& in, bool enabled);

// Counts input_bytes more bytes as read from the input. Any thread may call
// it, before, during or after the run: it is one atomic addition.
void progress_count(uint64_t input_bytes);

// Redraws the line when one is due. Cheap when none is: one look at the
// clock. Called by the pump's progress report after each block, on the
// thread that called the pump.
void progress_update();

// Erases the line, if one was drawn, and prints the messages held since
// progress_begin. Call it once the pump has returned, before
// the report line. Does nothing after a progress_begin that was not enabled.
void progress_end();

// Erases a line drawn on the terminal, through write(2) alone: for a run
// that a stop signal ends from another thread, the loop's thread perhaps
// stuck in the middle of a redraw. The messages held back are dropped.
void progress_abandon();

}  // namespace quarvel_tool

#endif  // QUARVEL_TOOLS_PROGRESS_H
