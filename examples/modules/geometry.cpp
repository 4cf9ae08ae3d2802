// The geometry module's implementation unit.
module geometry;
import std;

namespace {

// std::visit picks the overload by the alternative held; one without an overload would not
// compile.
struct AreaOf {
  double operator()(const Rectangle& r) const { return r.width * r.height; }
  double operator()(const Circle& c) const { return std::numbers::pi * c.radius * c.radius; }
};

}  // namespace

double area(const Shape& shape) { return std::visit(AreaOf{}, shape); }

// An empty span gives 0; Rectangle{2, 3} and Circle{1} give about 9.14.
double total_area(std::span<const Shape> shapes) {
  double total = 0;
  for (const Shape& shape : shapes) total += area(shape);
  return total;
}
