// The sources and sinks the library provides: bytes in memory, file
// descriptors, a growing buffer, and the random sources of the index.
#include "sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quarvel {
namespace {

// Bytes in memory that someone else owns; done(owner) says when they are
// no longer looked at.
struct Memory {
    const uint8_t* data;
    size_t size;
    size_t at;  // a sequential source's position; a random one has none
    // Null when nobody needs to be told; memory_release checks before calling.
    void (*done)(void*);
    void* owner;
};

// A call that gives 0 bytes and returns 0 marks the end. With size 10 and at 8, a request for 4
// gives 2 and moves at to 10; the next call gives 0. Since at never passes size, the subtraction
// cannot wrap.
int memory_read(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* m = static_cast<Memory*>(context);
    const size_t n = std::min(capacity, m->size - m->at);
    // An empty source may hold a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (n > 0) std::memcpy(buffer, m->data + m->at, n);
    m->at += n;
    *got = n;
    return 0;
}

// Leaves the Memory untouched, at included. The offset is compared with size before subtracting,
// as the unsigned difference would wrap: with size 10, offset 7 gives at most 3 bytes and offset
// 12 gives none.
int memory_read_at(void* context, uint64_t offset, void* buffer, size_t capacity, size_t* got) {
    const auto* m = static_cast<const Memory*>(context);
    const size_t n = offset >= m->size ? 0 : std::min<uint64_t>(capacity, m->size - offset);
    if (n > 0) std::memcpy(buffer, m->data + offset, n);
    *got = n;
    return 0;
}

void memory_release(void* context) {
    auto* m = static_cast<Memory*>(context);
    // Must come before the delete, as both done and owner are read from m.
    if (m->done != nullptr) m->done(m->owner);
    delete m;
}

Memory* new_memory(const void* data, size_t size, void (*done)(void*), void* owner) {
    return new (std::nothrow) Memory{static_cast<const uint8_t*>(data), size, 0, done, owner};
}

// A file descriptor, and what a read that a signal interrupts does.
struct Fd {
    int fd;
    unsigned flags;
    // Null means an interrupted read is simply tried again; otherwise a nonzero result ends the
    // read and becomes its error.
    int (*interrupted)(void*);
    void* context;
};

// Passes on short reads as they come, so fewer bytes than asked do not mean the end; only 0 bytes
// do. Errors come back as the errno value.
int fd_read(void* context, void* buffer, size_t capacity, size_t* got) {
    const auto* f = static_cast<const Fd*>(context);
    // read(2) may take at most SSIZE_MAX bytes at once.
    const size_t ask = std::min<size_t>(capacity, SSIZE_MAX);
    for (;;) {
        const ssize_t n = ::read(f->fd, buffer, ask);
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
        if (f->interrupted != nullptr) {
            const int stop = f->interrupted(f->context);
            if (stop != 0) return stop;
        }
    }
}

int fd_read_at(void* context, uint64_t offset, void* buffer, size_t capacity, size_t* got) {
    const auto* f = static_cast<const Fd*>(context);
    // No file holds a byte at or past the largest offset: a read from
    // there is empty, and one that would run past it stops there (pread
    // refuses with EINVAL a read whose end is past the largest offset,
    // though the bytes before it are simply not there).
    constexpr uint64_t MAX_OFFSET = (uint64_t{1} << (sizeof(off_t) * CHAR_BIT - 1)) - 1;
    if (offset >= MAX_OFFSET || capacity == 0) {
        *got = 0;
        return 0;
    }
    const size_t ask = static_cast<size_t>(std::min<uint64_t>({capacity, SSIZE_MAX, MAX_OFFSET - offset}));
    for (;;) {
        const ssize_t n = ::pread(f->fd, buffer, ask, static_cast<off_t>(offset));
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

void fd_release(void* context) {
    auto* f = static_cast<Fd*>(context);
    // Without the flag the descriptor stays open and remains the caller's to close.
    if ((f->flags & QUARVEL_FD_CLOSE) != 0) ::close(f->fd);
    delete f;
}

// A sink's context is the descriptor itself, as it has no release to free
// anything with.
void* fd_as_context(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }

// Returns 0 only once all bytes are written. If write takes 60 of 100, the loop goes on with the
// other 40. After an error, earlier bytes may already be out.
int fd_write(void* context, const void* data, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, std::min<size_t>(size, SSIZE_MAX));
        if (n < 0) {
            // A write that fails with EINTR has transferred nothing, so p and size still describe
            // what is left.
            if (errno == EINTR) continue;
            return errno;
        }
        // write(2) takes no byte of a non-empty write only on a device that
        // will not take any: an error, not a reason to ask again forever.
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int buffer_write(void* context, const void* data, size_t size) {
    auto* b = static_cast<quarvel_buffer*>(context);
    // Tested by subtraction because the sum below could itself wrap and pass for a small need.
    if (size > SIZE_MAX - b->size) return ENOMEM;
    const size_t need = b->size + size;
    if (need > b->capacity) {
        // Doubling keeps the copies of realloc linear in the bytes written.
        const size_t grown = b->capacity > SIZE_MAX / 2 ? SIZE_MAX : 2 * b->capacity;
        // An empty buffer given 10 bytes gets 4096; one of capacity 4096 holding 4000 and given
        // 200 needs 4200 and gets 8192; a write larger than the doubled capacity gets just what it
        // needs.
        const size_t capacity = std::max({need, grown, size_t{4096}});
        void* p = std::realloc(b->data, capacity);
        // A failed realloc leaves the old block allocated, and b still points to it with its size
        // and capacity unchanged, so the bytes written earlier survive.
        if (p == nullptr) return ENOMEM;
        b->data = static_cast<unsigned char*>(p);
        b->capacity = capacity;
    }
    if (size > 0) std::memcpy(b->data + b->size, data, size);
    b->size = need;
    return 0;
}

}  // namespace

// Loops because one read_at may give less than asked. On an error, *got still counts the bytes
// read before it.
int read_full_at(const quarvel_random_source& source, uint64_t offset, uint8_t* p, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
        size_t k = 0;
        const int err = source.read_at(source.context, offset + *got, p + *got, n - *got, &k);
        if (err != 0) return err;
        // Has to precede the addition: with *got beyond n, the remaining length n - *got would
        // wrap.
        if (k > n - *got) return EIO;
        if (k == 0) break;
        *got += k;
    }
    return 0;
}

bool memory_source_span(const quarvel_source& source, const uint8_t** data, size_t* size) {
    // The function pointer serves as the type tag: quarvel_source_memory pairs memory_read with a
    // Memory context, which is what makes the cast below valid. Looking at the span does not
    // advance at, so a later read would hand out the same bytes again.
    if (source.read != memory_read) return false;
    const auto* m = static_cast<const Memory*>(source.context);
    *data = m->data + m->at;
    *size = m->size - m->at;
    return true;
}

bool memory_random_span(const quarvel_random_source& source, const uint8_t** data, size_t* size) {
    if (source.read_at != memory_read_at) return false;
    const auto* m = static_cast<const Memory*>(source.context);
    *data = m->data;
    *size = m->size;
    return true;
}

}  // namespace quarvel

using namespace quarvel;

extern "C" {

quarvel_status quarvel_source_memory(const void* data, size_t size, void (*done)(void*), void* owner,
                                     quarvel_source* source) {
    if (source == nullptr || (data == nullptr && size > 0)) return QUARVEL_INVALID_ARGUMENT;
    Memory* m = new_memory(data, size, done, owner);
    // On failure *source is not written and done is not called, so the bytes stay the caller's
    // concern.
    if (m == nullptr) return QUARVEL_OUT_OF_MEMORY;
    *source = quarvel_source{memory_read, memory_release, m};
    return QUARVEL_OK;
}

quarvel_status quarvel_random_source_memory(const void* data, size_t size, void (*done)(void*),
                                            void* owner, quarvel_random_source* source) {
    if (source == nullptr || (data == nullptr && size > 0)) return QUARVEL_INVALID_ARGUMENT;
    Memory* m = new_memory(data, size, done, owner);
    if (m == nullptr) return QUARVEL_OUT_OF_MEMORY;
    *source = quarvel_random_source{memory_read_at, memory_release, m};
    return QUARVEL_OK;
}

quarvel_status quarvel_source_fd(int fd, unsigned flags, int (*interrupted)(void*), void* context,
                                 quarvel_source* source) {
    if (source == nullptr || fd < 0 || (flags & ~QUARVEL_FD_CLOSE) != 0) return QUARVEL_INVALID_ARGUMENT;
    Fd* f = new (std::nothrow) Fd{fd, flags, interrupted, context};
    // The descriptor is not closed here even with QUARVEL_FD_CLOSE; that happens only in
    // fd_release.
    if (f == nullptr) return QUARVEL_OUT_OF_MEMORY;
    *source = quarvel_source{fd_read, fd_release, f};
    return QUARVEL_OK;
}

quarvel_status quarvel_random_source_fd(int fd, unsigned flags, quarvel_random_source* source) {
    if (source == nullptr || fd < 0 || (flags & ~QUARVEL_FD_CLOSE) != 0) return QUARVEL_INVALID_ARGUMENT;
    // No interrupted callback is stored, since fd_read_at never consults one.
    Fd* f = new (std::nothrow) Fd{fd, flags, nullptr, nullptr};
    if (f == nullptr) return QUARVEL_OUT_OF_MEMORY;
    *source = quarvel_random_source{fd_read_at, fd_release, f};
    return QUARVEL_OK;
}

quarvel_sink quarvel_sink_fd(int fd) {
    // A sink without a write function carries the error onward: make_writer refuses it with
    // QUARVEL_INVALID_ARGUMENT.
    if (fd < 0) return quarvel_sink{nullptr, nullptr};
    return quarvel_sink{fd_write, fd_as_context(fd)};
}

quarvel_sink quarvel_sink_buffer(quarvel_buffer* buffer) {
    if (buffer == nullptr) return quarvel_sink{nullptr, nullptr};
    // The sink borrows the buffer, which must outlive its use, and appends after whatever the
    // buffer already holds.
    return quarvel_sink{buffer_write, buffer};
}

}  // extern "C"

namespace quarvel {

int file_read(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* f = static_cast<std::FILE*>(context);
    // Once at the end, stay there: a terminal would otherwise be read again
    // after its end-of-file.
    if (std::feof(f)) {
        *got = 0;
        return 0;
    }
    errno = 0;
    *got = std::fread(buffer, 1, capacity, f);
    if (*got == 0 && std::ferror(f)) return errno != 0 ? errno : EIO;
    return 0;
}

int RandomStream::read(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* r = static_cast<RandomStream*>(context);
    *got = 0;
    const bool direct = r->direct;
    r->direct = capacity >= LARGE;
    if (!r->holds(r->position) && capacity < LARGE && !direct) {
        if (!r->ahead) r->ahead.reset(new (std::nothrow) uint8_t[AHEAD]);
        // A read ahead that fails leaves the asking to the read below,
        // so that a fault is met where the bytes asked for lie, not
        // earlier.
        size_t k = 0;
        if (r->ahead && r->source.read_at(r->source.context, r->position, r->ahead.get(), AHEAD, &k) == 0 &&
            k <= AHEAD) {
            r->ahead_at = r->position;
            r->ahead_size = k;
        }
    }
    if (r->holds(r->position)) {
        const size_t from = static_cast<size_t>(r->position - r->ahead_at);
        const size_t n = std::min(capacity, r->ahead_size - from);
        std::memcpy(buffer, r->ahead.get() + from, n);
        r->position += n;
        *got = n;
        return 0;
    }
    const int err = r->source.read_at(r->source.context, r->position, buffer, capacity, got);
    if (err == 0 && *got <= capacity) r->position += *got;
    return err;
}

}  // namespace quarvel
