// The vexlo program's entry point.

#include "vexlo.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  return vexlo::Main(std::vector<std::string>(argv + 1, argv + argc));
}
