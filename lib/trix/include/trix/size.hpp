// A window or screen size in pixels.
#pragma once

#include <optional>
#include <regex>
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

// "WxH" with each side a size X can have (1 to 32767), or nothing.
inline std::optional<Size> parse_size(const std::string &text)
{
    static const std::regex form("([1-9][0-9]{0,4})x([1-9][0-9]{0,4})");
    std::smatch m;
    if (!std::regex_match(text, m, form)) {
        return std::nullopt;
    }
    Size s{std::stoi(m[1]), std::stoi(m[2])};
    if (s.width > 32767 || s.height > 32767) {
        return std::nullopt;
    }
    return s;
}

} // namespace trix
