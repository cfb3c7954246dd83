#include "sys/tmux_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorby::sys {
namespace {

// What the user set stays; the first offer fills what is unset, later ones change nothing.
TEST(TmuxProxyHolder, TheUsersAndThenTheFirstOfferStay) {
  TmuxProxyHolder mine({.url = "http://mine:8080", .noProxy = "", .caFile = ""});
  EXPECT_FALSE(mine.offerUrl("http://127.0.0.1:3128"));
  EXPECT_TRUE(mine.offerCaFile("/a.pem"));
  EXPECT_FALSE(mine.offerCaFile("/b.pem"));
  EXPECT_EQ(mine.get().url, "http://mine:8080");
  EXPECT_EQ(mine.get().caFile, "/a.pem");

  TmuxProxyHolder none;
  EXPECT_FALSE(none.offerUrl(""));
  EXPECT_FALSE(none.hasCaFile());
  EXPECT_TRUE(none.offerUrl("http://127.0.0.1:3128"));
  EXPECT_FALSE(none.offerUrl("https://127.0.0.1:3129"));
  EXPECT_EQ(none.get().url, "http://127.0.0.1:3128");
}

// Sessions start on request threads while the tunnel offers the hub's proxy:
// every reader sees no proxy or the whole of the one offer, and one offer wins.
TEST(TmuxProxyHolder, ReadersAndOffersFromManyThreads) {
  TmuxProxyHolder proxy;
  std::atomic<int> taken = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      if (proxy.offerUrl("http://127.0.0.1:" + std::to_string(3000 + i))) taken++;
      for (int n = 0; n < 200; n++) {
        auto url = proxy.get().url;
        EXPECT_TRUE(url.starts_with("http://127.0.0.1:30")) << url;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(taken.load(), 1);
}

}  // namespace
}  // namespace vorby::sys
