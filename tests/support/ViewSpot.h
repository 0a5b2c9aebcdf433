#pragma once

// The direction view's 256 x 256 picture in tests: the pixel a direction falls on and the
// brightest spot.

#include "sim/array/ArrayModel.h"

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <vector>

namespace viewtest
{

struct Pixel
{
    double row = 0.0, column = 0.0;
};

// Front up, left left, each hemisphere on its own disc.
inline Pixel pixelOf(const dorvik::array::Vec3& d)
{
    const double e = std::sqrt(1.0 / (1.0 + std::fabs(d[2])));
    return {128.0 - 120.0 * d[0] * e, 128.0 - 120.0 * d[1] * e};
}

struct Spot
{
    int row = 0, column = 0;
    long sum = -1; // of R + G + B over the neighbourhood
};

// The brightest 7 x 7 neighbourhood (a loud tone saturates its spot, so single pixels tie).
inline Spot brightestSpot(const juce::Image& image)
{
    std::vector<int> v(256 * 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
        {
            const auto p = image.getPixelAt(x, y);
            v[size_t(y * 256 + x)] = p.getRed() + p.getGreen() + p.getBlue();
        }
    Spot best;
    for (int y = 3; y < 253; ++y)
        for (int x = 3; x < 253; ++x)
        {
            long sum = 0;
            for (int j = -3; j <= 3; ++j)
                for (int i = -3; i <= 3; ++i)
                    sum += v[size_t((y + j) * 256 + x + i)];
            if (sum > best.sum)
                best = {y, x, sum};
        }
    return best;
}

} // namespace viewtest
