// The shared HTTP client against a loopback peer.
#include "common/http_client.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "support/bridge_http_peer.h"
#include "support/process_usage.h"

namespace vantorix::http {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(HttpDecodeText, ByCharset) {
  struct Case {
    std::string bytes;
    const char* charset;
    std::string text;
  };
  const Case cases[] = {
      {"a\xff" "b", "", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8\xAD", "UTF-8", "中"},
      {"\xD6\xD0\xCE\xC4", "gbk", "中文"},
      {"caf\xE9", "iso-8859-1", "café"},
      {"\xD6\xD0\xFF", "gbk", "中\xEF\xBF\xBD"},         // an invalid sequence is replaced
      {"ok\xE9", "no-such-charset", "ok\xEF\xBF\xBD"},  // unknown: decoded as UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.charset), c.text) << c.charset;

  Response r;
  r.headers = {{"content-type", "text/plain; Charset=\"GBK\""}};
  r.body = "\xD6\xD0";
  EXPECT_EQ(r.text(), "中");
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::create();
    ASSERT_TRUE(c) << c.error();
    client_ = c.value();
  }
  Result<Response> send(Request r) const { return client_->send(r); }
  testing::HttpPeer peer_;
  std::shared_ptr<Client> client_;
};

TEST_F(HttpClientTest, HeadersInOrderWithEmptyValues) {
  Request r;
  r.method = "PUT";
  r.url = peer_.url("/headers");
  r.headers = {{"X-Second", "2"}, {"X-First", "1"}, {"X-Empty", ""}, {"Content-Type", "application/json"}};
  r.body = "{}";
  auto resp = send(r);
  ASSERT_TRUE(resp) << resp.error();
  auto j = Json::parse(resp.value().body);
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : j["headers"])
    if (h[0].get<std::string>().rfind("X-", 0) == 0 || h[0] == "Content-Type") ours.emplace_back(h[0], h[1]);
  EXPECT_EQ(ours, (Headers{{"X-Second", "2"}, {"X-First", "1"}, {"X-Empty", ""}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(j["method"], "PUT");
  EXPECT_EQ(j["body"], "{}");
}

TEST_F(HttpClientTest, PostWithoutBodySendsNoFormType) {
  Request r;
  r.method = "POST";
  r.url = peer_.url("/headers");
  auto resp = send(r);
  ASSERT_TRUE(resp) << resp.error();
  const Json sent = Json::parse(resp.value().body);
  for (const auto& h : sent["headers"]) {
    EXPECT_NE(h[0], "Content-Type");
    EXPECT_NE(h[0], "Expect");
    if (h[0] == "Content-Length") EXPECT_EQ(h[1], "0");
  }
}

TEST_F(HttpClientTest, StatusAndHeadersOfTheResponse) {
  Request r;
  r.url = peer_.url("/status?code=404");
  auto resp = send(r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp.value().status, 404);
  EXPECT_EQ(resp.value().header("CONTENT-TYPE"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.value().content_length(), 11u);
  EXPECT_EQ(resp.value().text(), "status body");
}

TEST_F(HttpClientTest, TotalTimeLimit) {
  Request r;
  r.url = peer_.url("/slow?ms=3000");
  r.timeout = 300ms;
  const auto before = std::chrono::steady_clock::now();
  auto resp = send(r);
  EXPECT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(HttpClientTest, LowSpeedLimitEndsAStalledBody) {
  Request r;
  r.url = peer_.url("/stall");
  r.low_speed = Request::LowSpeed{1, std::chrono::seconds(1)};
  const auto before = std::chrono::steady_clock::now();
  auto resp = send(r);
  EXPECT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST_F(HttpClientTest, StreamsTheBodyAndCanAbort) {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  Request r;
  r.url = peer_.url("/bytes?n=1000000");
  r.on_response = [&](const Response& head) { announced = head.content_length(); };
  r.on_data = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  auto resp = send(r);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(announced, 1000000u);
  EXPECT_EQ(received, 1000000u);
  EXPECT_TRUE(resp.value().body.empty());

  r.on_data = [](std::string_view) { return false; };
  auto aborted = send(r);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), "aborted by the receiver");
}

TEST_F(HttpClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
  Request r;
  r.url = peer_.url("/peer");
  auto first = send(r);
  ASSERT_TRUE(first);
  std::optional<Result<Response>> second;
  std::thread([&] { second.emplace(send(r)); }).join();
  ASSERT_TRUE(*second);
  EXPECT_EQ(Json::parse(first.value().body)["port"], Json::parse(second->value().body)["port"]);
}

// Requests running in parallel each hold a connection of their own; once done, they leave
// them for the requests after them, on any thread.
TEST_F(HttpClientTest, ParallelRequestsReuseConnectionsWithoutSharingThem) {
  constexpr int kThreads = 8, kRounds = 10;
  std::mutex mutex;
  std::set<int> ports;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Request r;
      r.url = peer_.url("/peer");
      for (int i = 0; i < kRounds; ++i) {
        auto resp = send(r);
        std::lock_guard<std::mutex> guard(mutex);
        if (!resp) ++failures;
        else ports.insert(Json::parse(resp.value().body)["port"].get<int>());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(HttpClientTest, BodiesOverTheLimitFail) {
  struct Case {
    const char* what;
    int size;
    std::uint64_t limit;
    bool streamed;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"at the limit", 1000, 1000, false, std::nullopt},
      {"one byte over", 1001, 1000, false, "response body over the limit of 1000 bytes"},
      {"streamed, over", 3 << 20, 2 << 20, true, "response body over the limit of 2 MiB"},
      {"streamed, under", 1 << 20, 2 << 20, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = peer_.url("/bytes?n=" + std::to_string(c.size));
    r.max_body = c.limit;
    std::size_t streamed = 0;
    if (c.streamed) r.on_data = [&](std::string_view chunk) {
      streamed += chunk.size();
      return true;
    };
    auto resp = send(r);
    if (c.error) {
      ASSERT_FALSE(resp) << c.what;
      EXPECT_EQ(resp.error(), *c.error) << c.what;
      EXPECT_EQ(streamed, 0u) << c.what;  // the announced length ends it before any body
    } else {
      ASSERT_TRUE(resp) << c.what << ": " << resp.error();
      EXPECT_EQ(resp.value().body.size() + streamed, static_cast<std::size_t>(c.size)) << c.what;
    }
  }
}

// The bodies of all requests naming one budget share it while they arrive: a body that would
// pass what the others hold fails its own request, and each request's part comes back at its
// end, whether it failed or not.
TEST_F(HttpClientTest, BodiesInFlightShareOneBudget) {
  constexpr std::uint64_t kLimit = 1 << 20;
  auto budget = Budget::create(kLimit);
  auto others = budget->share();
  ASSERT_TRUE(others.add(kLimit - 1000));
  struct Case {
    int size;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {1000, std::nullopt},
      {1001, "response bodies in flight over the limit of 1 MiB"},
      {600000, "response bodies in flight over the limit of 1 MiB"},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = peer_.url("/bytes?n=" + std::to_string(c.size));
    r.body_budget = budget;
    auto resp = send(r);
    if (c.error) {
      ASSERT_FALSE(resp) << c.size;
      EXPECT_EQ(resp.error(), *c.error) << c.size;
    } else {
      ASSERT_TRUE(resp) << c.size << ": " << resp.error();
      EXPECT_EQ(resp.value().body.size(), static_cast<std::size_t>(c.size));
    }
    EXPECT_EQ(budget->used(), kLimit - 1000) << c.size;
  }
  others.release();
  Request r;
  r.url = peer_.url("/bytes?n=600000");
  r.body_budget = budget;
  EXPECT_TRUE(send(r));
  EXPECT_EQ(budget->used(), 0u);
}

// A waiting request whose caller no longer wants it ends, also while nothing arrives.
TEST_F(HttpClientTest, AWaitingRequestEndsWhenItsCallerGivesUp) {
  std::atomic<bool> wanted{true};
  Request r;
  r.url = peer_.url("/slow?ms=60000");
  r.keep_going = [&] { return wanted.load(); };
  auto answer = std::async(std::launch::async, [&] { return send(r); });
  std::this_thread::sleep_for(300ms);  // the request waits for its answer
  wanted = false;
  auto resp = answer.get();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), "aborted by the receiver");
}

// Redirects are followed up to a limit: a peer that redirects without end fails the request
// instead of keeping it busy for ever.
TEST_F(HttpClientTest, RedirectsAreFollowedUpToALimit) {
  ClientOptions options;
  options.follow_redirects = true;
  auto client = Client::create(options);
  ASSERT_TRUE(client) << client.error();
  const std::pair<int, bool> cases[] = {{995, true}, {0, false}};  // 5 hops; 1000 hops
  for (const auto& [first, followed] : cases) {
    Request r;
    r.url = peer_.url("/hop?n=" + std::to_string(first));
    auto resp = client.value()->send(r);
    if (followed) {
      ASSERT_TRUE(resp) << first << ": " << resp.error();
      EXPECT_EQ(Json::parse(resp.value().body)["hops"], 1000);
    } else {
      EXPECT_FALSE(resp) << first;
    }
  }
}

TEST_F(HttpClientTest, RefusedConnection) {
  Request r;
  r.url = "http://127.0.0.1:1/";
  auto resp = send(r);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().empty());
}

// --- requests carried by a main loop ---

// A loop client on a context of its own, turned by the test's thread.
class LoopClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_main_context_push_thread_default(context_);
    auto c = LoopClient::create(ClientOptions{}, context_);
    ASSERT_TRUE(c) << c.error();
    loop_ = std::move(c.value());
  }
  void TearDown() override {
    loop_.reset();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // Turns the loop until `done` holds, `seconds` at most.
  bool turn_until(const std::function<bool()>& done, int seconds = 30) {
    const gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < end)
      if (!g_main_context_iteration(context_, FALSE)) g_usleep(200);
    return done();
  }
  Result<Response> send(Request r) {
    std::optional<Result<Response>> answer;
    loop_->start(std::move(r), [&](Result<Response> a) { answer.emplace(std::move(a)); });
    if (!turn_until([&] { return answer.has_value(); })) return Result<Response>::err("no answer within 30 s");
    return std::move(*answer);
  }
  GMainContext* context_ = g_main_context_new();
  testing::HttpPeer peer_;
  std::unique_ptr<LoopClient> loop_;
};

// The times libcurl puts into some of its texts differ from one run to the next.
std::string without_times(const std::string& text) {
  return std::regex_replace(text, std::regex("after [0-9]+ (ms|milliseconds)"), "after N ms");
}

// Whatever the request, the loop answers what the waiting client answers.
TEST_F(LoopClientTest, AnswersAsTheWaitingClientDoes) {
  auto waiting = Client::create();
  ASSERT_TRUE(waiting);
  struct Case {
    const char* what;
    Request request;
  };
  auto request = [&](std::string path, auto&&... set) {
    Request r;
    r.url = path.rfind("http", 0) == 0 ? path : peer_.url(path);
    (set(r), ...);
    return r;
  };
  std::size_t streamed = 0;
  const Case cases[] = {
      {"status and headers", request("/status?code=404")},
      {"method, headers and body",
       request("/headers", [](Request& r) {
         r.method = "PUT";
         r.headers = {{"X-Second", "2"}, {"X-First", "1"}, {"X-Empty", ""}};
         r.body = "{}";
       })},
      {"at the limit", request("/bytes?n=1000", [](Request& r) { r.max_body = 1000; })},
      {"more than one turn of the loop takes", request("/bytes?n=5000000")},
      {"over the limit", request("/bytes?n=1001", [](Request& r) { r.max_body = 1000; })},
      {"bodies in flight over their budget",
       request("/bytes?n=1001", [](Request& r) { r.body_budget = Budget::create(1000); })},
      {"streamed", request("/bytes?n=300000", [&](Request& r) {
         r.on_data = [&](std::string_view chunk) {
           streamed += chunk.size();
           return true;
         };
       })},
      {"aborted by the receiver", request("/bytes?n=1000", [](Request& r) {
         r.on_data = [](std::string_view) { return false; };
       })},
      {"total time limit", request("/slow?ms=3000", [](Request& r) { r.timeout = 300ms; })},
      {"refused connection", request("http://127.0.0.1:1/")},
  };
  for (const auto& c : cases) {
    streamed = 0;
    auto expected = waiting.value()->send(c.request);
    const std::size_t streamed_waiting = streamed;
    streamed = 0;
    auto got = send(c.request);
    ASSERT_EQ(got.is_ok(), expected.is_ok()) << c.what << ": " << (got ? "" : got.error());
    EXPECT_EQ(streamed, streamed_waiting) << c.what;
    if (!expected) {
      EXPECT_EQ(without_times(got.error()), without_times(expected.error())) << c.what;
      continue;
    }
    EXPECT_EQ(got.value().status, expected.value().status) << c.what;
    EXPECT_EQ(got.value().headers.size(), expected.value().headers.size()) << c.what;
    auto body = got.value().body, other = expected.value().body;
    if (c.request.url.find("/headers") != std::string::npos) {  // the peer's view of the request
      EXPECT_EQ(Json::parse(body), Json::parse(other)) << c.what;
    } else {
      EXPECT_EQ(body, other) << c.what;
    }
  }
}

// Many requests run at once on the one thread, each on a connection of its own; quick ones
// sent meanwhile share one more connection, also while more slow ones are open than the
// client keeps idle connections; once done, their connections serve the requests after them.
TEST_F(LoopClientTest, RunsRequestsAtOnceAndReusesTheirConnections) {
  for (const int at_once : {4, 70}) {  // 70: more than the 64 idle connections kept
    SCOPED_TRACE(std::to_string(at_once) + " slow requests");
    std::set<int> ports;
    int answered = 0, failed = 0;
    Request slow;
    slow.url = peer_.url("/slow?ms=3000");
    const std::size_t open = testing::open_descriptors();
    for (int i = 0; i < at_once; ++i)
      loop_->start(slow, [&](Result<Response> r) { r ? ++answered : ++failed; });
    EXPECT_EQ(loop_->running(), static_cast<std::size_t>(at_once));
    // While the slow ones are held, quick ones still come back, one after the other on one
    // more connection.
    Request peer;
    peer.url = peer_.url("/peer");
    for (int i = 0; i < 3; ++i) {
      auto r = send(peer);
      ASSERT_TRUE(r) << r.error();
      ports.insert(Json::parse(r.value().body)["port"].get<int>());
    }
    EXPECT_EQ(ports.size(), 1u) << "each quick request needed a new connection";
    EXPECT_EQ(loop_->running(), static_cast<std::size_t>(at_once)) << "the quick ones waited for the slow ones";
    ASSERT_TRUE(turn_until([&] { return answered + failed == at_once; }));
    EXPECT_EQ(failed, 0);
    EXPECT_LE(testing::open_descriptors(), open + static_cast<std::size_t>(std::min(at_once + 1, 64))) << "more idle connections kept";
    std::set<int> later;
    for (int i = 0; i < 10; ++i) {
      auto r = send(peer);
      ASSERT_TRUE(r) << r.error();
      later.insert(Json::parse(r.value().body)["port"].get<int>());
    }
    EXPECT_EQ(later.size(), 1u) << "no connection was reused";
  }
}

// Bodies that keep coming never hold the loop: between two turns of the client, a source at
// the window's redraw priority that became ready gets its turn, and the client takes only a
// bounded part of the bodies in each.
TEST_F(LoopClientTest, LargeBodiesLeaveTheWindowItsTurns) {
  constexpr int kBodies = 32;
  constexpr std::size_t kSize = 4u << 20;
  struct Redraw {
    bool armed = false;
    int runs = 0;
    std::size_t since_run = 0, most_between_runs = 0;
  } redraw;
  auto arm = [&redraw, context = context_] {
    if (redraw.armed) return;
    redraw.armed = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH_IDLE + 20);
    g_source_set_callback(
        source,
        [](gpointer p) {
          auto* r = static_cast<Redraw*>(p);
          r->armed = false;
          ++r->runs;
          r->since_run = 0;
          return G_SOURCE_REMOVE;
        },
        &redraw, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  };
  int answered = 0;
  std::size_t received = 0;
  for (int i = 0; i < kBodies; ++i) {
    Request r;
    r.url = peer_.url("/bytes?n=" + std::to_string(kSize));
    r.on_data = [&](std::string_view chunk) {
      received += chunk.size();
      redraw.since_run += chunk.size();
      redraw.most_between_runs = std::max(redraw.most_between_runs, redraw.since_run);
      arm();
      return true;
    };
    loop_->start(r, [&](Result<Response> a) {
      EXPECT_TRUE(a) << a.error();
      ++answered;
    });
  }
  ASSERT_TRUE(turn_until([&] { return answered == kBodies; }, 120));
  EXPECT_EQ(received, kBodies * kSize);
  EXPECT_LE(redraw.most_between_runs, std::size_t{2} << 20) << "the window waited while " << redraw.runs << " turns ran";
}

// The body /bytes?counting=1 sends.
std::string counting_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

// Page faults of the calling thread so far: what fresh memory it touched.
long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Collected bodies, however large and however many, never cost one turn of the loop a large
// move or much fresh memory (on a virtual machine each page touched for the first time costs
// tens of microseconds), and arrive whole and in order, as the waiting client's do.
TEST_F(LoopClientTest, CollectedBodiesGrowWithoutHoldingATurn) {
  constexpr int kBodies = 4;
  constexpr std::size_t kSize = 8u << 20;
  const std::string expected = counting_body(kSize);
  Request r;
  r.url = peer_.url("/bytes?counting=1&n=" + std::to_string(kSize));
  std::vector<std::string> bodies;
  for (int i = 0; i < kBodies; ++i)
    loop_->start(r, [&](Result<Response> a) {
      ASSERT_TRUE(a) << a.error();
      bodies.push_back(std::move(a.value().body));
    });
  long most = 0;
  const gint64 end = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
  while (bodies.size() < kBodies && g_get_monotonic_time() < end) {
    const long before = page_faults();
    if (!g_main_context_iteration(context_, FALSE)) g_usleep(200);
    most = std::max(most, page_faults() - before);
  }
  ASSERT_EQ(bodies.size(), std::size_t{kBodies});
  EXPECT_EQ(loop_->running(), 0u);
  for (const auto& body : bodies) EXPECT_TRUE(body == expected) << "a body of " << body.size() << " bytes differs";
#if defined(__SANITIZE_THREAD__)
  // The thread checker's shadow memory touches pages of its own for each page the client
  // writes, so the count says nothing about the client there.
  (void)most;
#else
  EXPECT_LE(most, 512) << "one turn touched " << most << " fresh pages";
#endif

  auto waiting = Client::create();
  ASSERT_TRUE(waiting);
  auto whole = waiting.value()->send(r);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(whole.value().body == expected);
}

// Bodies without end, many at once and each set off again when it fails, end with the failure
// text of the limit they passed, none held back for want of room; a quick request is
// answered meanwhile.
TEST_F(LoopClientTest, EndlessBodiesEndAtTheirLimits) {
  constexpr int kStreams = 16, kRunsEach = 2;
  constexpr std::uint64_t kMaxBody = 8u << 20, kInFlight = 32u << 20;
  Request endless;
  endless.url = peer_.url("/endless");
  endless.max_body = kMaxBody;
  endless.body_budget = Budget::create(kInFlight);
  std::map<std::string, int> failures;
  int ended = 0;
  std::function<void(int)> run = [&](int left) {
    loop_->start(endless, [&, left](Result<Response> a) {
      ++failures[a ? "succeeded" : a.error()];
      if (left > 1) run(left - 1);
      else ++ended;
    });
  };
  for (int i = 0; i < kStreams; ++i) run(kRunsEach);
  Request quick;
  quick.url = peer_.url("/peer");
  EXPECT_TRUE(send(quick));
  ASSERT_TRUE(turn_until([&] { return ended == kStreams; }, 120)) << ended << " of " << kStreams << " streams ended";
  const std::set<std::string> texts = {body_limit_error(kMaxBody), bodies_in_flight_error(kInFlight)};
  int counted = 0;
  for (const auto& [text, count] : failures) {
    EXPECT_TRUE(texts.count(text)) << text;
    counted += count;
  }
  EXPECT_EQ(counted, kStreams * kRunsEach);
  EXPECT_EQ(endless.body_budget->used(), 0u);
}

// A request that fails at a body bound closes its connection. Set off again and again, such
// requests go on connections of their own, so the connection that quick requests between
// them keep stays theirs; once a request to that address ends well, the next one reuses
// connections again.
TEST_F(LoopClientTest, RequestsFailingAtABodyBoundLeaveKeptConnectionsAlone) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> max_body;
    std::shared_ptr<Budget> budget;
  };
  const Case cases[] = {
      {"over the body limit", 1u << 20, nullptr},
      {"over the bodies in flight", std::nullopt, Budget::create(1u << 20)},
  };
  Request quick;
  quick.url = peer_.url("/peer");
  std::set<int> known;  // the ports of the connections seen
  auto port_of = [&](Request r) {
    auto a = send(std::move(r));
    return a ? Json::parse(a.value().body)["port"].get<int>() : -1;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request endless;
    endless.url = peer_.url("/endless");
    endless.max_body = c.max_body;
    endless.body_budget = c.budget;
    int failed = 0;
    bool stop = false, stopped = false;
    std::function<void()> run = [&] {
      loop_->start(endless, [&](Result<Response> a) {
        EXPECT_FALSE(a);
        ++failed;
        if (stop) stopped = true;
        else run();
      });
    };
    run();
    ASSERT_TRUE(turn_until([&] { return failed >= 1; }));
    std::set<int> ports;
    for (int i = 0; i < 4; ++i) {
      ports.insert(port_of(quick));
      // A request set off after the quick one ended has failed meanwhile.
      const int seen = failed;
      ASSERT_TRUE(turn_until([&] { return failed >= seen + 2; }));
    }
    EXPECT_EQ(ports.size(), 1u) << "the failing requests took the quick ones' connection";
    EXPECT_EQ(ports.count(-1), 0u);
    known.insert(ports.begin(), ports.end());
    stop = true;
    ASSERT_TRUE(turn_until([&] { return stopped; }));
  }

  // The next request to an address whose last one ended at a bound takes a new connection;
  // once one ended well, the next takes a kept one again.
  Request small = quick;
  small.url = peer_.url("/peer?small=1");
  small.max_body = 1;
  EXPECT_FALSE(send(small));
  small.max_body.reset();
  const int fresh = port_of(small);
  EXPECT_EQ(known.count(fresh), 0u) << "a kept connection was taken";
  known.insert(fresh);
  EXPECT_EQ(known.count(port_of(small)), 1u) << "no kept connection was taken";
}

// Room for a body grows with what arrives, not with what the peer announces: peers that
// announce large bodies and then drip reserve nothing on their word.
TEST_F(LoopClientTest, RoomForABodyGrowsWithWhatArrived) {
  constexpr int kPeers = 16;
  constexpr std::uint64_t kAnnounced = 128u << 20;
  const std::uint64_t before = testing::address_space_bytes();
  int announced = 0;
  for (int i = 0; i < kPeers; ++i) {
    Request r;
    r.url = peer_.url("/stall?length=" + std::to_string(kAnnounced));
    r.max_body = kAnnounced;
    r.on_response = [&](const Response&) { ++announced; };
    loop_->start(std::move(r), [](Result<Response>) {});
  }
  ASSERT_TRUE(turn_until([&] { return announced == kPeers; }));
  turn_until([] { return false; }, 1);  // their first bytes arrive
  EXPECT_LT(testing::address_space_bytes() - before, kPeers * kAnnounced / 4);
}

// A cancelled request ends at once with its connection and is never answered.
TEST_F(LoopClientTest, ACancelledRequestEndsUnansweredWithItsConnection) {
  Request held;
  held.url = peer_.url("/slow?ms=60000");
  auto answer_kept = std::make_shared<int>(0);
  bool answered = false;
  const auto id = loop_->start(held, [&answered, answer_kept](Result<Response>) { answered = true; });
  turn_until([] { return false; }, 1);  // the request waits for its answer
  ASSERT_EQ(loop_->running(), 1u);
  const std::size_t open = testing::open_descriptors();
  loop_->cancel(id);
  EXPECT_EQ(loop_->running(), 0u);
  EXPECT_EQ(answer_kept.use_count(), 1);  // the answer is dropped
  EXPECT_EQ(testing::open_descriptors(), open - 1);
  loop_->cancel(id);  // once more: nothing left to end
  turn_until([] { return false; }, 1);
  EXPECT_FALSE(answered);

  Request next;
  next.url = peer_.url("/peer");
  EXPECT_TRUE(send(next));
}

// An answer that throws ends only itself: the loop and the other requests go on.
TEST_F(LoopClientTest, AnAnswerThatThrowsEndsOnlyItself) {
  Request r;
  r.url = peer_.url("/peer");
  bool second = false;
  loop_->start(r, [](Result<Response>) { throw std::runtime_error("boom"); });
  loop_->start(r, [&](Result<Response> a) { second = a.is_ok(); });
  EXPECT_TRUE(turn_until([&] { return second; }));
}

// No answer comes inside `start`, also for a request refused before it leaves; a request
// still running when the client ends is never answered.
TEST_F(LoopClientTest, AnswersOnlyFromTheLoopAndNeverAfterItsEnd) {
  ClientOptions odd;
  odd.follow_redirects = true;
  odd.redirect_protocols = "no-such-scheme";
  auto refusing = LoopClient::create(odd, context_);
  ASSERT_TRUE(refusing);
  std::vector<std::string> answers;
  Request r;
  r.url = peer_.url("/peer");
  refusing.value()->start(r, [&](Result<Response> a) { answers.push_back(a ? "ok" : a.error()); });
  Request refused;
  refused.url = "http://127.0.0.1:1/";
  loop_->start(refused, [&](Result<Response> a) { answers.push_back(a ? "ok" : "refused"); });
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(turn_until([&] { return answers.size() == 2; }));
  EXPECT_NE(std::find(answers.begin(), answers.end(), "unsupported redirect protocols: no-such-scheme"), answers.end());
  EXPECT_NE(std::find(answers.begin(), answers.end(), "refused"), answers.end());

  bool answered = false;
  Request held;
  held.url = peer_.url("/slow?ms=5000");
  loop_->start(held, [&](Result<Response>) { answered = true; });
  turn_until([] { return false; }, 1);  // the request is on its way
  ASSERT_EQ(loop_->running(), 1u);
  loop_.reset();
  for (int i = 0; i < 20; ++i) g_main_context_iteration(context_, FALSE);
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace vantorix::http
