// The six Python classes' C++ side: SRM<T, N> and its concrete forms
// SRM2D<T> and SRM3D<T>, a thin layer over the engine's Segmenter.
//
// The class keeps the array it was built from (so that the pixels stay
// alive and values written into it before segment() are the ones
// segmented), checks it with the messages Python callers rely on, and runs
// the engine's steps as its virtual operations. get_result() turns the
// engine's means into a new NumPy array.
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "checkpoints.hpp"
#include <vek_srm/image_limits.hpp>
#include <vek_srm/segmenter.hpp>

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
    SRM(const py::array_t<T>& image, double Q)
        : keptArray(keep(image)), engine(checkedPixels(keptArray), shapeOf(keptArray), Q)
    {
    }
    virtual ~SRM() = default;

    virtual void segment();
    virtual py::array_t<T> getSegmentation() const = 0;

protected:
    virtual void initializeRegions() = 0;
    virtual void initializeNeighbors() = 0;
    virtual bool predicate(int64_t a, int64_t b) const { return engine.predicate(a, b); }
    virtual void mergeAllNeighbors() = 0;
    virtual void updateAverages() = 0;

    py::array_t<T> resultImage() const;

    // The array the pixels are read from, C-contiguous and aligned; holding
    // it keeps the pixel data alive even when the caller's argument was a
    // temporary made by conversion.
    using KeptArray = py::array_t<T, py::array::c_style | py::array::forcecast |
                                         py::detail::npy_api::NPY_ARRAY_ALIGNED_>;
    KeptArray keptArray;
    Segmenter<T, N> engine;
    Checkpoint checkpoint = bindings::signalCheckpoint();

private:
    static KeptArray keep(const py::array_t<T>& image);
    static const T* checkedPixels(const KeptArray& kept)
    {
        if (kept.data() == nullptr)
            rejectImage("img_ptr is null!", "Error: img_ptr is null!");
        return kept.data();
    }
    static std::array<int32_t, N> shapeOf(const KeptArray& kept)
    {
        std::array<int32_t, N> shape{};
        for (int axis = 0; axis < N; ++axis)
            shape[axis] = static_cast<int32_t>(kept.shape(axis));
        return shape;
    }

    // True while segment() runs: a signal handler that calls segment() on
    // the same object would otherwise rebuild the tables under the run.
    bool running = false;
};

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
    std::array<int64_t, N> extents{};
    for (int axis = 0; axis < N; ++axis)
        extents[axis] = static_cast<int64_t>(image.shape(axis));
    const std::string problem = sizeProblem(extents.data(), N, static_cast<int64_t>(image.size()));
    if (!problem.empty())
        rejectImage(problem, "Error: Image too large");
    return KeptArray(image);
}

template <class T, int N>
void SRM<T, N>::segment()
{
    if (running)
        throw std::runtime_error("segment() is already running on this object");
    running = true;
    try {
        initializeRegions();
        initializeNeighbors();
        mergeAllNeighbors();
        updateAverages();
    } catch (const Interrupted&) {
        // A signal handler raised (Ctrl-C): its exception is pending in the
        // interpreter; the object goes back to its state before any run.
        engine.abandon();
        running = false;
        throw py::error_already_set();
    } catch (...) {
        engine.abandon();
        running = false;
        throw;
    }
    running = false;
}

template <class T, int N>
py::array_t<T> SRM<T, N>::resultImage() const
{
    std::array<py::ssize_t, N> dims{};
    std::array<py::ssize_t, N> strides{};
    py::ssize_t stride = sizeof(T);
    for (int axis = N - 1; axis >= 0; --axis) {
        dims[axis] = keptArray.shape(axis);
        strides[axis] = stride;
        stride *= dims[axis];
    }
    py::array_t<T> result(dims, strides);
    engine.truncatedMeans(result.mutable_data());
    return result;
}

template <class T>
class SRM2D final : public SRM<T, 2> {
public:
    using SRM<T, 2>::SRM;

    py::array_t<T> getSegmentation() const override { return this->resultImage(); }

protected:
    void initializeRegions() override { this->engine.initializeRegions(this->checkpoint); }
    void initializeNeighbors() override { this->engine.initializeNeighbors(this->checkpoint); }
    void mergeAllNeighbors() override { this->engine.mergeAllNeighbors(this->checkpoint); }
    void updateAverages() override { this->engine.updateAverages(this->checkpoint); }
};

template <class T>
class SRM3D final : public SRM<T, 3> {
public:
    using SRM<T, 3>::SRM;

    py::array_t<T> getSegmentation() const override { return this->resultImage(); }

protected:
    void initializeRegions() override { this->engine.initializeRegions(this->checkpoint); }
    void initializeNeighbors() override { this->engine.initializeNeighbors(this->checkpoint); }
    void mergeAllNeighbors() override { this->engine.mergeAllNeighbors(this->checkpoint); }
    void updateAverages() override { this->engine.updateAverages(this->checkpoint); }
};

} // namespace vek_srm
