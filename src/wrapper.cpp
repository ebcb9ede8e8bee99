// The Python module: six thin classes over the engine's segmenters.
#include <string>

#include <pybind11/critical_section.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "engine/srm.hpp"

namespace py = pybind11;
using vek_srm::SRM2D;
using vek_srm::SRM3D;

namespace {

// An engine object has no lock of its own. Under the GIL its calls cannot
// overlap; on a free-threaded interpreter running without the GIL, the
// object's critical section makes calls on one object take turns (and costs
// nothing elsewhere).
template <class Segmenter, auto method>
auto oneCallAtATime()
{
    return [](Segmenter& self) {
        const py::scoped_critical_section guard(
            py::cast(&self, py::return_value_policy::reference));
        return (self.*method)();
    };
}

template <class Segmenter, class T>
void wrap_segmenter(py::module_& m, const std::string& name)
{
    py::class_<Segmenter>(m, name.c_str())
        .def(py::init<const py::array_t<T, py::array::forcecast>&, double>(), py::arg("image"),
             py::arg("Q"))
        .def("segment", oneCallAtATime<Segmenter, &Segmenter::segment>())
        .def("get_result", oneCallAtATime<Segmenter, &Segmenter::getSegmentation>());
}

template <class T>
void wrap_srm2d(py::module_& m, const std::string& suffix)
{
    wrap_segmenter<SRM2D<T>, T>(m, "SRM2D_" + suffix);
}

template <class T>
void wrap_srm3d(py::module_& m, const std::string& suffix)
{
    wrap_segmenter<SRM3D<T>, T>(m, "SRM3D_" + suffix);
}

} // namespace

PYBIND11_MODULE(vek_srm, m)
{
    m.doc() = "Statistical Region Merging (SRM) Segmentation module";
    wrap_srm3d<uint8_t>(m, "u8");
    wrap_srm3d<uint16_t>(m, "u16");
    wrap_srm3d<uint32_t>(m, "u32");
    wrap_srm2d<uint8_t>(m, "u8");
    wrap_srm2d<uint16_t>(m, "u16");
    wrap_srm2d<uint32_t>(m, "u32");
}
