/*
 * Checks the rules beneath the sign-in flow as plain functions: making a pairing, building the
 * login address, reading a link's parameters, matching a link to the pairing, and validating the
 * values it carries. Time and randomness are passed in as arguments, so expiry and a failing
 * random source can be tested without waiting. Most limits are tried from both sides, with the
 * longest accepted value next to one a character longer.
 */
#include <gtest/gtest.h>

#include "core/pairing/pairing.hpp"
#include "signin/test_clock.hpp"

using namespace vornu;
namespace vt = vornu::testing;
using namespace vornu::pairing;

namespace {

// Dereferences the parse result unchecked, so pass it only addresses that parse.
url::Url link(std::string_view s) { return *url::Url::parse(s); }

// Uses the 43-character length of real secrets, but a different letter for nonce and verifier, so
// that mixing up the two would show in a comparison.
PendingPairing fixed_pairing(MonoTime now) {
  return PendingPairing{std::string(43, 'N'), std::string(43, 'V'), now + pairing_lifetime};
}

}  // namespace

TEST(Pairing, ChallengeAndEncodingFollowPkce) {
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // These bits split into the six-bit groups 62, 63, 63, 62, which hits both characters where
  // base64url differs from plain base64. The first byte alone gives 62 and 48, "-w", with no
  // padding added.
  const unsigned char bytes[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url_nopad(bytes), "-__-");
  EXPECT_EQ(base64url_nopad(std::span(bytes, 1)), "-w");
}

TEST(Pairing, NewPairingDrawsTwoSecretsOrNothing) {
  MonoTime now{std::chrono::hours(5)};
  auto p = new_pairing(now, system_secure_random);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nonce.size(), 43u);
  EXPECT_EQ(p->verifier.size(), 43u);
  EXPECT_NE(p->nonce, p->verifier);
  EXPECT_EQ(p->expiry, now + std::chrono::seconds(600));

  int calls = 0;
  // Succeeds on the first draw and fails on the second, so a pairing with a nonce but no verifier
  // must not come out.
  auto second_fails = [&](std::span<unsigned char>) { return ++calls == 1; };
  EXPECT_FALSE(new_pairing(now, second_fails));
  EXPECT_FALSE(new_pairing(now, [](std::span<unsigned char>) { return false; }));
}

TEST(Pairing, LoginUrlReplacesThePathAndKeepsOnlyAValidTenant) {
  auto p = fixed_pairing(MonoTime{});
  auto u = login_url("https://App.Example:8443/some/path?x=1#f", p, std::string("acme_Co-1"), "en");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "https://app.example:8443/app/login?pair=" + p.nonce + "&scheme=vornu&code_challenge=" +
                    code_challenge(p.verifier) + "&tenant=acme_Co-1&app_lang=en");
  // One character too long, a forbidden dot, and empty: the address is still built, just without
  // the tenant parameter.
  for (std::string bad : {std::string(65, 'a'), std::string("a.b"), std::string()}) {
    auto v = login_url("https://app.example", p, bad, "ja");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("tenant="), std::string::npos) << bad;
    EXPECT_TRUE(v->ends_with("&app_lang=ja"));
  }
  EXPECT_TRUE(login_url("https://app.example", p, std::string(64, 'k'), "en")->find("tenant=") != std::string::npos);
}

TEST(Pairing, QueryValueReadsOneUnambiguousValue) {
  // An empty want differs from nullopt: "?s" has the key with an empty value, while a missing key,
  // a repeated key or an escape that does not decode to valid text gives no value at all.
  struct Case {
    const char* link;
    std::optional<std::string> want;
  } cases[] = {
      {"vornu://auth?s=abc&code=x", "abc"},
      {"vornu://auth?code=x", std::nullopt},
      {"vornu://auth", std::nullopt},
      {"vornu://auth?s", ""},
      {"vornu://auth?s=a+b", "a+b"},
      {"vornu://auth?s=%61%62%63", "abc"},
      {"vornu://auth?%73=abc", "abc"},
      {"vornu://auth?s=abc&s=abc", std::nullopt},  // a repeated key answers nothing
      {"vornu://auth?s=%FF", std::nullopt},
      {"vornu://auth?%FF=1&s=abc", std::nullopt},
      {"vornu://auth?t=1&&s=a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_value(link(c.link), "s"), c.want) << c.link;
}

TEST(Pairing, CheckRefusesInOrderAndComparesTheWholeNonce) {
  vt::TestClock clock;
  auto now = clock.monotonic_now();
  auto p = fixed_pairing(now);
  std::string good = "vornu://session?s=" + p.nonce;
  EXPECT_EQ(pairing_check(std::nullopt, link(good), now).error(), PairingError::NoPending);
  // The expiry is now+600 s and is itself outside the lifetime: 599 passes, 600 is refused.
  EXPECT_TRUE(pairing_check(p, link(good), now + std::chrono::seconds(599)));
  EXPECT_EQ(pairing_check(p, link(good), now + std::chrono::seconds(600)).error(), PairingError::Expired);
  struct Case {
    // One character too long, one too short, the right length with a different last character, and
    // empty; a comparison of prefixes alone would let some of these through.
    std::string s;
  } mismatches[] = {{p.nonce + "N"}, {p.nonce.substr(0, 42)}, {p.nonce.substr(0, 42) + "M"}, {""}};
  for (const auto& c : mismatches)
    EXPECT_EQ(pairing_check(p, link("vornu://session?s=" + c.s), now).error(), PairingError::NonceMismatch) << c.s;
  EXPECT_EQ(pairing_check(p, link("vornu://session?n=x"), now).error(), PairingError::NonceMismatch);
  // Both copies are correct, but a repeated key reads as no value, so the check sees a missing
  // nonce.
  EXPECT_EQ(pairing_check(p, link(good + "&s=" + p.nonce), now).error(), PairingError::NonceMismatch);
}

TEST(Pairing, SecretEqualCoversLengths) {
  EXPECT_TRUE(secret_equal("", ""));
  EXPECT_TRUE(secret_equal("abc", "abc"));
  EXPECT_FALSE(secret_equal("abc", "abd"));
  EXPECT_FALSE(secret_equal("abc", "ab"));
  EXPECT_FALSE(secret_equal(std::string("ab\0", 3), "ab"));  // a trailing zero byte is not padding
  EXPECT_FALSE(secret_equal("", "a"));
}

TEST(Pairing, CookieAndLinkValueRules) {
  EXPECT_TRUE(session_cookie_new("better-auth.session_token", std::string(4096, 'a')));
  EXPECT_TRUE(session_cookie_new("__Secure-better-auth.session_token", "a!#+-:<[]~"));
  // The name is matched with its case, and the value may not hold a space, semicolon, comma,
  // quote, backslash or DEL.
  struct Case {
    std::string name, value;
    PairingError want;
  } refused[] = {
      {"Better-auth.session_token", "v", PairingError::BadCookieName},
      {"session", "v", PairingError::BadCookieName},
      {"better-auth.session_token", "", PairingError::BadCookieValue},
      {"better-auth.session_token", std::string(4097, 'a'), PairingError::BadCookieValue},
      {"better-auth.session_token", "a b", PairingError::BadCookieValue},
      {"better-auth.session_token", "a;b", PairingError::BadCookieValue},
      {"better-auth.session_token", "a,b", PairingError::BadCookieValue},
      {"better-auth.session_token", "a\"b", PairingError::BadCookieValue},
      {"better-auth.session_token", "a\\b", PairingError::BadCookieValue},
      {"better-auth.session_token", "a\x7f", PairingError::BadCookieValue},
  };
  for (const auto& c : refused) EXPECT_EQ(session_cookie_new(c.name, c.value).error(), c.want) << c.value;

  EXPECT_TRUE(valid_sign_in_code(std::string(512, 'a')));
  EXPECT_TRUE(valid_sign_in_code("A-z.0_~"));
  EXPECT_FALSE(valid_sign_in_code(std::string(513, 'a')));
  EXPECT_FALSE(valid_sign_in_code(""));
  EXPECT_FALSE(valid_sign_in_code("a/b"));
  EXPECT_TRUE(valid_connector_name(std::string(40, 'a')));
  EXPECT_FALSE(valid_connector_name(std::string(41, 'a')));
  EXPECT_FALSE(valid_connector_name("Slack"));
  // Unlike the limits above, this length is exact: 42 and 44 both fail.
  EXPECT_TRUE(valid_connect_token(std::string(43, 'T')));
  EXPECT_FALSE(valid_connect_token(std::string(42, 'T')));
  EXPECT_FALSE(valid_connect_token(std::string(44, 'T')));
  EXPECT_FALSE(valid_tenant_key(std::string(65, 'a')));
  EXPECT_FALSE(valid_tenant_key("a.b"));
}
