/*
 * Checks the URL parser against the answers of Node's parser and then its helpers by hand-written
 * cases. Each line of cases.jsonl is parsed here and turned into a JSON object of the same shape
 * as the oracle's, and the two lists are compared by position. The oracle is a script run by Node
 * when that works, else the stored expected.jsonl. The other tests cover origins, joining a path
 * to a base, the setters and the error texts, most of them through a helper that parses a URL
 * expected to be valid.
 */
#include "core/url/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using vornu::url::Url;
namespace fs = std::filesystem;

// Taken from the path the compiler was given, so the data files are read from the source tree,
// which must still be there when the test runs.
const fs::path kHere = fs::path(__FILE__).parent_path();

// One JSON value per line, in file order; blank lines are skipped so that a trailing newline adds
// no case. A line that is not JSON throws and fails the test.
std::vector<nlohmann::json> read_lines(std::istream& in) {
  std::vector<nlohmann::json> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Node's own answers when node is here (the live check), else the table it produced before.
std::vector<nlohmann::json> oracle_answers(bool* live) {
  // Two levels up from tests/url is the root that holds the scripts folder.
  fs::path script = kHere.parent_path().parent_path() / "scripts" / "url_oracle.js";
  std::string cmd = "node '" + script.string() + "' < '" + (kHere / "cases.jsonl").string() + "' 2>/dev/null";
  *live = false;
  if (std::system("node --version >/dev/null 2>&1") == 0) {
    if (FILE* p = popen(cmd.c_str(), "r")) {
      std::string text;
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      // The output counts only if the script ended with 0. Otherwise the function falls through to
      // the stored table and the live flag stays false.
      if (pclose(p) == 0) {
        std::istringstream in(text);
        *live = true;
        return read_lines(in);
      }
    }
  }
  std::ifstream in(kHere / "expected.jsonl");
  return read_lines(in);
}

// Puts one case into the oracle's form. A base that does not parse is a failure of the whole case,
// just as a bad input is.
nlohmann::json ours(const nlohmann::json& c) {
  std::expected<Url, vornu::url::UrlError> u;
  if (c.contains("base")) {
    auto base = Url::parse(c["base"].get<std::string>());
    if (!base) return {{"failure", true}};
    u = Url::parse(c["input"].get<std::string>(), *base);
  } else {
    u = Url::parse(c["input"].get<std::string>());
  }
  if (!u) return {{"failure", true}};
  // Made an array explicitly, so a URL without a query gives [] and not null. The pairs are a list
  // and not an object because keys may repeat and their order counts.
  nlohmann::json pairs = nlohmann::json::array();
  for (auto& [k, v] : u->query_pairs()) pairs.push_back({k, v});
  const auto& q = u->query();
  const auto& f = u->fragment();
  // Follows the getters of the standard's URL class: the protocol ends in a colon, a missing port
  // is an empty string, and a query or fragment that is present but empty reads the same as none.
  return {{"href", u->href()},
          {"protocol", u->scheme() + ":"},
          {"username", u->username()},
          {"password", u->password()},
          {"hostname", u->host()},
          {"port", u->port() ? std::to_string(*u->port()) : ""},
          {"pathname", u->path()},
          {"search", q && !q->empty() ? "?" + *q : ""},
          {"hash", f && !f->empty() ? "#" + *f : ""},
          {"origin", u->origin().serialize()},
          {"pairs", pairs}};
}

// Inputs where Node's parser departs from the standard, with the standard's answer, which we
// follow. "١٢٣" is a label of Arabic-Indic digits only: the bidi rule that UTS 46 applies
// (CheckBidi) wants a bidi label to start with a letter, so the host is refused.
const std::map<std::string, nlohmann::json>& standard_over_node() {
  static const std::map<std::string, nlohmann::json> m = {
      {"http://\u0661\u0662\u0663.com/", {{"failure", true}}},
  };
  return m;
}

TEST(Url, AgreesWithTheWhatwgParserOfNode) {
  std::ifstream in(kHere / "cases.jsonl");
  auto cases = read_lines(in);
  bool live = false;
  auto expected = oracle_answers(&live);
  // Answers are matched to cases by index alone, so lists of different length cannot be compared
  // at all.
  ASSERT_EQ(cases.size(), expected.size());
  if (!live) std::fprintf(stderr, "node not found: comparing with the stored table\n");
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = ours(cases[i]);
    // Looked up by the input text only; a listed input is held to the standard's answer and skips
    // the comparison with Node.
    if (auto s = standard_over_node().find(cases[i]["input"].get<std::string>()); s != standard_over_node().end()) {
      EXPECT_EQ(got, s->second) << cases[i].dump();
      continue;
    }
    if (got != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "case " << cases[i].dump() << "\n  node: " << expected[i].dump() << "\n  ours: " << got.dump();
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Fails the test on a bad URL but still returns an empty one, so that the caller can run on and
// report its other cases.
Url must(std::string_view s) {
  auto u = Url::parse(s);
  EXPECT_TRUE(u) << s;
  return u ? *u : Url();
}

// A port that is the scheme's default equals no port, and host names compare without regard to
// case. In the serialised form 443 vanishes for https but stays for http, where it is not the
// default.
TEST(Url, SameOriginComparesSchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://App.Example/x", "https://app.example:443/y?q", true},
      {"https://app.example/", "http://app.example/", false},
      {"https://app.example/", "https://app.example:8443/", false},
      {"http://app.example/", "http://app.example:80/", true},
      {"https://app.example/", "https://other.example/", false},
      {"vornu://session/", "vornu://session/", false},  // opaque origins are never the same
      {"file:///a", "file:///a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vornu::url::same_origin(must(c.a), must(c.b)), c.same) << c.a << " " << c.b;
  EXPECT_EQ(must("https://h:8443/").origin().serialize(), "https://h:8443");
  EXPECT_EQ(must("http://h:443/").origin().serialize(), "http://h:443");
  EXPECT_EQ(must("vornu://h/").origin().serialize(), "null");
}

TEST(Url, JoinSameOriginRefusesPathsThatLeaveTheServer) {
  auto base = must("https://app.vornu.example/app/home?x=1");
  // "https:/x" stays on the server because a special scheme equal to the base's, without two
  // slashes after it, is read as a relative path. "../x" cannot climb above the root.
  for (const char* good : {"/api/app/config", "/api/meetings/upcoming?hours=24", "api/x", "../x", "?q", "https:/x"}) {
    auto j = vornu::url::join_same_origin(base, good);
    ASSERT_TRUE(j) << good;
    EXPECT_EQ(j->host(), "app.vornu.example");
  }
  EXPECT_EQ(vornu::url::join_same_origin(base, "/api/meetings/upcoming?hours=24")->href(),
            "https://app.vornu.example/api/meetings/upcoming?hours=24");
  // In http and https URLs a backslash counts as a slash, so the forms with backslashes name
  // another host too. The case with port 444 has the right host and differs in the port alone.
  for (const char* bad : {"//other.host/x", "\\\\other.host/x", "/\\other.host/x", "https://evil.example/",
                          "http://app.vornu.example/x", "//app.vornu.example:444/x", "vornu://x", "mailto:x"}) {
    auto j = vornu::url::join_same_origin(base, bad);
    ASSERT_FALSE(j) << bad << " -> " << j->href();
    EXPECT_EQ(j.error().text, "the path leads away from the server's origin");
  }
  // A path that does not parse reports the parser's own text, not the one about leaving the
  // origin.
  auto broken = vornu::url::join_same_origin(base, "//bad host/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "invalid domain character");
}

TEST(Url, SettersBuildPagesFromTheBase) {
  auto u = must("https://app.example/some/where?x=1#frag");
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  u.set_path("/app/onboarding");
  u.append_query_pair("lang", "ja");
  EXPECT_EQ(u.href(), "https://app.example/app/onboarding?lang=ja");
  u.append_query_pair("a b", "c&d=é");
  // Form encoding: a space becomes "+", "&" and "=" inside a value become %26 and %3D, and "é" is
  // written as its two UTF-8 bytes. Reading the pairs back undoes all of it.
  EXPECT_EQ(u.query().value(), "lang=ja&a+b=c%26d%3D%C3%A9");
  EXPECT_EQ(u.query_pairs().back(), (std::pair<std::string, std::string>{"a b", "c&d=é"}));
  u.set_path("/x/../y?#z");  // the pathname setter keeps ? and # inside the path
  EXPECT_EQ(u.path(), "/y%3F%23z");
  // What goes on a request line: path and query without the fragment, and "/" for a URL that has
  // no path.
  EXPECT_EQ(u.request_target(), "/y%3F%23z?lang=ja&a+b=c%26d%3D%C3%A9");
  EXPECT_EQ(must("http://h").request_target(), "/");
  EXPECT_EQ(must("https://h:8443/").port_or_default(), 8443);
  EXPECT_EQ(must("https://h/").port_or_default(), 443);
  EXPECT_EQ(must("vornu://h/").port_or_default(), std::nullopt);
}

TEST(Url, FailuresCarryADescription) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"no scheme", "relative URL without a base"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:x/", "invalid port number"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http:///", "empty host"},
      {"http://user@/", "empty host"},
  };
  // The texts are compared whole, so rewording one in the parser breaks this test. The limits are
  // tested just past their edge: 65536 for a port, 256 for the last part of an IPv4 address.
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text, c.text) << c.in;
  }
}

}  // namespace
