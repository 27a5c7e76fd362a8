#include <cstdio>

int main() {
  std::puts("camera-driver");
  return 0;
}
