// The HTTP client against a real loopback server: every reply is bounded by
// the limit its caller sets, and a peer that cannot be reached at all is
// told apart from one that answered badly.
#include <gtest/gtest.h>

#include <thread>

#include "platform/http_client.h"
#include "tests/support/http_server.h"
#include "tests/support/s3_server.h"

namespace tarvex {
namespace {

TEST(HttpClient, ReplyLongerThanItsLimitIsAnErrorThatSaysSo) {
  test::LoopbackHttpServer server;
  const std::string body(5000, 'x');
  server.server().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset < body.size()) sink.write(body.data() + offset, 1000);
      else sink.done();
      return true;
    });
  });
  server.Start();
  HttpClient client;
  for (const std::string path : {"/announced", "/chunked"}) {
    HttpRequest request;
    request.url = server.url() + path;
    request.maxBodyBytes = 5000;
    EXPECT_EQ(client.Perform(request).body, body) << path;  // the limit itself is accepted
    request.maxBodyBytes = 4999;
    try {
      client.Perform(request);
      ADD_FAILURE() << path << " accepted past its limit";
    } catch (const HttpBodyTooLarge& e) {
      EXPECT_EQ(std::string(e.what()), "the reply is longer than 4999 bytes (" + request.url + ")");
    }
  }
  HttpRequest unbounded;
  unbounded.url = server.url() + "/announced";
  EXPECT_THROW(client.Perform(unbounded), std::invalid_argument);
}

TEST(HttpClient, PeerThatCannotBeReachedIsAConnectError) {
  test::BlackHole hole;
  struct Case {
    std::string url;
    const char* what;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/", "refused"},
      {hole.endpoint() + "/", "black-holed"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.connectTimeout = std::chrono::seconds(1);
    request.maxBodyBytes = 1024;
    EXPECT_THROW(client.Perform(request), HttpConnectError) << c.what;
  }

  // A peer that took the request and then said nothing is no connect error.
  test::LoopbackHttpServer silent;
  silent.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    res.status = 200;
  });
  silent.Start();
  HttpRequest request;
  request.url = silent.url() + "/";
  request.timeout = std::chrono::seconds(1);
  request.maxBodyBytes = 1024;
  try {
    client.Perform(request);
    ADD_FAILURE() << "no time-out";
  } catch (const HttpConnectError& e) {
    ADD_FAILURE() << e.what();
  } catch (const HttpError&) {
  }
}

}  // namespace
}  // namespace tarvex
