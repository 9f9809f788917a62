// The program's entry: everything it does starts from the shell's setup routine.
#include <string>
#include <vector>

#include "app/app_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return vornu::app::app_main(std::move(args));
}
