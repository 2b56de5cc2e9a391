// The HTTP client against a local server.
#include <gtest/gtest.h>

#include <chrono>

#include "core/http.h"
#include "models/hub.h"
#include "tests/support/http_server.h"

namespace vesk::test {
namespace {

TEST(Http, FollowsRedirectsAndReportsTheFinalHeaders) {
  TestHttpServer server([](const ServerRequest& r) {
    ServerReply reply;
    if (r.path == "/start") {
      reply.status = 302;
      reply.headers = {{"Location", "/end"}, {"X-Step", "first"}};
    } else {
      reply.headers = {{"X-Step", "last"}};
      reply.generated_size = 200000;
    }
    return reply;
  });
  const HttpResponse head = http_head(server.base_url() + "/start", 5);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "200000");
  EXPECT_EQ(head.header("X-STEP"), "last");

  std::string body;
  size_t largest = 0;
  HttpRequest get;
  get.url = server.base_url() + "/start";
  http_perform(get, [&](const char* d, size_t n) {
    body.append(d, n);
    largest = std::max(largest, n);
  });
  EXPECT_EQ(body, pattern_bytes(200000));
  EXPECT_LE(largest, kHttpChunk);
}

TEST(Http, FailuresCarryAClearMessage) {
  TestHttpServer server([](const ServerRequest& r) {
    ServerReply reply;
    if (r.path == "/missing") {
      reply.status = 404;
      reply.body = "no such thing";
    } else if (r.path == "/broken") {
      reply.status = 500;
      reply.body = "oops";
    } else if (r.path == "/stall") {
      reply.generated_size = 100000;
      reply.stall_at = 1000;
    } else if (r.path == "/cut") {
      reply.generated_size = 100000;
      reply.cut_at = 1000;
    }
    return reply;
  });
  const struct {
    const char* path;
    const char* method;
    const char* message_part;
    long status;
  } cases[] = {
      {"/missing", "GET", "404 Client Error: Not Found for url: ", 404},
      {"/missing", "HEAD", "404 Client Error", 404},
      {"/broken", "GET", "500 Server Error: Internal Server Error", 500},
      {"/stall", "GET", "Read timed out", 200},
      {"/cut", "GET", "Incomplete transfer", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest r;
    r.method = c.method;
    r.url = server.base_url() + c.path;
    r.timeout_s = 0.4;
    std::string body;
    try {
      http_perform(r, [&](const char* d, size_t n) { body.append(d, n); });
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      if (c.status != 200) {
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(body, "");  // an error page never reaches the consumer
      }
    }
  }
}

TEST(Http, TimeOutBoundsEachWaitNotTheWholeTransfer) {
  TestHttpServer server([](const ServerRequest&) {
    ServerReply reply;
    reply.generated_size = 10 * 65536;
    reply.pause_ms_per_chunk = 150;  // 1.5 s in all, never 0.6 s without data
    return reply;
  });
  HttpRequest r;
  r.url = server.base_url() + "/slow";
  r.timeout_s = 0.6;
  std::string body;
  const auto t0 = std::chrono::steady_clock::now();
  http_perform(r, [&](const char* d, size_t n) { body.append(d, n); });
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_EQ(body, pattern_bytes(10 * 65536));
}

TEST(Http, PostSendsBodyAndHeaders) {
  std::mutex mu;
  ServerRequest seen;
  TestHttpServer server([&](const ServerRequest& r) {
    std::lock_guard lock(mu);
    seen = r;
    return ServerReply{};
  });
  HttpRequest r;
  r.method = "POST";
  r.url = server.base_url() + "/api/feedback";
  r.headers = {"Content-Type: application/json"};
  r.body = std::string("{\"a\": 1}\0x", 10);
  EXPECT_EQ(http_perform(r).status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, std::string("{\"a\": 1}\0x", 10));
  EXPECT_EQ(seen.headers["content-type"], "application/json");
}

TEST(Http, UnreachableServerAndForbiddenSchemes) {
  int port;
  {
    TestHttpServer gone([](const ServerRequest&) { return ServerReply{}; });
    port = gone.port();
  }
  EXPECT_THROW(http_head("http://127.0.0.1:" + std::to_string(port) + "/x", 2), HttpError);
  EXPECT_THROW(http_head("file:///etc/hostname", 2), HttpError);
  // A redirect may not lead away from HTTP.
  TestHttpServer server([](const ServerRequest&) {
    ServerReply reply;
    reply.status = 302;
    reply.headers = {{"Location", "file:///etc/hostname"}};
    return reply;
  });
  std::string body;
  HttpRequest r;
  r.url = server.base_url() + "/redirect";
  EXPECT_THROW(http_perform(r, [&](const char* d, size_t n) { body.append(d, n); }), HttpError);
  EXPECT_EQ(body, "");
}

TEST(Hub, AddressesAndListing) {
  FakeHub hub;
  hub.add("owner/repo", "a b/c.json", HubFile{"{}"});
  hub.add("owner/repo", ".gitattributes", HubFile{"*"});
  const struct {
    const char* env;
    const char* expected_prefix;
  } endpoints[] = {{nullptr, "https://huggingface.co"}, {"http://127.0.0.1:9/", "http://127.0.0.1:9"}};
  for (const auto& e : endpoints) {
    if (e.env) ::setenv("HF_ENDPOINT", e.env, 1); else ::unsetenv("HF_ENDPOINT");
    EXPECT_EQ(hub_file_url("Systran/faster-whisper-tiny", "sub dir/x+y.bin"),
              std::string(e.expected_prefix) +
                  "/Systran/faster-whisper-tiny/resolve/main/sub%20dir/x%2By.bin");
  }
  ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  EXPECT_EQ(hub_list_files("owner/repo", 5), (std::vector<std::string>{"a b/c.json", ".gitattributes"}));
  EXPECT_THROW(hub_list_files("owner/none", 5), HttpError);
  std::string body;
  HttpRequest r;
  r.url = hub_file_url("owner/repo", "a b/c.json");
  http_perform(r, [&](const char* d, size_t n) { body.append(d, n); });
  EXPECT_EQ(body, "{}");
  ::unsetenv("HF_ENDPOINT");
}

}  // namespace
}  // namespace vesk::test
