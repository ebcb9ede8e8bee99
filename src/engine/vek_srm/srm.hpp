// Statistical Region Merging of 2-D images and 3-D volumes of one or more
// channels: the one header a C++ program includes.
//
// segmenter.hpp: Segmenter<T, N, C>, the merge itself and its steps.
#pragma once

#include "segmenter.hpp"
