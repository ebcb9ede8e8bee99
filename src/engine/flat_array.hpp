// Large flat tables, zero-filled by calloc.
//
// Tables of this engine run to hundreds of megabytes. Large calloc blocks
// come straight from the operating system as fresh zero pages, so sizing a
// table costs no pass over its memory until it is first written, unlike a
// std::vector, which writes every element when it is sized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace vek_srm {

template <class T>
class FlatArray {
public:
    FlatArray() = default;
    FlatArray(const FlatArray&) = delete;
    FlatArray& operator=(const FlatArray&) = delete;
    FlatArray(FlatArray&& other) noexcept : data_(other.data_), size_(other.size_)
    {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    FlatArray& operator=(FlatArray&& other) noexcept
    {
        if (this != &other) {
            release();
            std::swap(data_, other.data_);
            std::swap(size_, other.size_);
        }
        return *this;
    }
    ~FlatArray() { release(); }

    // n zero-valued elements; the previous contents are gone.
    void reset(size_t n)
    {
        release();
        if (n == 0)
            return;
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        data_ = static_cast<T*>(std::calloc(n, sizeof(T)));
        if (!data_)
            throw std::bad_alloc();
        size_ = n;
    }

    void release()
    {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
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
};

} // namespace vek_srm
