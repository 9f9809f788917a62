// Error texts bound for the uploaded log keep an address's scheme and host only.
#include <gtest/gtest.h>

#include "core/base/text.hpp"

namespace vornu::text {
namespace {

TEST(ErrorForLog, EveryAddressIsCutToSchemeAndHost) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"no address here", "no address here"},
      {"cannot open https://svc.example/login?state=abc&challenge=x#f: refused",
       "cannot open https://svc.example/… refused"},
      {"https://user:secret@svc.example:8443/p", "https://svc.example:8443/…"},
      {"two: http://a.example/x and vornu://auth?code=123 end", "two: http://a.example/… and vornu://auth/… end"},
      {"quoted \"https://h.example/a b\"", "quoted \"https://h.example/… b\""},
      {"bare https://h.example", "bare https://h.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_for_log(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vornu::text
