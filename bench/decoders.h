// The order-0 decoder variants side by side: each large generated input
// as an order-0 stream, decoded through the stream reader on one thread as
// a program reads it, with each variant this CPU has forced in turn; and
// each as an order-1 stream, its blocks decoded one at a time and two side
// by side.
#ifndef QUARVEL_BENCH_DECODERS_H
#define QUARVEL_BENCH_DECODERS_H

#include <vector>

#include "inputs.h"
#include "report.h"

namespace quarvel_bench {

void run_decoder_rows(const Settings& s, const std::vector<Input>& corpus);

}  // namespace quarvel_bench

#endif
