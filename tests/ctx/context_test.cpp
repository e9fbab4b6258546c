/*
 * Checks how contexts derived from one another share values, cancellation and deadlines. Lookups
 * go from a child towards its ancestors, while cancellation travels the other way, from a context
 * to its descendants. Done, Err and WaitFor are the views of that state, and the first reason
 * recorded stays.
 */
#include "sdk/ctx/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace sdk::ctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, ValuesAreInheritedAndShadowedWithoutTouchingTheParent) {
  Context root = WithValue(Background(), "exchange", "a");
  Context child = WithValue(WithValue(root, "queue", "q"), "exchange", "b");
  ASSERT_NE(child.Value("exchange"), nullptr);
  EXPECT_EQ(*child.Value("exchange"), "b");
  EXPECT_EQ(*child.Value("queue"), "q");
  EXPECT_EQ(*root.Value("exchange"), "a");
  EXPECT_EQ(root.Value("queue"), nullptr);
  EXPECT_EQ(Background().Value("exchange"), nullptr);
}

TEST(Context, BackgroundIsNeverDone) {
  EXPECT_FALSE(Background().Done());
  EXPECT_FALSE(Background().Deadline());
  EXPECT_FALSE(Background().WaitFor(1ms));
}

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  auto [parent, cancelParent] = WithCancel(Background());
  // The value context in between has no cancel of its own, so the cancellation must pass through
  // it.
  auto [child, cancelChild] = WithCancel(WithValue(parent, "k", "v"));
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_EQ(child.Err().Text(), kCanceled);
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  cancelParent();  // idempotent
  EXPECT_EQ(sibling.Err().Text(), kCanceled);
  auto [late, cancelLate] = WithCancel(parent);  // derived from a cancelled context: born done
  EXPECT_TRUE(late.Done());
  cancelGrandchild();
  cancelSibling();
  cancelLate();
}

TEST(Context, DeadlineIsTheEarliestOfTheChainAndNamesItsReason) {
  auto now = Clock::now();
  auto [outer, cancelOuter] = WithDeadline(Background(), now + 1h);
  auto [inner, cancelInner] = WithDeadline(outer, now + 2h);
  // The inner context asked for two hours but can't outlast its parent's one.
  EXPECT_EQ(*inner.Deadline(), now + 1h);

  // A deadline already past makes the context done at once, with no wait needed.
  auto [past, cancelPast] = WithDeadline(outer, now - 1ms);
  EXPECT_EQ(past.Err().Text(), kDeadlineExceeded);
  cancelPast();  // a cancel after expiry keeps the first reason
  EXPECT_EQ(past.Err().Text(), kDeadlineExceeded);
  EXPECT_FALSE(outer.Done());
  cancelOuter();
  cancelInner();
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  // The thread holds its own copy of the cancel function.
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(child.WaitFor(1h));
  t.join();
  // The child's own timeout is an hour, so this reason shows that the parent's cancellation ended
  // the wait.
  EXPECT_EQ(child.Err().Text(), kCanceled);
  cancelChild();
}

TEST(Context, WaitEndsAtTheDeadline) {
  auto [c, cancel] = WithTimeout(Background(), 20ms);
  // True means the context finished: its 20 ms deadline ends the wait long before the one-hour
  // limit.
  EXPECT_TRUE(c.WaitFor(1h));
  EXPECT_EQ(c.Err().Text(), kDeadlineExceeded);
  cancel();
}

}  // namespace
}  // namespace sdk::ctx
