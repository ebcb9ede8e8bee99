// Python access to the baseline, for timing it side by side with vek_srm.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/resource.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <vek_srm/merge_bound.hpp>
#include <vek_srm/merge_pass.hpp>
#include <vek_srm/pair_order.hpp>
#include <vek_srm/region_table.hpp>
#include <vek_srm/segmenter.hpp>
#include <vek_srm/threads.hpp>

#include "baseline.hpp"
#include "engine_helpers.hpp"

namespace py = pybind11;

// The c_style flag matters because segment() reads the pixels as one row-major block, with x
// varying fastest.
template <class T>
py::array_t<T> run(const py::array_t<T, py::array::c_style | py::array::forcecast>& image, double Q)
{
    const auto ndim = image.ndim();
    if (ndim != 2 && ndim != 3)
        throw std::invalid_argument("expected a 2-D or 3-D image");
    // Height and width are counted from the last axis, so the same lines serve (h, w) and (d, h,
    // w); a 2-D image becomes a volume of depth 1.
    const auto d = static_cast<int32_t>(ndim == 3 ? image.shape(0) : 1);
    const auto h = static_cast<int32_t>(image.shape(ndim - 2));
    const auto w = static_cast<int32_t>(image.shape(ndim - 1));
    // The number of axes is a template argument, so both forms are compiled and the choice is made
    // here. It also sets how many slots a pixel has.
    std::vector<T> out = ndim == 3 ? srm_baseline::segment<T, 3>(image.data(), d, h, w, Q)
                                   : srm_baseline::segment<T, 2>(image.data(), d, h, w, Q);
    py::array_t<T> result(std::vector<py::ssize_t>(image.shape(), image.shape() + ndim));
    std::copy(out.begin(), out.end(), result.mutable_data());
    return result;
}

// Seconds taken to order the pairs, by the baseline and by the engine; the
// two orders must be identical.
template <class T>
std::pair<double, double> orderSeconds(
    const py::array_t<T, py::array::c_style | py::array::forcecast>& image)
{
    // Both sorts below are instantiated for two axes, so a volume is refused before any timing
    // starts.
    if (image.ndim() != 2)
        throw std::invalid_argument("expected a 2-D image");
    const auto h = static_cast<int32_t>(image.shape(0));
    const auto w = static_cast<int32_t>(image.shape(1));
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const std::vector<int64_t> plain = srm_baseline::orderPairs<T, 2>(image.data(), 1, h, w);
    const auto t1 = clock::now();
    vek_srm::PairOrder fast;
    // Extents takes width, height, depth, the reverse of orderPairs' argument order. Swapping them
    // would pair the wrong pixels in any image that is not square.
    vek_srm::helpers::sortPairs<2>(image.data(), vek_srm::Extents{w, h, 1}, fast);
    const auto t2 = clock::now();
    // Flattening the engine's order into a list of slots happens after t2, so neither figure
    // includes it.
    const std::vector<uint32_t> listed = vek_srm::helpers::listed(fast);
    // The four-iterator form also fails when the lengths differ, so a missing or extra pair at the
    // end is caught.
    if (!std::equal(plain.begin(), plain.end(), listed.begin(), listed.end()))
        throw std::runtime_error("the two pair orders differ");
    return {std::chrono::duration<double>(t1 - t0).count(),
            std::chrono::duration<double>(t2 - t1).count()};
}

// The count covers the whole process, all threads included, and only grows, so callers subtract an
// earlier reading.
long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The engine's steps one by one, as the module runs them, each with its
// seconds and page faults: where the time goes. `pages` picks the mapping of
// the tables ("huge", "plain" or "lazy"), in this module only.
template <class T>
py::list phaseSeconds(const py::array_t<T, py::array::c_style | py::array::forcecast>& image,
                      double Q, const std::string& pages)
{
    const auto ndim = image.ndim();
    if (ndim != 2 && ndim != 3)
        throw std::invalid_argument("expected a 2-D or 3-D image");
    // Any name other than "plain" or "lazy", a misspelt one included, selects huge. The choice is
    // made before the tables are sized below.
    vek_srm::setPageMapping(pages == "plain"  ? vek_srm::PageMapping::plain
                            : pages == "lazy" ? vek_srm::PageMapping::lazy
                                              : vek_srm::PageMapping::huge);
    const vek_srm::Extents e{static_cast<int32_t>(image.shape(ndim - 1)),
                             static_cast<int32_t>(image.shape(ndim - 2)),
                             static_cast<int32_t>(ndim == 3 ? image.shape(0) : 1)};
    const auto count = static_cast<int32_t>(image.size());
    const T* v = image.data();
    const uint64_t levels = uint64_t{1} << (8 * sizeof(T));
    const double scale = vek_srm::mergeScaleFor(levels, Q);
    // The merge test is built before the clock starts, so its setup is not charged to any phase.
    const vek_srm::MergeTest test(levels, scale, vek_srm::sizeTerm(count), count);

    py::list phases;
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    long faults = minorFaults();
    // Closes the phase that began at the previous mark. Both readings are taken before the tuple
    // is made, and the next phase starts from them, so the cost of appending falls on the next
    // phase.
    auto mark = [&](const char* name) {
        const auto now = clock::now();
        const long f = minorFaults();
        phases.append(
            py::make_tuple(name, std::chrono::duration<double>(now - start).count(), f - faults));
        start = now;
        faults = f;
    };
    vek_srm::RegionTable regions;
    regions.resize(count);
    mark("size the tables");
    vek_srm::helpers::initializeRegions(regions, v, count);
    mark("initialise the regions");
    vek_srm::PairOrder order;
    // As the engine sorts a large image when it runs alone.
    const int threads = count >= vek_srm::parallelSortPixels ? vek_srm::threadLimit() : 1;
    if (ndim == 3)
        vek_srm::helpers::sortPairs<3>(v, e, order, threads);
    else
        vek_srm::helpers::sortPairs<2>(v, e, order, threads);
    mark("sort the pairs");
    // Means and sizes are read from the table at each call, so a test sees the merges made before
    // it.
    auto accept = [&](int64_t a, int64_t b) {
        return test(regions.mean(a), regions.size(a), regions.mean(b), regions.size(b));
    };
    if (ndim == 3)
        vek_srm::mergeAllPairs<3>(regions, vek_srm::PairDecoder<3>(e.width, e.plane()), order,
                                  accept);
    else
        vek_srm::mergeAllPairs<2>(regions, vek_srm::PairDecoder<2>(e.width, e.plane()), order,
                                  accept);
    // Releasing the order before the mark counts its cost in the merge pass and keeps it out of
    // the last phase.
    order.release();
    mark("merge pass");
    // This comes after the merge pass because the means to spread are final only once every pair
    // has been visited.
    vek_srm::helpers::updateAverages(regions, count);
    mark("spread the means");
    return phases;
}

// The name given here must match the extension file's name, or Python cannot import the module.
PYBIND11_MODULE(srm_baseline, m)
{
    m.doc() = "The straightforward SRM design, for benchmarks";
    // Exact-type overloads first, so that no array is converted.
    m.def("segment", &run<uint8_t>, py::arg("image").noconvert(), py::arg("Q"));
    // Overloads are tried in the order of registration: a uint16 image is refused by the uint8
    // form and lands here. An image of another type, such as float64, matches none and raises
    // TypeError.
    m.def("segment", &run<uint16_t>, py::arg("image").noconvert(), py::arg("Q"));
    m.def("segment", &run<uint32_t>, py::arg("image").noconvert(), py::arg("Q"));
    m.def("order_seconds", &orderSeconds<uint8_t>, py::arg("image").noconvert());
    m.def("order_seconds", &orderSeconds<uint16_t>, py::arg("image").noconvert());
    m.def("order_seconds", &orderSeconds<uint32_t>, py::arg("image").noconvert());
    // `pages` has no default, so each caller has to name a mapping.
    m.def("phase_seconds", &phaseSeconds<uint8_t>, py::arg("image").noconvert(), py::arg("Q"),
          py::arg("pages"));
    m.def("phase_seconds", &phaseSeconds<uint16_t>, py::arg("image").noconvert(), py::arg("Q"),
          py::arg("pages"));
    m.def("phase_seconds", &phaseSeconds<uint32_t>, py::arg("image").noconvert(), py::arg("Q"),
          py::arg("pages"));
}
