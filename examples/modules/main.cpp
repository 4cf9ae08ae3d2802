/*
 * Prints a description of two shapes, then the circle's area, 3.14.
 */
import std;
import geometry;
import report;

int main() {
  std::vector<Shape> shapes{Rectangle{2, 3}, Circle{1}};
  std::println("{}", describe(shapes));
  std::println("the circle alone: {:.2f}", area(shapes.back()));
}
