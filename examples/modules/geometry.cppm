// The geometry module's interface: its shapes and what it computes of them.
export module geometry;
export import :shapes;
import std;

export double area(const Shape& shape);
export double total_area(std::span<const Shape> shapes);
