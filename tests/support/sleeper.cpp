// Stands in for a running game: sleeps until it is ended.
#include <unistd.h>

int main() {
  for (int i = 0; i < 120; ++i) ::sleep(1);
  return 0;
}
