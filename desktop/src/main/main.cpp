// The desktop program's entry. It reads no command-line option.
#include "main/startup.hpp"

int main() {
  // The window shell plugs in here.
  return ferrows::desktop::app_main(nullptr);
}
