// A window or screen size in pixels.
#pragma once

#include <string>

namespace trix
{

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size &o) const { return width == o.width && height == o.height; }
    bool operator!=(const Size &o) const { return !(*this == o); }
    std::string str() const { return std::to_string(width) + "x" + std::to_string(height); }
};

} // namespace trix
