#include "webauthn/challenge_book.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace vorby::webauthn {
namespace {

TEST(ChallengeBook, OneUseWithinItsTimeForItsCeremony) {
  ChallengeBook book(/*ttlMs=*/1000);
  const auto ada = Ceremony::registrationFor("ada");
  const auto c = book.issue(ada, 0);
  EXPECT_EQ(c.size(), 32u);
  EXPECT_TRUE(book.take(c, ada, 999));
  auto again = book.take(c, ada, 999);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "challenge unknown or already used");
  EXPECT_EQ(again.error().kind, ErrorKind::invalid);

  struct Case {
    const char* what;
    Ceremony issuedFor, takenFor;
    int64_t takenAt;
    const char* error;
  } cases[] = {
      {"at its expiry", ada, ada, 1000, "challenge expired"},
      {"another user's registration", ada, Ceremony::registrationFor("bob"), 10,
       "challenge issued for another ceremony"},
      {"a sign-in with a registration's", ada, Ceremony::signIn(), 10,
       "challenge issued for another ceremony"},
      {"a registration with a sign-in's", Ceremony::signIn(), ada, 10,
       "challenge issued for another ceremony"},
  };
  for (const auto& k : cases) {
    const auto ch = book.issue(k.issuedFor, 0);
    auto r = book.take(ch, k.takenFor, k.takenAt);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().message, k.error) << k.what;
    // A refused challenge is used up all the same.
    EXPECT_FALSE(book.take(ch, k.issuedFor, 0)) << k.what;
  }
  EXPECT_EQ(book.size(), 0u);
}

TEST(ChallengeBook, BoundedPushingOutTheOldest) {
  ChallengeBook book(/*ttlMs=*/1000, /*capacity=*/3);
  std::vector<std::vector<uint8_t>> issued;
  for (int i = 0; i < 5; ++i) issued.push_back(book.issue(Ceremony::signIn(), i));
  EXPECT_EQ(book.size(), 3u);
  EXPECT_FALSE(book.take(issued[0], Ceremony::signIn(), 5));
  EXPECT_FALSE(book.take(issued[1], Ceremony::signIn(), 5));
  EXPECT_TRUE(book.take(issued[4], Ceremony::signIn(), 5));
  EXPECT_TRUE(book.take(issued[2], Ceremony::signIn(), 5));
}

TEST(ChallengeBook, ExpiredOnesAreDroppedWhenTheNextIsIssued) {
  ChallengeBook book(/*ttlMs=*/1000);
  for (int i = 0; i < 50; ++i) book.issue(Ceremony::signIn(), 0);
  book.issue(Ceremony::signIn(), 1000);
  EXPECT_EQ(book.size(), 1u);
}

TEST(ChallengeBook, EachChallengeTakenOnceAcrossThreads) {
  ChallengeBook book;
  std::vector<std::vector<uint8_t>> issued;
  for (int i = 0; i < 200; ++i) issued.push_back(book.issue(Ceremony::signIn(), 0));
  std::atomic<int> taken{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const auto& c : issued) {
        if (book.take(c, Ceremony::signIn(), 1)) taken++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(taken.load(), 200);
  std::set<std::vector<uint8_t>> distinct(issued.begin(), issued.end());
  EXPECT_EQ(distinct.size(), issued.size());
}

}  // namespace
}  // namespace vorby::webauthn
