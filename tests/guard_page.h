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
