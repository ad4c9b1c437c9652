// The dispatcher: posted work from many threads, waiting posts, the life of entities.
// ctest-label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tool/async/dispatch.h"
#include "tool/async/pipe_connection.h"

using tool::async::dispatch;
using tool::async::entity;

namespace {

// An entity whose state the test sets; counts its deletions, stop calls and the looks
// a sweep takes at it. A told one tells its dispatcher when it closes.
struct probe : entity {
  bool closed = false;
  bool active = true;
  std::vector<int>* stops;
  int id;
  int* deleted;
  mutable int looks = 0;
  bool tells;
  probe(dispatch* d, int id, int* deleted, std::vector<int>* stops, closing how = untold)
      : entity(d, how), stops(stops), id(id), deleted(deleted), tells(how == told) {}
  ~probe() override { ++*deleted; }
  void close() {
    active = false;
    closed = true;
    if (tells) tell_closed();
  }
  void stop() override {
    if (stops) stops->push_back(id);
    close();
  }
  bool is_active() const override { return active; }
  bool is_closed() const override {
    ++looks;
    return closed;
  }
};

class Dispatch : public ::testing::Test {
 protected:
  void TearDown() override { dispatch::shutdown_current(); }
};

TEST_F(Dispatch, CallsFromManyThreadsRunOnceInPostingOrder) {
  dispatch* d = dispatch::current(true);
  constexpr int threads = 8, calls = 10000;
  std::vector<std::vector<int>> seen(threads);  // touched on the dispatcher's thread only
  std::atomic<int> finished{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) d->exec([&seen, t, i] { seen[t].push_back(i); }, false);
      ++finished;
    });
  while (finished < threads || d->is_alive()) d->heartbeat();
  for (auto& p : posters) p.join();
  d->heartbeat();
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(calls)) << t;
    for (int i = 0; i < calls; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

TEST_F(Dispatch, PostedCallsAreDestroyedOnTheDispatchersThread) {
  // What a call holds (a connection, say) may only be let go of where it lives: the
  // poster keeps no share of the call once it is posted.
  dispatch* d = dispatch::current(true);
  const std::thread::id home = std::this_thread::get_id();
  constexpr int calls = 2000;
  std::atomic<int> elsewhere{0}, gone{0}, ran{0};
  std::thread poster([&] {
    for (int i = 0; i < calls; ++i) {
      std::shared_ptr<void> held(new int(i), [&](void* p) {
        delete static_cast<int*>(p);
        if (std::this_thread::get_id() != home) ++elsewhere;
        ++gone;
      });
      d->exec([held = std::move(held), &ran] { ++ran; }, i % 2 == 0);  // waiting or not
    }
  });
  while (gone < calls) d->heartbeat();
  poster.join();
  EXPECT_EQ(ran, calls);
  EXPECT_EQ(elsewhere, 0);
}

TEST_F(Dispatch, WaitingExecReturnsAfterItsCallRan) {
  dispatch* d = dispatch::current(true);
  std::atomic<bool> ran{false}, returned{false};
  bool ran_when_returned = false;
  std::thread poster([&] {
    d->exec([&] { ran = true; }, true);
    ran_when_returned = ran;
    returned = true;
  });
  while (!returned) d->heartbeat();
  poster.join();
  EXPECT_TRUE(ran_when_returned);
}

TEST_F(Dispatch, CallPostedFromARunningCallWaitsForTheNextHeartbeat) {
  dispatch* d = dispatch::current(true);
  std::vector<int> order;
  d->exec([&] { order.push_back(1); d->exec([&] { order.push_back(3); }, false); }, false);
  d->exec([&] { order.push_back(2); }, false);
  EXPECT_TRUE(d->heartbeat());  // the inner call is still waiting
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  d->heartbeat();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(Dispatch, EmptyCallThrowsButReleasesItsWaiterAndKeepsTheRest) {
  dispatch* d = dispatch::current(true);
  std::vector<int> order;
  d->exec([&] { order.push_back(1); }, false);
  d->exec(std::function<void()>(), false);
  d->exec([&] { order.push_back(2); }, false);
  EXPECT_THROW(d->heartbeat(), std::bad_function_call);
  EXPECT_EQ(order, std::vector<int>{1});
  d->heartbeat();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    d->exec(std::function<void()>(), true);
    returned = true;
  });
  int throws = 0;
  while (!returned) {
    try {
      d->heartbeat();
    } catch (const std::bad_function_call&) {
      ++throws;
    }
  }
  waiter.join();
  EXPECT_EQ(throws, 1);
}

TEST_F(Dispatch, RunForWaitsUntilWorkIsPostedOrTheTimePasses) {
  // A dispatcher on a thread of its own sleeps in run_for; a post wakes it at once,
  // long before its timeout.
  std::atomic<dispatch*> d{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
  std::thread host([&] {
    d = dispatch::current(true);
    while (!stop) d.load()->run_for(60000);
    dispatch::shutdown_current();
  });
  while (!d) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) d.load()->exec([&] { ++ran; }, true);
  d.load()->exec([&] { stop = true; }, false);
  host.join();
  EXPECT_EQ(ran, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // With nothing to do it returns once the time has passed, and says nothing is left.
  dispatch* mine = dispatch::current(true);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mine->run_for(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
  EXPECT_FALSE(mine->is_alive());
}

TEST_F(Dispatch, ThreadWithoutDispatcherHasNothingToDo) {
  std::thread([] {
    EXPECT_EQ(dispatch::current(false), nullptr);
    EXPECT_FALSE(dispatch::heartbit_current());
    dispatch::shutdown_current();
    EXPECT_EQ(dispatch::current(false), nullptr);
  }).join();
}

TEST_F(Dispatch, ClosedEntitiesAreDeletedWhenNothingHoldsThem) {
  // Alike whether the entities tell they closed or the sweep has to find out.
  for (entity::closing how : {entity::untold, entity::told}) {
    SCOPED_TRACE(how == entity::told ? "told" : "untold");
    dispatch* d = dispatch::current(true);
    int deleted = 0;
    auto* loose = new probe(d, 1, &deleted, nullptr, how);
    auto* held = new probe(d, 2, &deleted, nullptr, how);
    auto* open = new probe(d, 3, &deleted, nullptr, how);
    tool::handle<probe> holder(held);
    loose->close();
    held->close();

    d->heartbeat();
    EXPECT_EQ(deleted, 1);              // loose: closed, unreferenced
    EXPECT_FALSE(held->in_list());      // closed but referenced: unlinked, alive
    EXPECT_TRUE(open->in_list());
    holder = nullptr;                   // the last release deletes it
    EXPECT_EQ(deleted, 2);

    // A referenced open entity that loses its last reference is stopped; being closed
    // then, it goes at the next heartbeat.
    tool::handle<probe> h(open);
    h = nullptr;
    EXPECT_TRUE(open->closed);
    EXPECT_EQ(deleted, 2);
    d->heartbeat();
    EXPECT_EQ(deleted, 3);
    dispatch::shutdown_current();
  }
}

// The counts outlive the dispatcher, which deletes the entities left at tear-down.
class DispatchCounts : public Dispatch {
 protected:
  int deleted = 0, looks = 0;
};

TEST_F(DispatchCounts, HeartbeatLooksOnlyAtEntitiesThatToldTheyClosed) {
  dispatch* d = dispatch::current(true);
  std::vector<probe*> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(new probe(d, i, &deleted, nullptr, entity::told));
  auto looked = [&] {
    int n = 0;
    for (probe* p : idle)
      if (p) n += p->looks;
    return n;
  };
  for (int i = 0; i < 10; ++i) d->heartbeat();
  EXPECT_EQ(looked(), 0);

  idle[500]->close();
  idle[500] = nullptr;
  d->heartbeat();
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(looked(), 0);

  // One entity that cannot tell has every heartbeat walk them all; it goes at the
  // next heartbeat once it is closed, and the walks stop with it.
  auto* untold = new probe(d, -1, &deleted, nullptr);
  d->heartbeat();
  EXPECT_EQ(looked(), 999);
  untold->closed = true;
  d->heartbeat();
  EXPECT_EQ(deleted, 2);
  const int walked = looked();
  for (int i = 0; i < 10; ++i) d->heartbeat();
  EXPECT_EQ(looked(), walked);

  // So do one that is unlinked while still held, and one that is deleted while open.
  tool::handle<probe> held(new probe(d, -2, &deleted, nullptr));
  delete new probe(d, -3, &deleted, nullptr);
  held->closed = true;
  d->heartbeat();
  EXPECT_FALSE(held->in_list());
  EXPECT_EQ(looked(), walked + 999);
  d->heartbeat();
  EXPECT_EQ(looked(), walked + 999);
  held = nullptr;
  EXPECT_EQ(deleted, 4);
}

// A pipe connection that counts the sweep's looks at it and its deletion.
struct counted_connection : tool::async::pipe_connection {
  int* deleted;
  int* looks;
  std::vector<tool::handle<counted_connection>>* accepted = nullptr;
  counted_connection(int* deleted, int* looks) : deleted(deleted), looks(looks) {}
  ~counted_connection() override { ++*deleted; }
  bool is_closed() const override {
    ++*looks;
    return pipe_connection::is_closed();
  }
  void handle_incoming(int) override {
    auto* in = new counted_connection(deleted, looks);
    if (accept(in) && accepted) accepted->push_back(in);
  }
};

TEST_F(DispatchCounts, IdleConnectionsCostTheHeartbeatNothingAndClosedOnesGo) {
  dispatch* d = dispatch::current(true);
  std::vector<tool::handle<counted_connection>> accepted;
  tool::handle<counted_connection> server(new counted_connection(&deleted, &looks));
  server->accepted = &accepted;
  ASSERT_TRUE(server->listen(tool::string("127.0.0.1"), 0, false));
  constexpr int pairs = 50;
  std::vector<counted_connection*> clients;
  for (int i = 0; i < pairs; ++i) {
    auto* c = new counted_connection(&deleted, &looks);
    ASSERT_TRUE(c->connect(tool::string("127.0.0.1"), server->local_port(), false));
    clients.push_back(c);
  }
  auto until = [&](const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) d->run_for(10);
    return done();
  };
  ASSERT_TRUE(until([&] {
    int up = 0;
    for (auto* c : clients) up += c->state == tool::async::pipe_connection::CONNECTED;
    return accepted.size() == size_t(pairs) && up == pairs;
  }));
  d->heartbeat();
  looks = 0;
  for (int i = 0; i < 10; ++i) d->heartbeat();
  EXPECT_EQ(looks, 0);

  // Unreferenced clients that close are deleted; accepted ones, still held, unlinked.
  for (int i = 0; i < 10; ++i) clients[size_t(i)]->close();
  ASSERT_TRUE(until([&] { return deleted == 10; }));
  ASSERT_TRUE(until([&] {
    int gone = 0;
    for (auto& a : accepted) gone += !a->in_list();
    return gone == 10;
  }));
  EXPECT_LE(looks, 4 * 20);  // the twenty that closed, not the other eighty
  accepted.clear();
  EXPECT_EQ(deleted, 20);
  server->close();
}

TEST_F(Dispatch, StopStopsEveryEntityInListOrder) {
  dispatch* d = dispatch::current(true);
  int deleted = 0;
  std::vector<int> stops;
  for (int i = 1; i <= 3; ++i) new probe(d, i, &deleted, &stops);
  struct stubborn : probe {
    using probe::probe;
    void stop() override { stops->push_back(id); }  // stays open
  };
  auto* s = new stubborn(d, 4, &deleted, &stops);
  std::vector<entity*> listed;
  d->each([&](entity* e) { listed.push_back(e); });
  EXPECT_EQ(listed.size(), 4u);
  d->stop();
  EXPECT_EQ(stops, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(deleted, 3);
  listed.clear();
  d->each([&](entity* e) { listed.push_back(e); });
  EXPECT_EQ(listed, std::vector<entity*>{s});
  s->closed = true;
  d->delete_closed_entities();
  EXPECT_EQ(deleted, 4);
}

TEST_F(Dispatch, EachThreadHasItsOwn) {
  dispatch* mine = dispatch::current(true);
  EXPECT_EQ(dispatch::current(false), mine);
  dispatch* other = nullptr;
  std::thread([&] {
    other = dispatch::current(true);
    dispatch::shutdown_current();
  }).join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(dispatch::current(false), mine);
}

}  // namespace
