// Helpers of the frame-stream tests: frames made by the block functions,
// and sinks and sources that record or misbehave on demand.
#ifndef QUARVEL_TESTS_STREAM_UTIL_H
#define QUARVEL_TESTS_STREAM_UTIL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "test_util.h"

constexpr size_t BLOCK = QUARVEL_FRAME_BLOCK_SIZE;
constexpr unsigned THREADS[] = {1, 4, 8};

inline Bytes block_of(const Bytes& in, int order) {
    Bytes out(quarvel_compress_bound(in.size(), order));
    size_t len = 0;
    EXPECT_EQ(quarvel_compress(in.data(), in.size(), out.data(), out.size(), &len, order), QUARVEL_OK);
    out.resize(len);
    return out;
}

inline Bytes frame_of(uint8_t order_byte, const Bytes& payload) {
    Bytes f = {order_byte};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The frame of one block in a mode, from the block functions.
inline Bytes expected_frame(const Bytes& in, quarvel_mode mode) {
    if (mode != QUARVEL_MODE_BEST) return frame_of(mode == QUARVEL_MODE_ORDER1, block_of(in, mode));
    const Bytes zero = block_of(in, 0), one = block_of(in, 1);
    return one.size() < zero.size() ? frame_of(1, one) : frame_of(0, zero);
}

inline Bytes expected_stream(const Bytes& in, quarvel_mode mode) {
    Bytes s;
    for (size_t at = 0; at < in.size(); at += BLOCK) {
        const Bytes part(in.begin() + at, in.begin() + at + std::min(BLOCK, in.size() - at));
        const Bytes f = expected_frame(part, mode);
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

inline Bytes mixed_input() {
    Bytes in = random_bytes(BLOCK + 1000, 21);
    for (size_t i = 0; i < BLOCK; ++i) in[i] = static_cast<uint8_t>("etaoin shrdlu"[in[i] % 13]);
    return in;
}

const quarvel_mode MODES[] = {QUARVEL_MODE_ORDER0, QUARVEL_MODE_ORDER1, QUARVEL_MODE_BEST};

// Collects what a writer writes; fails on demand after `budget` calls.
struct Collector {
    Bytes bytes;
    int calls_left = -1;  // negative: never fail
    static int write(void* ctx, const void* data, size_t size) {
        auto* c = static_cast<Collector*>(ctx);
        if (c->calls_left == 0) return 28;  // ENOSPC
        if (c->calls_left > 0) --c->calls_left;
        const auto* p = static_cast<const uint8_t*>(data);
        c->bytes.insert(c->bytes.end(), p, p + size);
        return 0;
    }
};

// Hands a stream out `step` bytes a call. From byte fail_at on, a read
// fails with `error`, or, when error is 0, claims one byte more than asked.
struct Feeder {
    Bytes bytes;
    size_t at = 0;
    size_t step = SIZE_MAX;
    size_t fail_at = SIZE_MAX;
    int error = 5;  // EIO
    std::atomic<int> released{0};
    static int read(void* ctx, void* buf, size_t cap, size_t* got) {
        auto* f = static_cast<Feeder*>(ctx);
        if (f->at >= f->fail_at) {
            if (f->error != 0) return f->error;
            *got = cap + 1;
            return 0;
        }
        const size_t k = std::min({cap, f->step, f->bytes.size() - f->at, f->fail_at - f->at});
        if (k > 0) std::memcpy(buf, f->bytes.data() + f->at, k);
        f->at += k;
        *got = k;
        return 0;
    }
    static void release(void* ctx) { ++static_cast<Feeder*>(ctx)->released; }

    // The releases once the source is done with: a reader freed while its
    // thread is inside a read (one reading ahead of a failed stream may
    // be) leaves the release to that thread, as the read returns, so it
    // may come a little after the free. Waits for it (10 s at most), so
    // that the Feeder is never left while a thread may still touch it.
    int releases_when_done() const {
        for (int i = 0; i < 10000 && released.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return released.load();
    }
};

// Aborts the process, naming the case, when the case outlives its limit:
// a hang fails in seconds with its name, not at the test's own timeout.
class Deadline {
public:
    Deadline(std::string name, std::chrono::seconds limit) : name_(std::move(name)) {
        watch_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "\nHUNG: %s did not finish within %lld s\n", name_.c_str(),
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        watch_.join();
    }

private:
    std::string name_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watch_;
};

#endif  // QUARVEL_TESTS_STREAM_UTIL_H
