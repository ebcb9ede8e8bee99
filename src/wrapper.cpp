// The Python module: six thin classes over the engine's segmenters.
#include <string>

#include <pybind11/critical_section.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/classes.hpp"

namespace py = pybind11;
using vek_srm::SRM2D;
using vek_srm::SRM3D;

namespace {

// The object a method is called on, known to be fully constructed.
template <class Segmenter>
struct Constructed {
    Segmenter* segmenter = nullptr;
    py::handle self;
};

} // namespace

namespace pybind11::detail {

// Loads `self` for a method. An object of another class does not load (and
// pybind11 reports the usual argument mismatch); an object whose
// constructor never ran (made by __new__ alone, or left by a failed
// __init__) has no engine object behind it and is refused before anything
// reads it. pybind11 marks the holder constructed only once __init__ has
// succeeded; until then the value pointer means nothing.
template <class Segmenter>
struct type_caster<Constructed<Segmenter>> {
    PYBIND11_TYPE_CASTER(Constructed<Segmenter>, make_caster<Segmenter>::name);

    bool load(handle src, bool)
    {
        if (!isinstance<Segmenter>(src))
            return false;
        auto* instance = reinterpret_cast<detail::instance*>(src.ptr());
        const auto slot = instance->get_value_and_holder(get_type_info(typeid(Segmenter)));
        if (!slot.holder_constructed()) {
            const std::string name = str(type::handle_of(src).attr("__name__"));
            throw type_error(name + " object is not initialised: create it with " + name +
                             "(image, Q)");
        }
        value = {slot.template value_ptr<Segmenter>(), src};
        return true;
    }
};

} // namespace pybind11::detail

namespace {

// An engine object has no lock of its own. Under the GIL its calls cannot
// overlap; on a free-threaded interpreter running without the GIL, the
// object's critical section makes calls on one object take turns (and costs
// nothing elsewhere).
template <class Segmenter, auto method>
auto oneCallAtATime()
{
    return [](Constructed<Segmenter> self) {
        const py::scoped_critical_section guard(self.self);
        return (self.segmenter->*method)();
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
