// Python access to the baseline, for timing it side by side with vek_srm.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <stdexcept>

#include "baseline.hpp"
#include "pair_order.hpp"

namespace py = pybind11;

template <class T>
py::array_t<T> run(const py::array_t<T, py::array::c_style | py::array::forcecast>& image,
                   double Q)
{
    const auto ndim = image.ndim();
    if (ndim != 2 && ndim != 3)
        throw std::invalid_argument("expected a 2-D or 3-D image");
    const auto d = static_cast<int32_t>(ndim == 3 ? image.shape(0) : 1);
    const auto h = static_cast<int32_t>(image.shape(ndim - 2));
    const auto w = static_cast<int32_t>(image.shape(ndim - 1));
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
    if (image.ndim() != 2)
        throw std::invalid_argument("expected a 2-D image");
    const auto h = static_cast<int32_t>(image.shape(0));
    const auto w = static_cast<int32_t>(image.shape(1));
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const std::vector<int64_t> plain = srm_baseline::orderPairs<T, 2>(image.data(), 1, h, w);
    const auto t1 = clock::now();
    vek_srm::FlatArray<uint32_t> fast;
    vek_srm::sortPairs<2>(image.data(), vek_srm::Extents{w, h, 1}, fast);
    const auto t2 = clock::now();
    if (!std::equal(plain.begin(), plain.end(), fast.begin(), fast.end()))
        throw std::runtime_error("the two pair orders differ");
    return {std::chrono::duration<double>(t1 - t0).count(),
            std::chrono::duration<double>(t2 - t1).count()};
}

PYBIND11_MODULE(srm_baseline, m)
{
    m.doc() = "The straightforward SRM design, for benchmarks";
    // Exact-type overloads first, so that no array is converted.
    m.def("segment", &run<uint8_t>, py::arg("image").noconvert(), py::arg("Q"));
    m.def("segment", &run<uint16_t>, py::arg("image").noconvert(), py::arg("Q"));
    m.def("segment", &run<uint32_t>, py::arg("image").noconvert(), py::arg("Q"));
    m.def("order_seconds", &orderSeconds<uint8_t>, py::arg("image").noconvert());
    m.def("order_seconds", &orderSeconds<uint16_t>, py::arg("image").noconvert());
    m.def("order_seconds", &orderSeconds<uint32_t>, py::arg("image").noconvert());
}
