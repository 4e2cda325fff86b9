// The module's operator new and delete: allocation that fails the way the
// library expects it to.
//
// The library asks for memory with new (std::nothrow) and turns a null
// result into QUARVEL_OUT_OF_MEMORY. Emscripten builds without exceptions,
// and there its runtime's nothrow new calls the throwing one, which aborts
// the whole module when the heap cannot grow: one frame that claims a block
// of 2^31 - 1 bytes (within a caller's maxBlock) would kill every stream
// and index of the page. Here the nothrow forms return null instead, and
// the throwing forms still abort, as the runtime's do. Every form takes its
// memory from malloc (posix_memalign for the aligned ones) and every
// delete gives it back with free, so no block crosses to an allocator that
// did not make it.
#include <cstdlib>
#include <new>

namespace {

void* plain(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* aligned(std::size_t size, std::align_val_t align) noexcept {
    std::size_t a = static_cast<std::size_t>(align);
    if (a < sizeof(void*)) a = sizeof(void*);  // posix_memalign's least alignment
    void* p = nullptr;
    return posix_memalign(&p, a, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* or_abort(void* p) noexcept {
    if (p == nullptr) std::abort();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return or_abort(plain(size)); }
void* operator new[](std::size_t size) { return or_abort(plain(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new(std::size_t size, std::align_val_t a) { return or_abort(aligned(size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return or_abort(aligned(size, a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return aligned(size, a); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
