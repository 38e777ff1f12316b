// Stands in for a newly installed launcher: appends its arguments, one line each, to the
// file named by its own path with ".ran" added, then ends.
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::ofstream record(std::string(argv[0]) + ".ran", std::ios::app | std::ios::binary);
  for (int i = 1; i < argc; ++i) record << argv[i] << "\n";
  record << "--\n";
  return 0;
}
