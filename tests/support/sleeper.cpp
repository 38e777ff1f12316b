// Stands in for a running game: sleeps until it is ended.
#include <chrono>
#include <thread>

int main() {
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;
}
