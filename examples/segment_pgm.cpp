// Segments a grey PGM image (8 or 16 bits, binary "P5") with vek_srm and
// writes every pixel's region mean as a PGM of the same depth.
//
//     segment_pgm photo.pgm regions.pgm [Q]
//
// Needs nothing but the standard library and the vek_srm headers.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <vek_srm/srm.hpp>

namespace {

struct Pgm {
    int32_t width = 0;
    int32_t height = 0;
    int maxValue = 0;
    std::vector<uint16_t> pixels;
};

// The next header number, skipping white space and # comments.
int headerNumber(std::istream& in)
{
    for (;;) {
        const int c = in.peek();
        if (c == '#')
            in.ignore(1 << 20, '\n');
        else if (std::isspace(c))
            in.get();
        else
            break;
    }
    int value = -1;
    if (!(in >> value) || value < 0)
        throw std::runtime_error("malformed PGM header");
    return value;
}

Pgm readPgm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open it");
    std::string magic;
    in >> magic;
    if (magic != "P5")
        throw std::runtime_error("not a binary PGM (P5) file");
    Pgm pgm;
    pgm.width = headerNumber(in);
    pgm.height = headerNumber(in);
    pgm.maxValue = headerNumber(in);
    if (pgm.maxValue < 1 || pgm.maxValue > 65535)
        throw std::runtime_error("maximum value out of range");
    in.get();  // the single white-space character before the pixels
    const size_t count = static_cast<size_t>(pgm.width) * static_cast<size_t>(pgm.height);
    const size_t bytes = pgm.maxValue < 256 ? 1 : 2;
    std::vector<unsigned char> raw(count * bytes);
    if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size())))
        throw std::runtime_error("file ends before its last pixel");
    pgm.pixels.resize(count);
    for (size_t i = 0; i < count; ++i)
        pgm.pixels[i] =
            bytes == 1 ? raw[i] : static_cast<uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
    return pgm;
}

// Writes to a temporary name first, so that a failed write never leaves a
// half-written file under the output's name.
void writePgm(const std::string& path, const Pgm& pgm)
{
    const std::string temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << "P5\n" << pgm.width << ' ' << pgm.height << '\n' << pgm.maxValue << '\n';
        for (const uint16_t value : pgm.pixels) {
            if (pgm.maxValue < 256)
                out.put(static_cast<char>(value));
            else
                out.put(static_cast<char>(value >> 8)).put(static_cast<char>(value & 0xff));
        }
        if (!out.flush()) {
            std::remove(temporary.c_str());
            throw std::runtime_error("cannot write it");
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write it");
    }
}

template <class T>
int64_t segment(Pgm& pgm, double q)
{
    const std::vector<T> pixels(pgm.pixels.begin(), pgm.pixels.end());
    vek_srm::Segmenter<T, 2> segmenter(pixels.data(), {pgm.height, pgm.width}, q);
    segmenter.segment();
    std::vector<T> means(pixels.size());
    segmenter.truncatedMeans(means.data());
    pgm.pixels.assign(means.begin(), means.end());
    return segmenter.regionCount();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: segment_pgm IN.pgm OUT.pgm [Q]\n";
        return 2;
    }
    const std::string input = argv[1], output = argv[2];
    const double q = argc == 4 ? std::atof(argv[3]) : 32.0;
    if (!(q > 0)) {
        std::cerr << "segment_pgm: Q must be a number greater than 0\n";
        return 2;
    }
    Pgm pgm;
    try {
        pgm = readPgm(input);
    } catch (const std::exception& e) {
        std::cerr << "segment_pgm: " << input << ": " << e.what() << '\n';
        return 1;
    }
    try {
        // 8-bit files segment as 8-bit images, so the merge bound uses 256
        // levels; deeper ones as 16-bit.
        const int64_t regions =
            pgm.maxValue < 256 ? segment<uint8_t>(pgm, q) : segment<uint16_t>(pgm, q);
        writePgm(output, pgm);
        std::cout << input << ": " << pgm.width << " x " << pgm.height << ", " << regions
                  << " regions at Q = " << q << " -> " << output << '\n';
    } catch (const std::exception& e) {
        std::cerr << "segment_pgm: " << output << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
