// Statistical Region Merging of 2-D images and 3-D volumes of one or more
// channels: the one header a C++ program includes.
//
// segmenter.hpp: Segmenter<T, N, C>, the merge itself and its steps.
// labelled_result.hpp: LabelledSegmenter<T, N, C>, merges and their whole
// labelled result (labels, sizes, exact sums and means, small regions
// absorbed, every pixel's region mean).
#pragma once

#include "labelled_result.hpp"
#include "segmenter.hpp"
