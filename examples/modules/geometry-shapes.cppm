// The shapes themselves: a partition of geometry, re-exported by it.
export module geometry:shapes;
import std;

export struct Rectangle {
  double width = 0;
  double height = 0;
};

export struct Circle {
  double radius = 0;
};

export using Shape = std::variant<Rectangle, Circle>;
