// Bytes that end right where an unreadable page begins, so that any read
// or write even one byte past their end crashes the test at once, in a
// Release build as under a sanitizer.
#ifndef QUARVEL_TESTS_GUARD_PAGE_H
#define QUARVEL_TESTS_GUARD_PAGE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class GuardedBytes {
public:
    // size bytes, unset, their last one just before a PROT_NONE page. A
    // mapping that cannot be made (a huge size on a small address space)
    // leaves ok() false.
    explicit GuardedBytes(size_t size) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t pages = size / page + (size % page != 0);
        if (pages > (SIZE_MAX / page) - 1) return;
        map_size_ = (pages + 1) * page;
        void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) {
            map_size_ = 0;
            return;
        }
        map_ = static_cast<uint8_t*>(m);
        uint8_t* const guard = map_ + pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) {
            munmap(map_, map_size_);
            map_ = nullptr;
            return;
        }
        data_ = guard - size;
    }
    // size bytes before the guard page whose memory repeats every `period`
    // bytes (a multiple of the page size): one shared buffer of period
    // bytes mapped again and again, so that a buffer of gigabytes costs
    // period bytes of memory. Any `period` consecutive bytes are the whole
    // buffer once; bytes a period apart are the same byte. ok() is false
    // where such a mapping cannot be made.
    GuardedBytes(size_t size, size_t period) : size_(size) {
#if defined(__linux__)
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (period == 0 || period % page != 0) return;
        const size_t pages = size / page + (size % page != 0);
        if (pages > (SIZE_MAX / page) - 1) return;
        map_size_ = (pages + 1) * page;
        // The whole range reserved unreadable; the data part then covered
        // with views of the shared buffer, the last page left as it is.
        void* m = mmap(nullptr, map_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (m == MAP_FAILED) {
            map_size_ = 0;
            return;
        }
        map_ = static_cast<uint8_t*>(m);
        const int fd = memfd_create("guarded-bytes", MFD_CLOEXEC);
        bool mapped = fd >= 0 && ftruncate(fd, static_cast<off_t>(period)) == 0;
        const size_t data_bytes = pages * page;
        for (size_t at = 0; mapped && at < data_bytes; at += period) {
            const size_t len = data_bytes - at < period ? data_bytes - at : period;
            mapped = mmap(map_ + at, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) !=
                     MAP_FAILED;
        }
        if (fd >= 0) close(fd);
        if (!mapped) {
            munmap(map_, map_size_);
            map_ = nullptr;
            map_size_ = 0;
            return;
        }
        data_ = map_ + data_bytes - size;
#else
        (void)period;
#endif
    }
    // A copy of bytes, ending at the guard page.
    explicit GuardedBytes(const std::vector<uint8_t>& bytes) : GuardedBytes(bytes.size()) {
        if (ok() && !bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() {
        if (map_ != nullptr) munmap(map_, map_size_);
    }

    bool ok() const { return map_ != nullptr; }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

#endif  // QUARVEL_TESTS_GUARD_PAGE_H
