// vek_srm_tools._core: the segmentation function's compiled part.
//
// Engine takes an array already laid out for the engine (C-contiguous,
// native byte order, channels last, unsigned pixels: the Python function
// checks the caller's input, offsets signed pixels and turns floats into
// steps) and runs merge passes on it, one per Q, sorting the neighbour pairs
// once for all of them; result() labels the last pass's regions and forms
// their exact statistics. The Python function drives it: one pass for
// segment(), several for sweep() and for a target region count.
//
// The engine runs with the interpreter lock released, so threads segment
// different images at once; the lock is taken back only to allocate the
// results and, every few million steps, to look for Ctrl-C. An Engine is
// used by one call on one thread; the module keeps no state of its own, so
// it declares itself safe for a free-threaded interpreter.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "checkpoints.hpp"
#include <vek_srm/region_sums.hpp>
#include <vek_srm/small_regions.hpp>
#include <vek_srm/srm.hpp>

namespace py = pybind11;

namespace {

using vek_srm::Checkpoint;

// The part of the work that depends on the pixel type and the layout.
class Engine {
public:
    virtual ~Engine() = default;
    // Merges from single pixels with this Q; returns the region count.
    // keepOrder: keep the sorted pairs for another merge (else their memory
    // goes before the results are formed).
    virtual int64_t merge(double q, bool keepOrder, const Checkpoint& checkpoint) = 0;
    // Labels the regions over the merged forest's own memory (see
    // Segmenter::takeLabels); another merge sizes the forest again.
    virtual vek_srm::FlatArray<int32_t> label(int64_t* sizes, int64_t& count) = 0;
    // Per region and channel, the sum of the pixel values as given.
    virtual void sum(const int32_t* labels, int64_t count, uint64_t* sums) const = 0;
    // Every pixel's region value (truncated: count x channels), masked
    // pixels their own value with maskedBits flipped, in the pixel type, at
    // the start of the memory of the merge's means, which is handed over
    // with it (shrunk to the values).
    virtual vek_srm::FlatArray<double> fill(const int32_t* labels, const int64_t* truncated,
                                            int64_t count, uint64_t maskedBits) = 0;
    virtual void release() = 0;
};

template <class T, int N, int C>
class EngineOf final : public Engine {
public:
    EngineOf(const T* pixels, const std::array<int32_t, N>& shape, int channels,
             const vek_srm::SegmenterOptions& options, int64_t pixelCount)
        : pixels(pixels), channels(channels), pixelCount(pixelCount),
          segmenter(pixels, shape, 1.0, channels, options)
    {
    }

    int64_t merge(double q, bool keepOrder, const Checkpoint& checkpoint) override
    {
        segmenter.setQ(q);
        segmenter.keepOrder(keepOrder);
        segmenter.merge(checkpoint);
        return segmenter.regionCount();
    }

    vek_srm::FlatArray<int32_t> label(int64_t* sizes, int64_t& count) override
    {
        auto taken = segmenter.takeLabels(sizes, nullptr);
        count = taken.count;
        return std::move(taken.labels);
    }

    void sum(const int32_t* labels, int64_t, uint64_t* sums) const override
    {
        vek_srm::sumByLabel<C>(labels, pixelCount, pixels, channels, sums);
    }

    vek_srm::FlatArray<double> fill(const int32_t* labels, const int64_t* truncated,
                                    int64_t count, uint64_t maskedBits) override
    {
        // Two's complement wraps a negative mean into the unsigned type's
        // bits, which the caller reads back as the signed type.
        std::vector<T> values(static_cast<size_t>(count) * channels);
        for (size_t k = 0; k < values.size(); ++k)
            values[k] = static_cast<T>(truncated[k]);
        // A pixel's T values take less room than its doubles did, and the
        // sums came from the pixels: the means' memory is free to take them.
        vek_srm::FlatArray<double> table = segmenter.takeMeans();
        vek_srm::fillByLabel<C>(labels, pixelCount, pixels, channels, values.data(),
                                static_cast<T>(maskedBits), reinterpret_cast<T*>(table.data()));
        const auto bytes = static_cast<size_t>(pixelCount) * channels * sizeof(T);
        table.shrink((bytes + sizeof(double) - 1) / sizeof(double));
        return table;
    }

    void release() override { segmenter.releaseOrder(); }

private:
    const T* pixels;
    int channels;
    int64_t pixelCount;
    vek_srm::Segmenter<T, N, C> segmenter;
};

template <class T, int N>
std::unique_ptr<Engine> makeFor(const py::array& image, const vek_srm::SegmenterOptions& options)
{
    std::array<int32_t, N> shape{};
    int64_t count = 1;
    for (int axis = 0; axis < N; ++axis) {
        shape[axis] = static_cast<int32_t>(image.shape(axis));
        count *= image.shape(axis);
    }
    const auto channels = static_cast<int>(image.shape(N));
    const T* pixels = static_cast<const T*>(image.data());
    switch (channels) {
    case 1: return std::make_unique<EngineOf<T, N, 1>>(pixels, shape, channels, options, count);
    case 3: return std::make_unique<EngineOf<T, N, 3>>(pixels, shape, channels, options, count);
    case 4: return std::make_unique<EngineOf<T, N, 4>>(pixels, shape, channels, options, count);
    default: return std::make_unique<EngineOf<T, N, 0>>(pixels, shape, channels, options, count);
    }
}

template <class T>
std::unique_ptr<Engine> makeOfType(const py::array& image, const vek_srm::SegmenterOptions& options)
{
    return image.ndim() == 3 ? makeFor<T, 2>(image, options) : makeFor<T, 3>(image, options);
}

// Runs work() with the interpreter lock released. A stop asked for by a
// checkpoint (Ctrl-C, or an exception from the progress callable) leaves
// the Python error set: raised here, once the engine has unwound.
template <class Work>
auto unlocked(Work&& work)
{
    try {
        const py::gil_scoped_release released;
        return work();
    } catch (const vek_srm::Interrupted&) {
        throw py::error_already_set();
    }
}

class PyEngine {
public:
    // image: C-contiguous, native order, of shape spatial + (channels,),
    // unsigned; mask: None or C-contiguous uint8 of the spatial shape;
    // levels: g (0: the type's); segmented: |I| of the bound, the pixels
    // the mask selects or those of the whole volume a block belongs to
    // (negative: every pixel).
    PyEngine(py::array image, uint64_t levels, py::object mask, int64_t segmented)
        : image(std::move(image))
    {
        const py::array& a = this->image;
        if (!(a.flags() & py::array::c_style) || (a.ndim() != 3 && a.ndim() != 4))
            throw py::value_error("_core.Engine takes a C-contiguous array of 3 or 4 axes");
        spatial = static_cast<int>(a.ndim()) - 1;
        channels = static_cast<int>(a.shape(spatial));
        vek_srm::SegmenterOptions options;
        options.levels = levels;
        if (!mask.is_none()) {
            maskArray = py::array_t<uint8_t, py::array::c_style>::ensure(mask);
            if (!maskArray || maskArray.ndim() != spatial)
                throw py::value_error("_core.Engine: the mask must be uint8 of the spatial shape");
            for (int axis = 0; axis < spatial; ++axis)
                if (maskArray.shape(axis) != a.shape(axis))
                    throw py::value_error("_core.Engine: the mask must have the spatial shape");
            options.mask = maskArray.data();
        }
        options.boundPixels = segmented;
        const py::dtype type = a.dtype();
        if (type.equal(py::dtype::of<uint8_t>()))
            engine = makeOfType<uint8_t>(a, options);
        else if (type.equal(py::dtype::of<uint16_t>()))
            engine = makeOfType<uint16_t>(a, options);
        else if (type.equal(py::dtype::of<uint32_t>()))
            engine = makeOfType<uint32_t>(a, options);
        else
            throw py::type_error("_core.Engine takes uint8, uint16 or uint32 pixels");
    }

    int64_t merge(double q, const py::object& progress, bool keepOrder)
    {
        Engine& e = ready();
        vek_srm::bindings::ReleasedCheckpoint checkpoint{progress.ptr()};
        // A merge stopped part way (Ctrl-C) leaves no count behind for result().
        merged = -1;
        merged = unlocked([&] { return e.merge(q, keepOrder, checkpoint.checkpoint()); });
        return merged;
    }

    // (labels, count, sizes, region_means, means) of the last merge, after
    // absorbing regions below minSize. offset: subtracted from every pixel
    // value (the signed types' offset into the unsigned ones), so that sums
    // and means are in the caller's units. values: None, or the float
    // pixels the steps came from (then means is None, and region_means are
    // their exact means).
    py::tuple result(int64_t minSize, int64_t offset, const py::object& values,
                     const py::object& progress)
    {
        Engine& e = ready();
        if (merged < 0)
            throw py::value_error("_core.Engine.result needs a merge before it");
        const py::array& a = image;
        std::vector<py::ssize_t> dims(a.shape(), a.shape() + spatial);
        std::array<int32_t, 3> shape{};
        int64_t pixelCount = 1;
        for (int axis = 0; axis < spatial; ++axis) {
            shape[axis] = static_cast<int32_t>(dims[axis]);
            pixelCount *= dims[axis];
        }
        std::vector<int64_t> sizes(static_cast<size_t>(merged));
        merged = -1;  // the forest becomes the labels: a new merge must come first
        vek_srm::FlatArray<int32_t> labelTable;
        int32_t* labelData = nullptr;
        vek_srm::bindings::ReleasedCheckpoint checkpoint{progress.ptr()};

        // Integer sums in the caller's units, or long double sums of floats.
        std::vector<int64_t> sums;
        std::vector<long double> floatSums;
        py::array floats;
        if (!values.is_none()) {
            floats = py::array::ensure(values, py::array::c_style);
            if (!floats || floats.ndim() != a.ndim() || floats.size() != a.size())
                throw py::value_error("_core.Engine.result: the values must match the image");
        }
        const bool isFloat = !values.is_none();
        const bool isFloat32 = isFloat && floats.dtype().equal(py::dtype::of<float>());
        if (isFloat && !isFloat32 && !floats.dtype().equal(py::dtype::of<double>()))
            throw py::type_error("_core.Engine.result takes float32 or float64 values");

        int64_t count = unlocked([&] {
            int64_t n = 0;
            labelTable = e.label(sizes.data(), n);
            labelData = labelTable.data();
            if (isFloat) {
                floatSums.assign(static_cast<size_t>(n) * channels, 0.0L);
                if (isFloat32)
                    vek_srm::sumByLabel(labelData, pixelCount, static_cast<const float*>(floats.data()),
                                        channels, floatSums.data());
                else
                    vek_srm::sumByLabel(labelData, pixelCount, static_cast<const double*>(floats.data()),
                                        channels, floatSums.data());
            } else {
                std::vector<uint64_t> raw(static_cast<size_t>(n) * channels, 0);
                e.sum(labelData, n, raw.data());
                sums.resize(raw.size());
                for (size_t k = 0; k < raw.size(); ++k)
                    sums[k] = static_cast<int64_t>(raw[k]) - sizes[k / channels] * offset;
            }
            return absorb(labelData, shape, n, sizes.data(), isFloat, sums, floatSums, minSize,
                          checkpoint.checkpoint());
        });

        py::array labels = owningArray(std::move(labelTable), py::dtype::of<int32_t>(), dims);
        py::array_t<int64_t> sizeArray(count);
        py::array_t<double> means({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(channels)});
        int64_t* sizeData = sizeArray.mutable_data();
        double* meanData = means.mutable_data();
        vek_srm::FlatArray<double> pixelTable;
        unlocked([&] {
            std::copy_n(sizes.begin(), count, sizeData);
            std::vector<int64_t> truncated(isFloat ? 0 : static_cast<size_t>(count) * channels);
            for (int64_t k = 0; k < count * channels; ++k) {
                const int64_t n = sizes[k / channels];
                if (isFloat) {
                    meanData[k] = vek_srm::exactMean(floatSums[k], n);
                } else {
                    meanData[k] = vek_srm::exactMean(sums[k], n);
                    truncated[k] = sums[k] / n;  // toward zero, exactly
                }
            }
            if (!isFloat)
                // The offset of a signed type is its sign bit: flipping it
                // gives masked pixels back their own values.
                pixelTable = e.fill(labelData, truncated.data(), count,
                                    static_cast<uint64_t>(offset));
            return 0;
        });
        std::optional<py::array> pixelMeans;
        if (!isFloat)
            pixelMeans = owningArray(std::move(pixelTable), a.dtype(),
                                     std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
        return py::make_tuple(labels, count, sizeArray, means,
                              pixelMeans ? py::object(*pixelMeans) : py::object(py::none()));
    }

    void release()
    {
        if (engine)
            engine->release();
        engine.reset();
    }

private:
    // A NumPy array over a table's memory, which it owns from now on.
    template <class U>
    static py::array owningArray(vek_srm::FlatArray<U>&& table, const py::dtype& type,
                                 const std::vector<py::ssize_t>& dims)
    {
        if (table.size() == 0)
            return py::array(type, dims);
        auto owned = std::make_unique<vek_srm::FlatArray<U>>(std::move(table));
        void* data = owned->data();
        py::capsule owner(owned.get(), [](void* kept) {
            delete static_cast<vek_srm::FlatArray<U>*>(kept);
        });
        owned.release();
        return py::array(type, dims, data, owner);
    }

    Engine& ready()
    {
        if (!engine)
            throw py::value_error("_core.Engine has been released");
        return *engine;
    }

    int64_t absorb(int32_t* labels, const std::array<int32_t, 3>& shape, int64_t count,
                   int64_t* sizes, bool isFloat, std::vector<int64_t>& sums,
                   std::vector<long double>& floatSums, int64_t minSize,
                   const Checkpoint& checkpoint) const
    {
        if (spatial == 2) {
            const std::array<int32_t, 2> plane{shape[0], shape[1]};
            return isFloat ? vek_srm::absorbSmallRegions<2>(labels, plane, count, sizes,
                                                            floatSums.data(), channels, minSize,
                                                            checkpoint)
                           : vek_srm::absorbSmallRegions<2>(labels, plane, count, sizes,
                                                            sums.data(), channels, minSize,
                                                            checkpoint);
        }
        return isFloat ? vek_srm::absorbSmallRegions<3>(labels, shape, count, sizes,
                                                        floatSums.data(), channels, minSize,
                                                        checkpoint)
                       : vek_srm::absorbSmallRegions<3>(labels, shape, count, sizes, sums.data(),
                                                        channels, minSize, checkpoint);
    }

    py::array image;
    py::array_t<uint8_t, py::array::c_style> maskArray;
    std::unique_ptr<Engine> engine;
    int spatial = 2;
    int channels = 1;
    int64_t merged = -1;
};

} // namespace

PYBIND11_MODULE(_core, m, py::mod_gil_not_used())
{
    m.doc() = "The compiled part of vek_srm_tools.segment";
    py::class_<PyEngine>(m, "Engine")
        .def(py::init<py::array, uint64_t, py::object, int64_t>(), py::arg("image"),
             py::arg("levels"), py::arg("mask") = py::none(), py::arg("segmented") = -1)
        .def("merge", &PyEngine::merge, py::arg("q"), py::arg("progress") = py::none(),
             py::arg("keep_order") = true)
        .def("result", &PyEngine::result, py::arg("min_size") = 0, py::arg("offset") = 0,
             py::arg("values") = py::none(), py::arg("progress") = py::none())
        .def("release", &PyEngine::release);
    m.attr("max_channels") = vek_srm::maxChannels;
    m.attr("max_pixels") = vek_srm::maxPixelCount;
}
