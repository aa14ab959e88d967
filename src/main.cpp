#include "run.hpp"

int main() {
  pelmora::app_main();
  return 0;
}
