// Python access to the baseline, for timing it side by side with vek_srm.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "baseline.hpp"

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

PYBIND11_MODULE(srm_baseline, m)
{
    m.doc() = "The straightforward SRM design, for benchmarks";
    // Exact-type overloads first, so that no array is converted.
    m.def("segment", &run<uint8_t>, py::arg("image").noconvert(), py::arg("Q"));
    m.def("segment", &run<uint16_t>, py::arg("image").noconvert(), py::arg("Q"));
    m.def("segment", &run<uint32_t>, py::arg("image").noconvert(), py::arg("Q"));
}
