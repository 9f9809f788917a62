// The stand-in fails with the codes UI Automation itself gives, so that the readers' paths for a
// time-out are the ones a real time-out takes, and a "not supported" stays what it is.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/uia/sim/sim_uia.hpp"

namespace vornu {
namespace {

namespace uia = platform::uia;
using uia::sim::Call;
using uia::sim::Fault;
using uia::sim::SimNode;
using uia::sim::SimUia;
using namespace std::chrono_literals;

TEST(SimUiaCodes, TimeOutsAreUiaTimeOutsAndOtherCodesPassUnchanged) {
  // The cases below compare one named constant with another, so a wrong value in the header would
  // slip past them; these two lines pin the numbers themselves.
  EXPECT_EQ(uia::hr::timeout.value, 0x8013'1505u);        // UIA_E_TIMEOUT
  EXPECT_EQ(uia::hr::not_supported.value, 0x8004'0204u);  // UIA_E_NOTSUPPORTED

  struct Case {
    const char* what;
    Fault fault;
    uia::Hresult want;
  };
  // The time-out case carries hr::fail in its code field yet expects hr::timeout, so the fault's
  // kind must decide the result there. For the Fail kind the given code has to come back as it is.
  const Case cases[] = {
      {"a scripted time-out", {Fault::Kind::Timeout, uia::hr::fail, -1, 0, 300ms}, uia::hr::timeout},
      {"a provider that does not support the call", {Fault::Kind::Fail, uia::hr::not_supported}, uia::hr::not_supported},
      {"an element gone", {Fault::Kind::Fail, uia::hr::element_not_available}, uia::hr::element_not_available},
  };
  for (const auto& c : cases) {
    // A new simulator for each case keeps one case's fault from reaching the next.
    auto sim = std::make_shared<SimUia>();
    sim->add_window({11, 20, u"w", u"", true, SimNode::make(50032, "w")});
    auto a = sim->create_automation();
    ASSERT_TRUE(a && *a);
    auto control = (*a)->control_view_condition();
    auto request = (*a)->create_cache_request();
    ASSERT_TRUE(control && request);
    ASSERT_FALSE((*request)->set_tree_filter(*control).failed());
    // The fault is set only once the automation, condition and request exist, so the error checked
    // below can come only from the element call.
    sim->set_fault(Call::ElementFromHandle, c.fault);
    auto el = (*a)->element_from_handle_build_cache(11, **request);
    ASSERT_FALSE(el) << c.what;
    EXPECT_EQ(el.error(), c.want) << c.what;
  }
}

TEST(SimUiaCodes, TreesTooLargeForTheProviderTimeOut) {
  auto sim = std::make_shared<SimUia>();
  auto root = SimNode::make(50032, "w");
  // No fault is scripted in this test: the size of the tree alone has to bring about both
  // time-outs.
  root->generated_children = 200'000;
  sim->add_window({11, 20, u"w", u"", true, root});
  auto a = std::move(*sim->create_automation());
  auto control = *a->control_view_condition();
  auto element = *a->create_cache_request();
  ASSERT_FALSE(element->set_tree_filter(control).failed());
  auto subtree = *a->create_cache_request();
  ASSERT_FALSE(subtree->set_tree_filter(control).failed());
  ASSERT_FALSE(subtree->set_tree_scope(uia::TreeScope::Subtree).failed());
  // This request was not widened to the subtree, and fetching the window's own element with it
  // must still succeed; only the calls that go down into the children may time out.
  auto el = a->element_from_handle_build_cache(11, *element);
  ASSERT_TRUE(el && *el);
  auto cached = (*el)->build_cached_subtree(*subtree, 1000);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error(), uia::hr::timeout);
  // The search must end in the time-out error, which a caller can tell apart from a finished
  // search without a match.
  auto nobody = *a->create_property_condition(uia::PropertyId::Name, u"nobody", false);
  auto found = (*el)->find_first_build_cache(uia::TreeScope::Descendants, *nobody, *element);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), uia::hr::timeout);
}

}  // namespace
}  // namespace vornu
