// What each answer of a Vigil server means for the event it carried, judged from the answer alone:
// only a 2xx answer stored it; redirects, answers that may change later and final refusals are
// errors that say what the server answered.
#include "Vigil/VigilAnswer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Vigil/VigilRequest.h"

using fnd::Value;

namespace {

const fnd::URL kStore = *fnd::URL::URLWithString("https://vigil.example.com/api/13/store/");

// Builds an answer from kStore in which only the status and headers vary, so judge sees nothing
// else that differs between cases.
fnd::URLResponsePtr answer(int status, fnd::HTTPHeaderFields headers = {}) {
  return std::make_shared<fnd::URLResponse>(kStore, -1, true, status, std::move(headers));
}

fnd::Bytes bytes(const std::string& text) {
  return fnd::Bytes(text.begin(), text.end());
}

TEST(VigilAnswer, OnlyA2xxAnswerMeansStored) {
  // Each description is a fragment searched for in the error's text, not the whole text, so short
  // cases check only the part that differs, such as the reason or a redirect with no address.
  struct Case {
    int status;
    fnd::HTTPHeaderFields headers;
    std::string body;
    bool refused;  // final refusal of the event
    std::string description;
  } cases[] = {
      {301,
       {{"Location", "https://elsewhere.example/api/13/store/"}},
       "",
       false,
       "The Vigil server at vigil.example.com answered 301 Moved Permanently, a redirect to "
       "https://elsewhere.example/api/13/store/, which was not followed: the event was not "
       "stored."},
      {302, {{"Location", "https://elsewhere.example/x"}}, "", false, "302 Found, a redirect to"},
      {307, {{"Location", "https://elsewhere.example/x"}}, "", false, "307 Temporary Redirect"},
      {308, {}, "", false, "308 Permanent Redirect, a redirect to (no address), which was not"},
      {401,
       {{"X-Vigil-Error", "vigil_timestamp is -400 s away"}},
       "",
       false,
       "The Vigil server at vigil.example.com answered 401 Unauthorized (vigil_timestamp is -400 s "
       "away): the event was not stored."},
      {403,
       {},
       R"({"error": "wrong vigil_secret for this project"})",
       false,
       "answered 403 Forbidden (wrong vigil_secret for this project): the event was not stored."},
      {408, {}, "", false, "answered 408 Request Timeout: the event was not stored."},
      {429, {}, "slow down", false, "answered 429 Too Many Requests (slow down)"},
      {500,
       {},
       "<html>\n<b>oops</b>\n</html>",
       false,
       "answered 500 Internal Server Error (<html> <b>oops</b> </html>)"},
      {503, {}, "", false, "answered 503 Service Unavailable: the event was not stored."},
      {599, {}, "", false, "answered 599: the event was not stored."},
      {400,
       {{"X-Vigil-Error", "event event_id: must be 32 hexadecimal digits"}},
       "",
       true,
       "The Vigil server at vigil.example.com refused the event: 400 Bad Request (event event_id: "
       "must be 32 hexadecimal digits)."},
      {404, {}, "", true, "refused the event: 404 Not Found."},
      {413,
       {},
       R"({"error": "body larger than 8388608 bytes"})",
       true,
       "refused the event: 413 Content Too Large (body larger than 8388608 bytes)."},
      {199, {}, "", false, "answered 199: the event was not stored."},
  };
  // Every status in this table is outside 200 to 299, so each must give an error whose code is the
  // HTTP status itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fnd::OptionalError error =
        VigilAnswer::judge(kStore, bytes(c.body), answer(c.status, c.headers), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kVigilSendErrorDomain);
    EXPECT_EQ(error->code(), c.status);
    // A substring match lets one case pin the full sentence while others check only the status
    // name and reason.
    EXPECT_NE(error->localizedDescription().find(c.description), std::string::npos)
        << error->localizedDescription();
    // The refused flag separates final refusals (400, 404, 413) from answers that may change
    // later, such as 401 or 503.
    EXPECT_EQ(error->userInfo().get(kVigilRefusedKey).boolValue(), c.refused);
    EXPECT_EQ(error->userInfo().get(kVigilStatusKey).integerValue(), c.status);
    // The redirect key is present for every 3xx, even 308 without a Location header, whose text
    // then says "(no address)".
    EXPECT_EQ(error->userInfo().contains(kVigilRedirectLocationKey),
              c.status >= 300 && c.status <= 399);
  }
  // The 2xx range includes its edges: 200 and 299 count as stored, while 199 in the table does
  // not.
  for (int status : {200, 201, 202, 204, 299}) {
    EXPECT_FALSE(VigilAnswer::judge(kStore, bytes("{}"), answer(status), std::nullopt)) << status;
  }
  // No answer at all: the transport's error as it came; an answer that is not HTTP is no store.
  fnd::Error refused = fnd::Error::withDescription(fnd::kURLErrorDomain, -1004, "refused");
  // A transport error comes back unchanged even beside a 200 answer, so an answer never hides a
  // transport failure.
  EXPECT_EQ(VigilAnswer::judge(kStore, std::nullopt, nullptr, refused), refused);
  EXPECT_EQ(VigilAnswer::judge(kStore, std::nullopt, answer(200), refused), refused);
  // Neither an answer nor a transport error still gives a Vigil error: no answer is never read as
  // stored.
  fnd::OptionalError none = VigilAnswer::judge(kStore, std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->domain(), kVigilSendErrorDomain);
}

// The reason comes from the server and goes into logs: one line, printable, cut short.
TEST(VigilAnswer, TheServersReasonIsOnePrintableLineOfBoundedLength) {
  // CR, LF, ESC and BEL, then 1000 x's, which is enough to pass the maximum length.
  std::string evil = "first\r\nVigil: 5 reports sent\x1b[2J\x07 " + std::string(1000, 'x');
  std::string reason =
      VigilAnswer::reasonText(*answer(403, {{"X-Vigil-Error", "  "}}), bytes(evil));
  EXPECT_EQ(reason.find_first_of("\r\n\x1b\x07"), std::string::npos) << reason;
  // Each control character becomes a space, and runs of spaces merge into one: "sent", ESC, "[2J",
  // BEL, space gives "sent [2J ".
  EXPECT_EQ(reason.rfind("first Vigil: 5 reports sent [2J xxx", 0), 0u) << reason;
  // The cut keeps kVigilMaximumReasonLength characters and then adds the three-dot marker.
  EXPECT_EQ(reason.size(), kVigilMaximumReasonLength + 3);
  EXPECT_EQ(reason.substr(reason.size() - 3), "...");
  // A cut never splits a character.
  std::string accents;
  // This builds 800 bytes of two-byte characters, and the expected result keeps the first
  // kVigilMaximumReasonLength bytes whole.
  for (int i = 0; i < 400; ++i) accents += "\xc3\xa9";
  reason = VigilAnswer::reasonText(*answer(400), bytes(accents));
  EXPECT_EQ(reason, accents.substr(0, kVigilMaximumReasonLength) + "...");
  EXPECT_EQ(VigilAnswer::reasonText(*answer(400), std::nullopt), "");
  // A JSON body without an "error" member is kept verbatim, unlike the 403 and 413 cases, where
  // that member alone is the reason.
  EXPECT_EQ(VigilAnswer::reasonText(*answer(400), bytes(R"({"detail": "x"})")),
            R"({"detail": "x"})");
}

// A fixed now makes HTTP dates comparable; 22:15:20 is 120 s after it.
TEST(VigilAnswer, RetryAfterInSecondsOrAsADate) {
  std::time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string value;
    std::optional<double> seconds;
  } cases[] = {
      {"120", 120.0},
      {" 0 ", 0.0},
      {"99999999999999999999", 1e7},  // longer than any run: the same as "not again"
      {"Tue, 14 Nov 2023 22:15:20 GMT", 120.0},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0.0},  // already past
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"Tue, 14 Nov 2023 22:15:20 CET", std::nullopt},
      {"Tue, 14 Foo 2023 22:15:20 GMT", std::nullopt},
      {"", std::nullopt},
  };
  // Numbers are trimmed seconds and are capped at 1e7. Dates count from now, and a past date gives
  // 0. Negative numbers, words, zones other than GMT, unknown months and empty values give no
  // value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(VigilAnswer::retryAfterSeconds(*answer(503, {{"Retry-After", c.value}}), now),
              c.seconds);
  }
  EXPECT_EQ(VigilAnswer::retryAfterSeconds(*answer(503), now), std::nullopt);

  // judge carries the parsed pause both into userInfo and into the description's closing sentence.
  fnd::OptionalError error =
      VigilAnswer::judge(kStore, std::nullopt, answer(429, {{"Retry-After", "30"}}), std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->userInfo().get(kVigilRetryAfterKey).doubleValue(), 30.0);
  EXPECT_NE(error->localizedDescription().find("It asked for no new send for 30 s."),
            std::string::npos);
}

}  // namespace
