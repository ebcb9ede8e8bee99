// vek_srm_tools._core: the segmentation function's compiled part.
//
// Engine takes an array already laid out for the engine (C-contiguous,
// native byte order, channels last, unsigned pixels: the Python function
// checks the caller's input, offsets signed pixels and turns floats into
// steps) and runs merge passes on it, one per Q, sorting the neighbour pairs
// once for all of them; result() labels the last pass's regions and forms
// their exact statistics. The Python function drives it: one pass for
// segment(), several for sweep() and for a target region count. The work
// is the engine's LabelledSegmenter (labelled_result.hpp); this file turns
// arrays into its views and its tables into arrays.
//
// The engine runs with the interpreter lock released, so threads segment
// different images at once; the lock is taken back only to make the result
// arrays and, every few million steps, to look for Ctrl-C. An Engine is
// used by one call on one thread; the module keeps no state of its own, so
// it declares itself safe for a free-threaded interpreter.
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "checkpoints.hpp"
#include <vek_srm/labelled_result.hpp>

namespace py = pybind11;

namespace {

using vek_srm::Checkpoint;
using vek_srm::LabelledRegions;

// The result for the pixels' own values, its pixel means as the memory
// that holds them, whatever their type.
struct ImageResult {
    LabelledRegions<int64_t> regions;
    vek_srm::FlatArray<double> pixelMeans;
};

// A LabelledSegmenter of the pixel type, axes and channels chosen at run
// time.
class Engine {
public:
    virtual ~Engine() = default;
    virtual int64_t merge(double q, bool keepOrder, const Checkpoint& checkpoint) = 0;
    virtual bool hasMerged() const = 0;
    virtual ImageResult result(int64_t minSize, int64_t offset, const Checkpoint& checkpoint) = 0;
    virtual LabelledRegions<long double> result(const float* values, int64_t minSize,
                                                const Checkpoint& checkpoint) = 0;
    virtual LabelledRegions<long double> result(const double* values, int64_t minSize,
                                                const Checkpoint& checkpoint) = 0;
    virtual void releaseOrder() = 0;
};

template <class T, int N, int C>
class EngineOf final : public Engine {
public:
    EngineOf(const T* pixels, const std::array<int32_t, N>& shape, int channels,
             const vek_srm::SegmenterOptions& options)
        : engine(pixels, shape, channels, options)
    {
    }

    int64_t merge(double q, bool keepOrder, const Checkpoint& checkpoint) override
    {
        return engine.merge(q, keepOrder, checkpoint);
    }
    bool hasMerged() const override { return engine.hasMerged(); }
    ImageResult result(int64_t minSize, int64_t offset, const Checkpoint& checkpoint) override
    {
        vek_srm::LabelledImage<T> image = engine.result(minSize, offset, checkpoint);
        vek_srm::FlatArray<double> memory = image.pixelMeans.takeMemory();
        return {std::move(static_cast<LabelledRegions<int64_t>&>(image)), std::move(memory)};
    }
    LabelledRegions<long double> result(const float* values, int64_t minSize,
                                        const Checkpoint& checkpoint) override
    {
        return engine.result(values, minSize, checkpoint);
    }
    LabelledRegions<long double> result(const double* values, int64_t minSize,
                                        const Checkpoint& checkpoint) override
    {
        return engine.result(values, minSize, checkpoint);
    }
    void releaseOrder() override { engine.releaseOrder(); }

private:
    vek_srm::LabelledSegmenter<T, N, C> engine;
};

template <class T, int N>
std::unique_ptr<Engine> makeFor(const py::array& image, const vek_srm::SegmenterOptions& options)
{
    std::array<int32_t, N> shape{};
    for (int axis = 0; axis < N; ++axis)
        shape[axis] = static_cast<int32_t>(image.shape(axis));
    const auto channels = static_cast<int>(image.shape(N));
    const T* pixels = static_cast<const T*>(image.data());
    switch (channels) {
    case 1: return std::make_unique<EngineOf<T, N, 1>>(pixels, shape, channels, options);
    case 3: return std::make_unique<EngineOf<T, N, 3>>(pixels, shape, channels, options);
    case 4: return std::make_unique<EngineOf<T, N, 4>>(pixels, shape, channels, options);
    default: return std::make_unique<EngineOf<T, N, 0>>(pixels, shape, channels, options);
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

// A NumPy array over a table's memory (a FlatArray or a std::vector), which
// it owns from now on.
template <class Table>
py::array owningArray(Table&& table, const py::dtype& type, const std::vector<py::ssize_t>& dims)
{
    if (table.size() == 0)
        return py::array(type, dims);
    auto owned = std::make_unique<Table>(std::move(table));
    void* data = owned->data();
    py::capsule owner(owned.get(), [](void* kept) { delete static_cast<Table*>(kept); });
    owned.release();
    return py::array(type, dims, data, owner);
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
        std::unique_ptr<Engine> (*make)(const py::array&, const vek_srm::SegmenterOptions&);
        if (type.equal(py::dtype::of<uint8_t>()))
            make = makeOfType<uint8_t>;
        else if (type.equal(py::dtype::of<uint16_t>()))
            make = makeOfType<uint16_t>;
        else if (type.equal(py::dtype::of<uint32_t>()))
            make = makeOfType<uint32_t>;
        else
            throw py::type_error("_core.Engine takes uint8, uint16 or uint32 pixels");
        // Laying out the engine's tables reads every pixel (tens of
        // milliseconds for a 4 MP multichannel image): without the lock, so
        // that napari's GUI thread runs on meanwhile. The arrays stay alive
        // in this object, and make() reads only their memory and shape.
        const py::gil_scoped_release released;
        engine = make(a, options);
    }

    int64_t merge(double q, const py::object& progress, bool keepOrder)
    {
        Engine& e = ready();
        vek_srm::bindings::ReleasedCheckpoint checkpoint{progress.ptr()};
        return unlocked([&] { return e.merge(q, keepOrder, checkpoint.checkpoint()); });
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
        if (!e.hasMerged())
            throw py::value_error("_core.Engine.result needs a merge before it");
        const py::array& a = image;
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
        vek_srm::bindings::ReleasedCheckpoint checkpoint{progress.ptr()};

        if (isFloat) {
            LabelledRegions<long double> regions = unlocked([&] {
                return isFloat32 ? e.result(static_cast<const float*>(floats.data()), minSize,
                                            checkpoint.checkpoint())
                                 : e.result(static_cast<const double*>(floats.data()), minSize,
                                            checkpoint.checkpoint());
            });
            return arrays(regions, py::none());
        }
        ImageResult result = unlocked([&] {
            ImageResult r = e.result(minSize, offset, checkpoint.checkpoint());
            // The sizes outlive the call in their array: none of the room
            // of the regions absorbed goes with them.
            r.regions.sizes.shrink_to_fit();
            return r;
        });
        py::array pixelMeans =
            owningArray(std::move(result.pixelMeans), a.dtype(),
                        std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
        return arrays(result.regions, pixelMeans);
    }

    void release()
    {
        // Handing hundreds of megabytes back to the system takes a while,
        // and a GUI thread calls this.
        const py::gil_scoped_release released;
        if (engine)
            engine->releaseOrder();
        engine.reset();
    }

private:
    Engine& ready()
    {
        if (!engine)
            throw py::value_error("_core.Engine has been released");
        return *engine;
    }

    // (labels, count, sizes, region_means, means), the arrays taking over
    // the tables.
    template <class Sum>
    py::tuple arrays(LabelledRegions<Sum>& regions, const py::object& means) const
    {
        const py::array& a = image;
        const auto count = static_cast<py::ssize_t>(regions.count);
        py::array labels = owningArray(std::move(regions.labels), py::dtype::of<int32_t>(),
                                       std::vector<py::ssize_t>(a.shape(), a.shape() + spatial));
        py::array sizes = owningArray(std::move(regions.sizes), py::dtype::of<int64_t>(), {count});
        py::array regionMeans = owningArray(std::move(regions.means), py::dtype::of<double>(),
                                            {count, static_cast<py::ssize_t>(channels)});
        return py::make_tuple(labels, regions.count, sizes, regionMeans, means);
    }

    py::array image;
    py::array_t<uint8_t, py::array::c_style> maskArray;
    std::unique_ptr<Engine> engine;
    int spatial = 2;
    int channels = 1;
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
