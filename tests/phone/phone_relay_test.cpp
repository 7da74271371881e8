// phone_proxy_request against a loopback agent that records what reaches it.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/bridge_relay.h"
#include "phone/phone_relay.h"
#include "support/bridge_http_peer.h"
#include "support/phone_agent_server.h"

namespace vantorix {
namespace {

using shell::Json;
using testing::RecordingPhoneAgent;

// Wraps the arguments in an invocation whose third member is left empty. Only the replaced-page
// test fills it, with a document that can end the call.
Result<std::string> relay(Json args) {
  shell::Invocation call{"phone_proxy_request", std::move(args), {}};
  return phone_proxy_request(call);
}

// Builds a valid GET of /api/status carrying token "tok". Each key in `extra` replaces its default
// one by one, so a test changes only what it checks.
Json args_for(const RecordingPhoneAgent& agent, Json extra = Json::object()) {
  Json args = {{"baseUrl", agent.base_url()}, {"path", "/api/status"}, {"method", "GET"}, {"token", "tok"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
  return args;
}

// The expected order is the fixed Accept, then both token headers, then the extra headers in their
// given order with trimmed names and values, then the body's Content-Type. An extra Accept or
// Content-Type is therefore added beside the relay's own, not put in its place. A blank name or a
// value that trims to nothing drops that header. The token loses ASCII and U+3000 spaces.
TEST(PhoneRelay, HeadersAreAddedInOrderNeverReplaced) {
  RecordingPhoneAgent agent;
  auto r = relay(args_for(agent, {{"method", "post"},
                                  {"token", " \u3000tok-1\t"},
                                  {"body", "{\"a\":1}"},
                                  {"extraHeaders",
                                   {{"accept", "text/plain"},
                                    {" X-Kova-Signature ", " sig== "},
                                    {"Content-Type", "text/x-extra"},
                                    {"   ", "skipped: blank name"},
                                    {"X-Blank-Value", " \u3000 "}}}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "{\"ok\":true}");
  auto seen = agent.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{\"a\":1}");

  // Host and Content-Length are left out of the comparison, so only the relay's listed headers are
  // checked, in order.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : req.headers) {
    if (h.first != "Host" && h.first != "Content-Length") ours.push_back(h);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "application/json"},
      {"X-AGENT-PHONE-TOKEN", "tok-1"},
      {"X-MOBRIXA-TOKEN", "tok-1"},
      {"accept", "text/plain"},
      {"X-Kova-Signature", "sig=="},
      {"Content-Type", "text/x-extra"},
      {"Content-Type", "application/json; charset=utf-8"},
  };
  EXPECT_EQ(ours, expected);
}

// The path reaches the agent without decoding or re-encoding of %-escapes or quotes. A missing
// leading slash is added, repeated leading slashes become one, and an empty path becomes "/".
TEST(PhoneRelay, RequestTargetKeepsThePagesEncodingByteForByte) {
  RecordingPhoneAgent agent;
  struct Case {
    const char* path;
    const char* target;
  } cases[] = {
      {"/api/files/a%2Fb%20c?name=x%26y&v='q'&e=%E4%BD%A0", "/api/files/a%2Fb%20c?name=x%26y&v='q'&e=%E4%BD%A0"},
      {"api/kova/tasks?limit=5", "/api/kova/tasks?limit=5"},
      {"///api/status", "/api/status"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    auto r = relay(args_for(agent, {{"path", c.path}}));
    ASSERT_TRUE(r) << c.path << ": " << r.error();
  }
  auto seen = agent.requests();
  // One request per case shows none was refused, and the order matches each target to its case.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].target, cases[i].target) << cases[i].path;
}

TEST(PhoneRelay, MethodsAreUpperCasedAndLimited) {
  RecordingPhoneAgent agent;
  ASSERT_TRUE(relay(args_for(agent, {{"method", "delete"}})));
  // An empty body still counts as a body: this PUT carries the JSON Content-Type checked below.
  ASSERT_TRUE(relay(args_for(agent, {{"method", "Put"}, {"body", ""}})));
  // U+017F (long s) upper-cases to S.
  ASSERT_TRUE(relay(args_for(agent, {{"method", "po\u017Ft"}})));
  auto patch = relay(args_for(agent, {{"method", "PATCH"}}));
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error(), "unsupported_method: PATCH");
  auto head = relay(args_for(agent, {{"method", "head"}}));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "unsupported_method: head");

  auto seen = agent.requests();
  // The two refused methods never reached the agent.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(seen[2].method, "POST");
}

// Each refusal is decided before anything is sent. The first case shows the token is checked
// before the address. A bad header anywhere in the list refuses the whole request, even after
// valid ones.
TEST(PhoneRelay, RefusalsSendNothing) {
  RecordingPhoneAgent agent;
  struct Case {
    const char* what;
    Json args;
    const char* error;
  } cases[] = {
      {"blank token, checked before the address", {{"token", " \u3000 "}, {"baseUrl", ""}}, "missing_token"},
      {"empty address", {{"baseUrl", " \u3000"}}, "missing_base_url"},
      {"unusable address", {{"baseUrl", "ftp://10.0.0.5"}}, "invalid_phone_base_url"},
      {"line feed inside a value",
       {{"extraHeaders", {{"X-Fine", "1"}, {"X-Bad", "a\nb"}, {"X-Later", "2"}}}},
       "invalid_phone_header"},
      {"carriage return inside a name", {{"extraHeaders", {{"X\rBad", "1"}}}}, "invalid_phone_header"},
  };
  for (const auto& c : cases) {
    auto r = relay(args_for(agent, c.args));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // A token or header that would split the request head is refused by the client step.
  for (Json extra : {Json{{"token", "tok\r\nX-Injected: 1"}}, Json{{"extraHeaders", {{"Bad Name", "1"}}}}}) {
    auto r = relay(args_for(agent, extra));
    ASSERT_FALSE(r) << extra.dump();
    // Only the prefix is compared, since the client's own message follows it.
    EXPECT_EQ(r.error().rfind("phone_request_failed: ", 0), 0u) << r.error();
  }
  // None of the seven refused calls reached the agent.
  EXPECT_TRUE(agent.requests().empty());
}

// A missing required argument, or a timeoutMs of the wrong type, throws ArgumentError out of
// phone_proxy_request rather than returning an error result.
TEST(PhoneRelay, MissingArgumentsAreTheDispatchersError) {
  RecordingPhoneAgent agent;
  Json args = args_for(agent);
  args.erase("token");
  EXPECT_THROW(relay(args), shell::ArgumentError);
  EXPECT_THROW(relay(args_for(agent, {{"timeoutMs", "5"}})), shell::ArgumentError);
}

// A non-2xx reply becomes the error "[status] body". A 2xx body is returned converted from the
// charset its Content-Type names, so Latin-1 byte 0xE9 becomes UTF-8 "é". A 204 without a body
// gives an empty string.
TEST(PhoneRelay, AgentFailuresCarryStatusAndBody) {
  RecordingPhoneAgent agent;
  agent.set_reply({403, "application/json", "{\"error\":\"unauthorized\"}", {}});
  auto r = relay(args_for(agent));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[403] {\"error\":\"unauthorized\"}");

  agent.set_reply({200, "text/plain; charset=iso-8859-1", "caf\xE9", {}});
  auto latin = relay(args_for(agent));
  ASSERT_TRUE(latin) << latin.error();
  EXPECT_EQ(latin.value(), "caf\u00E9");

  agent.set_reply({204, "", "", {}});
  auto empty = relay(args_for(agent));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty.value(), "");
}

// The peer sends kRelayBodyLimit + 1 bytes, one more than allowed, so reading the body fails with
// the limit quoted.
TEST(PhoneRelay, AReplyOverTheLimitFailsTheCall) {
  testing::HttpPeer agent;  // sends any number of bytes
  auto r = relay({{"baseUrl", agent.url("")},
                  {"path", "/bytes?n=" + std::to_string(kRelayBodyLimit + 1)},
                  {"method", "GET"},
                  {"token", "t"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "phone_response_read_failed: response body over the limit of 128 MiB");
}

// An absent limit gives 30000 ms. Values below 1000 rise to 1000, values above 615000 fall to
// 615000, and others are kept. A requested 0 therefore allows 1 s, ending the call against a 4 s
// agent well under 3.5 s.
TEST(PhoneRelay, TimeLimitIsClampedAndEndsASlowAgent) {
  EXPECT_EQ(phone_request_timeout(std::nullopt).count(), 30000);
  EXPECT_EQ(phone_request_timeout(0).count(), 1000);
  EXPECT_EQ(phone_request_timeout(999999).count(), 615000);
  EXPECT_EQ(phone_request_timeout(4500).count(), 4500);

  RecordingPhoneAgent agent;
  agent.set_reply({200, "application/json", "{}", std::chrono::milliseconds(4000)});
  const auto start = std::chrono::steady_clock::now();
  auto r = relay(args_for(agent, {{"timeoutMs", 0}}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("phone_request_failed: ", 0), 0u) << r.error();
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
}

// A call whose page is replaced ends while the agent still holds it: nobody could read the
// reply, and a held call keeps a thread and three descriptors.
TEST(PhoneRelay, ACallOfAReplacedPageEnds) {
  testing::HttpPeer agent;  // holds /slow for a minute
  shell::Invocation call{"phone_proxy_request",
                         {{"baseUrl", agent.url("")}, {"path", "/slow?ms=60000"}, {"method", "GET"}, {"token", "t"}},
                         {}};
  // Giving the call a document is what lets ending that document abort the request while it is in
  // flight.
  call.document = std::make_shared<shell::Document>();
  auto answer = std::async(std::launch::async, [&call] { return phone_proxy_request(call); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the call waits for the agent
  call.document->end();
  const auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "phone_request_failed: aborted by the receiver");
  // Once the aborted call returns, it holds nothing from the shared descriptor budget.
  EXPECT_EQ(relay_descriptor_budget()->used(), 0u);
}

// The agent is destroyed before the call, so the connection fails and is reported under the
// client-failure prefix.
TEST(PhoneRelay, UnreachableAgent) {
  std::string base;
  {
    RecordingPhoneAgent closed;  // its port is free again once it is gone
    base = closed.base_url();
  }
  auto r = relay({{"baseUrl", base}, {"path", "/"}, {"method", "GET"}, {"token", "t"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("phone_request_failed: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace vantorix
