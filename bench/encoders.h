// The order-0 encoder variants side by side: each large generated input
// cut into the tool's 262144-byte blocks and coded as one batch, with each
// variant this CPU has forced in turn.
#ifndef QUARVEL_BENCH_ENCODERS_H
#define QUARVEL_BENCH_ENCODERS_H

#include <vector>

#include "inputs.h"
#include "report.h"

namespace quarvel_bench {

void run_encoder_rows(const Settings& s, const std::vector<Input>& corpus);

}  // namespace quarvel_bench

#endif
