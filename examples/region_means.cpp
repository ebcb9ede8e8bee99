// Segments a small grey image held in memory and prints every pixel's
// region label and each region's size and exact mean.
//
//     region_means [Q]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <vek_srm/srm.hpp>

int main(int argc, char** argv)
{
    const double q = argc > 1 ? std::atof(argv[1]) : 32.0;
    // Row-major, 4 rows of 6: a dark left half and a bright right half.
    const int32_t height = 4, width = 6;
    const std::vector<uint8_t> pixels{10, 12, 11, 200, 203, 201,  //
                                      11, 10, 13, 202, 200, 200,  //
                                      12, 11, 10, 201, 199, 204,  //
                                      10, 13, 12, 200, 201, 203};

    vek_srm::LabelledSegmenter<uint8_t, 2> segmenter(pixels.data(), {height, width});
    segmenter.merge(q);
    const vek_srm::LabelledImage<uint8_t> result = segmenter.result();

    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            std::printf(x == 0 ? "%d" : " %d", result.labels[y * width + x]);
        std::printf("\n");
    }
    for (int32_t label = 1; label <= result.count; ++label)
        std::printf("region %d: %lld pixels, mean %.17g\n", label,
                    static_cast<long long>(result.size(label)), result.mean(label));
    return 0;
}
