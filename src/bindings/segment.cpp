// vek_srm_tools._core: the segmentation function's compiled part.
//
// segment() takes an array already laid out for the engine (C-contiguous,
// native byte order, channels last) and returns plain arrays; the Python
// function in vek_srm_tools checks and arranges the caller's input. The
// engine runs with the interpreter lock released, so threads segment
// different images at once; the lock is taken back only to allocate the
// results and, every few million steps, to look for Ctrl-C.
//
// The module holds no state of its own, so it declares itself safe for a
// free-threaded interpreter.
#include <array>
#include <cstdint>
#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "checkpoints.hpp"
#include <vek_srm/srm.hpp>

namespace py = pybind11;

namespace {

using vek_srm::Segmenter;

template <class T, int N, int C>
py::tuple run(const py::array& image, double q, int channels, const py::object& progress)
{
    std::array<int32_t, N> shape{};
    std::array<py::ssize_t, N> dims{};
    for (int axis = 0; axis < N; ++axis) {
        dims[axis] = image.shape(axis);
        shape[axis] = static_cast<int32_t>(dims[axis]);
    }
    const T* pixels = static_cast<const T*>(image.data());

    vek_srm::bindings::ReleasedCheckpoint checkpoint{progress.ptr()};
    std::unique_ptr<Segmenter<T, N, C>> engine;
    int64_t count = 0;
    {
        const py::gil_scoped_release unlocked;
        try {
            engine = std::make_unique<Segmenter<T, N, C>>(pixels, shape, q, channels);
            engine->segment(checkpoint.checkpoint());
            count = engine->regionCount();
        } catch (const vek_srm::Interrupted&) {
            engine.reset();
            py::gil_scoped_acquire locked;
            throw py::error_already_set();
        }
    }

    py::array_t<int32_t> labels(dims);
    py::array_t<int64_t> sizes(count);
    py::array_t<double> means({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(channels)});
    std::array<py::ssize_t, N + 1> valueDims{};
    std::copy(dims.begin(), dims.end(), valueDims.begin());
    valueDims[N] = channels;
    py::array_t<T> values(valueDims);
    {
        int32_t* labelData = labels.mutable_data();
        int64_t* sizeData = sizes.mutable_data();
        double* meanData = means.mutable_data();
        T* valueData = values.mutable_data();
        const py::gil_scoped_release unlocked;
        engine->labelRegions(labelData, sizeData, meanData);
        engine->truncatedMeans(valueData);
        engine.reset();
    }
    return py::make_tuple(labels, count, sizes, means, values);
}

template <class T, int N>
py::tuple runChannels(const py::array& image, double q, int channels, const py::object& progress)
{
    switch (channels) {
    case 1: return run<T, N, 1>(image, q, channels, progress);
    case 3: return run<T, N, 3>(image, q, channels, progress);
    case 4: return run<T, N, 4>(image, q, channels, progress);
    default: return run<T, N, 0>(image, q, channels, progress);
    }
}

template <class T>
py::tuple runType(const py::array& image, double q, const py::object& progress)
{
    const int n = static_cast<int>(image.ndim()) - 1;
    const auto channels = static_cast<int>(image.shape(n));
    return n == 2 ? runChannels<T, 2>(image, q, channels, progress)
                  : runChannels<T, 3>(image, q, channels, progress);
}

// image: C-contiguous, native order, of shape spatial + (channels,); the
// caller has checked the dtype, the shape, the channel count, q and the
// size limit.
py::tuple segment(const py::array& image, double q, const py::object& progress)
{
    if (!(image.flags() & py::array::c_style) || (image.ndim() != 3 && image.ndim() != 4))
        throw py::value_error("_core.segment takes a C-contiguous array of 3 or 4 axes");
    const py::dtype type = image.dtype();
    if (type.equal(py::dtype::of<uint8_t>()))
        return runType<uint8_t>(image, q, progress);
    if (type.equal(py::dtype::of<uint16_t>()))
        return runType<uint16_t>(image, q, progress);
    if (type.equal(py::dtype::of<uint32_t>()))
        return runType<uint32_t>(image, q, progress);
    throw py::type_error("_core.segment takes uint8, uint16 or uint32 pixels");
}

} // namespace

PYBIND11_MODULE(_core, m, py::mod_gil_not_used())
{
    m.doc() = "The compiled part of vek_srm_tools.segment";
    m.def("segment", &segment, py::arg("image"), py::arg("q"), py::arg("progress") = py::none());
    m.attr("max_channels") = vek_srm::maxChannels;
    m.attr("max_pixels") = vek_srm::maxPixelCount;
}
