// A window or screen size in pixels.
#pragma once

namespace trix
{

struct Size {
    int width = 0;
    int height = 0;
};

} // namespace trix
