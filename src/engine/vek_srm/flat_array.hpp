// Large flat tables, zero-filled.
//
// Tables of this engine run to hundreds of megabytes. Their memory comes
// straight from the operating system as fresh zero pages (see
// page_mapping.hpp), so sizing a table costs no pass of our own over its
// memory, unlike a std::vector, which writes every element when it is sized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "page_mapping.hpp"

namespace vek_srm {

template <class T>
class FlatArray {
public:
    FlatArray() = default;
    FlatArray(const FlatArray&) = delete;
    FlatArray& operator=(const FlatArray&) = delete;
    FlatArray(FlatArray&& other) noexcept
        : data_(other.data_), size_(other.size_), mapped_(other.mapped_)
    {
        other.data_ = nullptr;
        other.size_ = 0;
        other.mapped_ = 0;
    }
    FlatArray& operator=(FlatArray&& other) noexcept
    {
        if (this != &other) {
            release();
            std::swap(data_, other.data_);
            std::swap(size_, other.size_);
            std::swap(mapped_, other.mapped_);
        }
        return *this;
    }
    ~FlatArray() { release(); }

    // n zero-valued elements, their memory faulted in on up to `threads`
    // threads and mapped for `access`; the previous contents are gone.
    void reset(size_t n, int threads = 1, TableAccess access = TableAccess::inOrder)
    {
        release();
        if (n == 0)
            return;
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        data_ = static_cast<T*>(allocateZeroed(n * sizeof(T), mapped_, threads, access));
        size_ = n;
    }

    // Keeps the first n elements and returns the memory past them to the
    // system where it can.
    void shrink(size_t n)
    {
        if (n >= size_)
            return;
        if (n == 0) {
            release();
            return;
        }
        shrinkZeroed(data_, mapped_, n * sizeof(T));
        size_ = n;
    }

    void release()
    {
        if (data_)
            releaseZeroed(data_, mapped_);
        data_ = nullptr;
        size_ = 0;
        mapped_ = 0;
    }

    T& operator[](int64_t i) { return data_[i]; }
    const T& operator[](int64_t i) const { return data_[i]; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // bytes mapped, 0 when calloc'ed
};

} // namespace vek_srm
