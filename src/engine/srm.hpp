// Statistical Region Merging of grey-level 2-D images and 3-D volumes.
//
// SRM<T, N> holds what every segmenter shares: the constants of the merge
// test, the region table, the pair order and the image it was built from.
// SRM2D<T> and SRM3D<T> supply the geometry. segment() runs the four steps
// of the algorithm; getSegmentation() returns a new array in which every
// pixel carries the truncated mean of its region.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "image_limits.hpp"
#include "merge_pass.hpp"
#include "merge_test.hpp"
#include "pair_order.hpp"
#include "region_table.hpp"

namespace vek_srm {

namespace py = pybind11;

// A rejected image: one line on standard error, flushed, then the error.
[[noreturn]] inline void rejectImage(const std::string& line, const char* error)
{
    std::cerr << line << std::endl;
    throw std::runtime_error(error);
}

template <class T, int N>
class SRM {
    static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                  std::is_same_v<T, uint32_t>);
    static_assert(N == 2 || N == 3);

public:
    SRM(const py::array_t<T>& image, double Q);
    virtual ~SRM() = default;

    virtual void segment();
    virtual py::array_t<T> getSegmentation() const = 0;

protected:
    virtual void initializeRegions() = 0;
    virtual void initializeNeighbors() = 0;
    virtual bool predicate(int64_t a, int64_t b) const;
    virtual void mergeAllNeighbors() = 0;
    virtual void updateAverages() = 0;

    // Shared bodies of the operations above, given the concrete geometry.
    void mergePairs(const Extents& e);
    py::array_t<T> resultImage(const std::array<int32_t, N>& shape) const;

    // The array the pixels are read from, C-contiguous and aligned; holding
    // it keeps the pixel data alive even when the caller's argument was a
    // temporary made by conversion.
    using KeptArray = py::array_t<T, py::array::c_style | py::array::forcecast |
                                         py::detail::npy_api::NPY_ARRAY_ALIGNED_>;
    KeptArray keptArray;

    double Q;
    uint64_t levels;
    double mergeScale;
    float logTerm;
    MergeTest mergeTest;
    FlatArray<uint32_t> pairOrder;  // pair slots in merge order, during a run
    RegionTable regions;
    const T* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;

private:
    static KeptArray keep(const py::array_t<T>& image);
};

template <class T, int N>
SRM<T, N>::SRM(const py::array_t<T>& image, double Q_)
    : keptArray(keep(image)),
      Q(Q_),
      levels(uint64_t{1} << (8 * sizeof(T))),
      mergeScale(mergeScaleFor(levels, Q_)),
      logTerm(sizeTerm(static_cast<int32_t>(keptArray.size()))),
      mergeTest(levels, mergeScale, logTerm, keptArray.size())
{
    pixels = keptArray.data();
    if (pixels == nullptr)
        rejectImage("img_ptr is null!", "Error: img_ptr is null!");

    width = static_cast<int32_t>(keptArray.shape(N - 1));
    height = static_cast<int32_t>(keptArray.shape(N - 2));
    regions.resize(static_cast<int32_t>(keptArray.size()));
}

// Checks the caller's array and returns the array to read the pixels from:
// the caller's own when it is C-contiguous and aligned, a copy otherwise.
// Every check runs before the copy, so a rejected image costs no memory.
template <class T, int N>
typename SRM<T, N>::KeptArray SRM<T, N>::keep(const py::array_t<T>& image)
{
    const py::ssize_t ndim = image.ndim();
    if (ndim < N)
        throw py::index_error("invalid axis: " + std::to_string(N - 1) +
                              " (ndim = " + std::to_string(ndim) + ")");
    if (ndim != N)
        rejectImage("Expected " + std::to_string(N) + "D array, but got " + std::to_string(ndim),
                    N == 2 ? "Error: Expected 2D array" : "Error: Expected 3D array");
    if (image.itemsize() != static_cast<py::ssize_t>(sizeof(T)))
        rejectImage("Expected int data type, but got item size: " +
                        std::to_string(image.itemsize()),
                    "Error: Incorrect data type");

    // NumPy keeps the element count within its index type, so the product
    // cannot overflow here.
    const std::string problem = sizeProblem(image.shape(), N, image.size());
    if (!problem.empty())
        rejectImage(problem, "Error: Image too large");
    return KeptArray(image);
}

template <class T, int N>
void SRM<T, N>::segment()
{
    initializeRegions();
    initializeNeighbors();
    mergeAllNeighbors();
    updateAverages();
}

template <class T, int N>
bool SRM<T, N>::predicate(int64_t a, int64_t b) const
{
    return mergeTest(regions.mean(a), regions.size(a), regions.mean(b), regions.size(b));
}

template <class T, int N>
void SRM<T, N>::mergePairs(const Extents& e)
{
    // No class overrides predicate, so the call is bound directly and can be
    // inlined into the loop.
    mergeAllPairs<N>(regions, PairDecoder<N>(e.width, e.plane()), pairOrder,
                     [this](int64_t a, int64_t b) { return SRM::predicate(a, b); });
    // The order is rebuilt by every run; between runs it would only hold
    // memory.
    pairOrder.release();
}

template <class T, int N>
py::array_t<T> SRM<T, N>::resultImage(const std::array<int32_t, N>& shape) const
{
    std::array<py::ssize_t, N> dims{};
    std::array<py::ssize_t, N> strides{};
    py::ssize_t stride = sizeof(T);
    int32_t count = 1;
    for (int axis = N - 1; axis >= 0; --axis) {
        dims[axis] = shape[axis];
        strides[axis] = stride;
        stride *= dims[axis];
        count *= shape[axis];
    }
    py::array_t<T> result(dims, strides);
    T* out = result.mutable_data();
    const double* means = regions.meanData();
    for (int32_t k = 0; k < count; ++k) {
        const double mean = means[k];
        // Truncation toward zero; 32-bit values pass through 64 bits so
        // that means of 2^31 and above survive.
        if constexpr (sizeof(T) == 4)
            out[k] = static_cast<T>(static_cast<int64_t>(mean));
        else
            out[k] = static_cast<T>(static_cast<int32_t>(mean));
    }
    return result;
}

template <class T>
class SRM2D final : public SRM<T, 2> {
public:
    SRM2D(const py::array_t<T>& image, double Q) : SRM<T, 2>(image, Q) {}

    py::array_t<T> getSegmentation() const override
    {
        return this->resultImage({this->height, this->width});
    }

protected:
    void initializeRegions() override
    {
        this->regions.initializeRegions(this->pixels, pixelCount());
    }
    void initializeNeighbors() override { sortPairs<2>(this->pixels, extents(), this->pairOrder); }
    void mergeAllNeighbors() override { this->mergePairs(extents()); }
    void updateAverages() override { this->regions.updateAverages(pixelCount()); }

private:
    Extents extents() const { return {this->width, this->height, 1}; }
    int32_t pixelCount() const { return this->width * this->height; }
};

template <class T>
class SRM3D final : public SRM<T, 3> {
public:
    SRM3D(const py::array_t<T>& image, double Q)
        : SRM<T, 3>(image, Q), depth(static_cast<int32_t>(this->keptArray.shape(0)))
    {
    }

    py::array_t<T> getSegmentation() const override
    {
        return this->resultImage({depth, this->height, this->width});
    }

protected:
    void initializeRegions() override
    {
        this->regions.initializeRegions(this->pixels, pixelCount());
    }
    void initializeNeighbors() override { sortPairs<3>(this->pixels, extents(), this->pairOrder); }
    void mergeAllNeighbors() override { this->mergePairs(extents()); }
    void updateAverages() override { this->regions.updateAverages(pixelCount()); }

private:
    Extents extents() const { return {this->width, this->height, depth}; }
    int32_t pixelCount() const { return this->width * this->height * depth; }

    int32_t depth;
};

} // namespace vek_srm
