#include <fmt/format.h>

#include "config/build.hpp"

int main() {
  fmt::print("{} {}\n", vornu::config::product_name, vornu::config::version);
  return 0;
}
