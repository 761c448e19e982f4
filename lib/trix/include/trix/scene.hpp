// The First Tri scene as everything that checks it reads it: the judge, the
// tests and the fixed-function baseline. The program (progs/fp/tri-param.cpp)
// states it once more in its own code; the two must agree.
#pragma once

namespace trix
{

struct Rgbf {
    double r, g, b;
};

namespace scene
{

struct Point {
    double x, y;
};

inline constexpr const char *title = "First Tri";
inline constexpr int width = 250, height = 250; // the window, opened at (x, y)
inline constexpr int x = 0, y = 0;

// glOrtho(-1, 1, -1, 1, ...): the window always spans -1..1 both ways.
inline constexpr double view_left = -1, view_right = 1, view_bottom = -1, view_top = 1;

inline constexpr Rgbf lower{0.25, 1.0, 0.25}; // the first parameter value
inline constexpr Rgbf upper{0.25, 0.0, 0.25}; // the second
inline constexpr Rgbf clear{0.3, 0.3, 0.3};

// Counter-clockwise on the screen, at depth z; each triangle's vertices
// carry the vertex colours in this order (the fragment program ignores them).
inline constexpr Point lower_triangle[3] = {{0.9, -0.9}, {0.9, 0.0}, {-0.9, 0.0}};
inline constexpr Point upper_triangle[3] = {{0.9, 0.0}, {0.9, 0.9}, {-0.9, 0.0}};
inline constexpr double z = -30;
inline constexpr Rgbf vertex_colours[3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};

// The edge the two triangles share. Together they make one triangle whose
// three edges are the outer edges.
inline constexpr Point split[2] = {{-0.9, 0.0}, {0.9, 0.0}};
inline constexpr Point outline[3] = {{0.9, -0.9}, {0.9, 0.9}, {-0.9, 0.0}};

} // namespace scene
} // namespace trix
