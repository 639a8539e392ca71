// The viewer window arrives with its own work.
#include <cstdio>
int main() {
  std::fputs("plotwick: the viewer is not available in this build\n", stderr);
  return 1;
}
