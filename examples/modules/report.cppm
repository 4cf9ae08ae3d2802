// A module built on geometry: a one-line account of a list of shapes.
export module report;
import std;
import geometry;

export std::string describe(std::span<const Shape> shapes) {
  return std::format("{} shapes, {:.2f} square units in all", shapes.size(), total_area(shapes));
}
