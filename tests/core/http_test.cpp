// The HTTP client against a local server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/http.h"
#include "core/sha256.h"
#include "models/hub.h"
#include "tests/support/http_server.h"

namespace vesk::test {
namespace {

// Both hops send X-Step with different values, so reading "last" at the end shows that the headers
// of the 302 reply do not leak into the response the caller gets.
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
  // The two lookups differ in case from the usual spelling and from the server's "X-Step": header
  // names must match without regard to case.
  EXPECT_EQ(head.header("content-length"), "200000");
  EXPECT_EQ(head.header("X-STEP"), "last");

  std::string body;
  // The size of the largest piece handed to the consumer. The body may come in many pieces, and
  // none may exceed kHttpChunk, so a consumer can count on that bound.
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

// Each path makes the server fail in its own way: by status, by going silent after 1000 of 100000
// bytes, or by closing there. http_perform must turn each into an HttpError whose text names the
// cause.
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
  // A status of 200 marks the rows where the reply began well and the body failed later. For those
  // the status and the empty-body checks below are skipped, since up to 1000 bytes may already
  // have reached the consumer.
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
    // Short, so that the "/stall" row ends quickly; it is the only row that has to wait for the
    // time-out.
    r.timeout_s = 0.4;
    std::string body;
    try {
      http_perform(r, [&](const char* d, size_t n) { body.append(d, n); });
      // Reached only when http_perform returns normally, which is wrong for every row.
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
  // Ten pauses of 150 ms make about 1500 ms; the bound of 1200 ms leaves some slack yet is twice
  // the time-out. A limit on the whole transfer would have thrown at 600 ms.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_EQ(body, pattern_bytes(10 * 65536));
}

TEST(Http, PostSendsBodyAndHeaders) {
  // The handler runs on the server's side while the test waits, so the copy of the request is
  // written and read under this lock.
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
  // The explicit length keeps the zero byte and the "x" after it: 8 characters of JSON, the zero
  // and the "x" make 10. Built from the literal alone, the string would stop at 8, and a client
  // that treats the body as a C string would go unnoticed.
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
    // The server lives only in this block. Its port is kept after it has gone, which gives an
    // address where nothing should be listening.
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
  // Stays empty if the redirect is refused before the file is opened; any content here would mean
  // that a server can make the client read local files.
  std::string body;
  HttpRequest r;
  r.url = server.base_url() + "/redirect";
  EXPECT_THROW(http_perform(r, [&](const char* d, size_t n) { body.append(d, n); }), HttpError);
  EXPECT_EQ(body, "");
}

// The kind of each failure decides whether a download tries again.
TEST(Http, FailureKindsStallsCancelsAndInsecureRedirects) {
  std::atomic<bool> cancel{false};
  TestHttpServer server([](const ServerRequest& r) {
    ServerReply reply;
    if (r.path == "/missing") {
      reply.status = 404;
    } else if (r.path == "/broken") {
      reply.status = 503;
    } else if (r.path == "/cut") {
      reply.generated_size = 100000;
      reply.cut_at = 1000;
    } else if (r.path == "/hold") {
      reply.generated_size = 100000;
      reply.stall_at = 1000;
    } else if (r.path == "/redirect") {
      reply.status = 302;
      reply.headers = {{"Location", "/target"}};
    } else {
      reply.body = "target";
    }
    return reply;
  });
  // Each row adjusts the request through `tune` and names the expected kind and whether a retry
  // makes sense: a 503, a cut, a time-out or a stall may pass, while a 404, a cancel or a refused
  // redirect would only repeat.
  const struct {
    const char* label;
    const char* path;
    std::function<void(HttpRequest&)> tune;
    HttpFailure kind;
    bool transient;
    const char* message_part;
  } cases[] = {
      {"client status", "/missing", [](HttpRequest&) {}, HttpFailure::ClientStatus, false, "404 Client Error"},
      {"server status", "/broken", [](HttpRequest&) {}, HttpFailure::ServerStatus, true, "503 Server Error"},
      {"cut-off body", "/cut", [](HttpRequest&) {}, HttpFailure::Connection, true, "Incomplete transfer"},
      {"no data for the time-out", "/hold", [](HttpRequest& r) { r.timeout_s = 0.4; }, HttpFailure::TimedOut, true,
       "Read timed out"},
      {"below the floor", "/hold",
       [](HttpRequest& r) {
         // The time-out is far longer than the window, so only the speed floor can end this
         // request in time. The server sends 1000 bytes and then nothing, which soon falls below
         // 1024 bytes a second over 0.5 s.
         r.timeout_s = 30;
         r.stall_floor_bps = 1024;
         r.stall_window_s = 0.5;
       },
       HttpFailure::Stalled, true, "Download stalled (less than 1024 bytes a second for 0.5 s)"},
      {"cancelled", "/hold",
       [&](HttpRequest& r) {
         // With 30 s allowed and no speed floor set here, the held transfer is still waiting when
         // the other thread sets the flag after 300 ms. The flag must therefore be noticed during
         // a wait without data.
         r.timeout_s = 30;
         r.cancel = &cancel;
         std::thread([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           cancel = true;
         }).detach();
       },
       HttpFailure::Cancelled, false, "Cancelled"},
      {"redirect to plain http", "/redirect", [](HttpRequest& r) { r.https_redirects_only = true; },
       HttpFailure::InsecureRedirect, false, "Refusing to follow a redirect from a secure address to an insecure one (/target)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpRequest r;
    r.url = server.base_url() + c.path;
    r.timeout_s = 5;
    // Runs after the defaults are set, so a row's own time-out replaces the 5 s.
    c.tune(r);
    std::string body;
    try {
      http_perform(r, [&](const char* d, size_t n) { body.append(d, n); });
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.transient(), c.transient);
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // "target" is the body of the page behind the redirect. Its absence shows that the refused
    // redirect delivered nothing from there.
    EXPECT_EQ(body.find("target"), std::string::npos);
  }
  // Without the rule the same redirect is followed.
  HttpRequest r;
  r.url = server.base_url() + "/redirect";
  EXPECT_EQ(http_fetch_text(r), "target");
}

// The final response's status and headers arrive before its first body byte.
TEST(Http, ResponseHeadersComeBeforeTheBody) {
  TestHttpServer server([](const ServerRequest& r) {
    ServerReply reply;
    reply.status = 206;
    // X-Range echoes the Range header the server received, so the one line recorded below proves
    // both that the request header was sent and that the reply's headers were delivered.
    reply.headers = {{"Content-Range", "bytes 10-99/100"}, {"X-Range", r.headers.count("range") ? r.headers.at("range") : ""}};
    reply.body = std::string(90, 'a');
    return reply;
  });
  HttpRequest r;
  r.url = server.base_url() + "/file";
  r.headers = {"Range: bytes=10-"};
  // Both callbacks append to this one list, so its order is the order in which they ran.
  std::vector<std::string> order;
  http_perform(
      r, [&](const char*, size_t n) { order.push_back("body " + std::to_string(n)); },
      [&](const HttpResponse& h) {
        order.push_back(std::to_string(h.status) + " " + h.header("Content-Range").value_or("") + " " +
                        h.header("X-Range").value_or(""));
      });
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "206 bytes 10-99/100 bytes=10-");
  // One entry for the headers and one for the 90-byte body: the header callback ran exactly once.
  EXPECT_EQ(order.size(), 2u);
}

TEST(Sha256, StandardVectorsAndPiecewiseInput) {
  // FIPS 180-2 examples.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  // The 56 characters go in as eleven pieces of 5 and a last one of 1; std::min keeps that last
  // piece from reading past the end. The result must not depend on how the input is split.
  for (size_t i = 0; i < text.size(); i += 5) h.update(text.data() + i, std::min<size_t>(5, text.size() - i));
  EXPECT_EQ(h.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(h.hex(), sha256_hex(text));  // reading the digest leaves it running
  // Without the reset, "abc" would be added to the 56 bytes already taken in and the digest would
  // differ.
  h.reset();
  h.update("abc", 3);
  EXPECT_EQ(h.hex(), sha256_hex("abc"));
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
    // The variable is changed between calls in one process, so hub_file_url has to read it each
    // time. Unsetting it for the first row keeps a value from the caller's environment out of the
    // default address.
    if (e.env) ::setenv("HF_ENDPOINT", e.env, 1); else ::unsetenv("HF_ENDPOINT");
    // Slashes in the path stay as separators, while a space becomes %20 and a plus %2B. The second
    // row's endpoint ends in a slash, which must not be doubled in the address.
    EXPECT_EQ(hub_file_url("Systran/faster-whisper-tiny", "sub dir/x+y.bin"),
              std::string(e.expected_prefix) +
                  "/Systran/faster-whisper-tiny/resolve/main/sub%20dir/x%2By.bin");
  }
  ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  // The names come back unescaped and in the order they were added, not sorted.
  EXPECT_EQ(hub_list_files("owner/repo", 5), (std::vector<std::string>{"a b/c.json", ".gitattributes"}));
  EXPECT_THROW(hub_list_files("owner/none", 5), HttpError);
  std::string body;
  HttpRequest r;
  r.url = hub_file_url("owner/repo", "a b/c.json");
  http_perform(r, [&](const char* d, size_t n) { body.append(d, n); });
  EXPECT_EQ(body, "{}");

  // The pinned listing: the commit, sizes, digests of large files, pages followed.
  hub.add("owner/repo", "big.bin", HubFile{std::string(20000, 'b')});
  // One file a page: the three files are found only if hub_snapshot follows the links from page to
  // page.
  hub.set_page_size(1);
  const HubSnapshot snap = hub_snapshot("owner/repo", HubListingLimits{}, HubRequestOptions{});
  EXPECT_EQ(snap.revision, hub.revision("owner/repo"));
  ASSERT_EQ(snap.files.size(), 3u);
  EXPECT_EQ(snap.files[0].path, "a b/c.json");
  EXPECT_EQ(snap.files[0].size, 2);
  // The 2-byte file has no digest in the listing, so callers must cope with its absence; the
  // 20000-byte one carries its SHA-256.
  EXPECT_FALSE(snap.files[0].sha256.has_value());
  EXPECT_EQ(snap.files[2].size, 20000);
  EXPECT_EQ(snap.files[2].sha256, sha256_hex(std::string(20000, 'b')));
  // A limit of 2 against three files: the listing is refused as a whole rather than cut short.
  EXPECT_THROW(hub_snapshot("owner/repo", HubListingLimits{2}, HubRequestOptions{}), std::runtime_error);
  // With a revision given, the address names that commit instead of "main", so later downloads
  // match the listing.
  EXPECT_EQ(hub_file_url("owner/repo", "a b/c.json", snap.revision),
            hub.endpoint() + "/owner/repo/resolve/" + snap.revision + "/a%20b/c.json");
  ::unsetenv("HF_ENDPOINT");
}

}  // namespace
}  // namespace vesk::test
