#pragma once
// Vectors of mesh elements that a loader or a copy can grow without writing defaults first: on many
// threads, each element is then written once, where a resize would first have one thread write
// defaults over hundreds of megabytes of fresh pages.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// std::allocator, except that the new elements of a vector grown by growUnset() are left unset.
template <class T>
class MeshAllocator : public std::allocator<T> {
public:
    template <class U>
    struct rebind {
        using other = MeshAllocator<U>;
    };
    MeshAllocator() noexcept = default;
    template <class U>
    MeshAllocator(const MeshAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) {
        if (!leaveUnset()) ::new (static_cast<void*>(p)) U();
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    // Set only inside growUnset, on its thread.
    static bool& leaveUnset() {
        static thread_local bool unset = false;
        return unset;
    }
};

template <class T>
using MeshVector = std::vector<T, MeshAllocator<T>>;

// Grows `v` to n elements (n >= its size) and leaves the new ones unset: the caller constructs each
// of them (placement new) before anything reads it, or shrinks the vector back.
template <class T>
void growUnset(MeshVector<T>& v, std::size_t n) {
    struct Scope {
        Scope() { MeshAllocator<T>::leaveUnset() = true; }
        ~Scope() { MeshAllocator<T>::leaveUnset() = false; }
    } scope;
    v.resize(n);
}
