/*
 * Checks the typed binder by binding a small service once, registering it with a runtime and
 * calling it along two routes. A native call passes a parsed argument array and gets a JSON value
 * back, while a page's call goes through the HTTP handler and gets the encoded text or an error
 * message as its body. Both end in the same member functions. The rows of each case table share
 * one service object, so they depend on their order: what one row stores, a later row reads. The
 * last test covers the start-up and shut-down hooks.
 */
#include "platform/webapp/runtime/bind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/testing/matchers.h"
#include "platform/http/handler.h"
#include "platform/webapp/runtime/runtime.h"

namespace platform::webapp::runtime {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

struct Item {
  std::string name;
  int64_t count = 0;
};
// A zero count is left out of the JSON while an empty name is kept, so a cleared item encodes as
// `{"name":""}`.
TW_JSON_FIELDS(Item, base::json::Field("name", &Item::name), base::json::OmitEmpty("count", &Item::count))

inline constexpr base::ContextKey<std::string> kCaller{"bind_test.caller"};
// Take wraps this with its own text, so it has to be found by identity and not by comparing
// messages.
inline constexpr base::Sentinel kErrNoCaller{"no caller"};

// One method of every shape a UI service uses.
class Shelf {
 public:
  // A const member, which the binder must accept as well as a non-const one.
  Item Peek() const { return last_; }
  // The parameter is a reference, but the binder decodes into a plain Item and passes that. An
  // empty name is refused before anything is stored, so a failed Put leaves the last item as it
  // was.
  base::Error Put(const Item& item) {
    if (item.name.empty()) return base::Error::New("name required");
    last_ = item;
    return {};
  }
  // Takes the context first and the request by value. It changes only its own copy, so a Take does
  // not alter what Peek returns. Without a caller the item's name ends up in the error: "lid"
  // gives "shelf lid: no caller".
  base::Result<Item> Take(const base::Context& ctx, Item item) {
    const std::string* caller = ctx.Value(kCaller);
    if (caller == nullptr) return base::Wrap(kErrNoCaller, "shelf " + item.name);
    item.name = *caller + ":" + item.name;
    return item;
  }
  std::string Who(const base::Context& ctx) { return ctx.Value(kCaller) ? *ctx.Value(kCaller) : ""; }
  void Clear() { last_ = {}; }
  // The method itself succeeds; the call fails afterwards, because NaN has no JSON form.
  base::Result<double> Ratio() const { return std::nan(""); }

  base::Error Start(const base::Context& ctx) {
    started_by = ctx.Value(kCaller) ? *ctx.Value(kCaller) : "";
    return {};
  }
  // Fails on purpose, so that a test can see where a shut-down error goes.
  base::Error Stop() {
    ++stops;
    return base::Error::New("disk gone");
  }

  std::string started_by;
  int stops = 0;

 private:
  // Differs from a default Item, so the first Peek cannot pass on an empty result.
  Item last_{"first", 1};
};

// Bind and Hooks are chained on a temporary, which uses their rvalue overloads. MethodNames
// returns the names in the order given here.
Binding<Shelf> ShelfBinding() {
  return Binding<Shelf>("shelf.Shelf")
      .Bind("Peek", &Shelf::Peek)
      .Bind("Put", &Shelf::Put)
      .Bind("Take", &Shelf::Take)
      .Bind("Who", &Shelf::Who)
      .Bind("Clear", &Shelf::Clear)
      .Bind("Ratio", &Shelf::Ratio)
      .Hooks(&Shelf::Start, &Shelf::Stop);
}

TEST(BindingTest, DecodesTheRequestCallsTheMethodAndEncodesTheResult) {
  Shelf shelf;
  Runtime rt;
  rt.Register(ShelfBinding().For(shelf));
  base::Context ctx = base::WithValue(base::Context::Background(), kCaller, std::string("native"));
  // Rows build on each other: the Peek after the first Put sees "jar", and the one after Clear
  // sees an empty item.
  struct Case {
    std::string method, args;
    std::string want;        // the result's JSON, when it succeeds
    std::string want_error;  // the error's text, when it fails
  } cases[] = {
      {"Peek", "[]", R"({"name":"first","count":1})", ""},
      {"Put", R"([{"name":"jar","count":3}])", "null", ""},
      {"Peek", "[]", R"({"name":"jar","count":3})", ""},
      {"Put", "[]", "", "name required"},  // a missing argument is an empty request
      {"Put", R"([{"name":7}])", "",
       "invalid arguments: json: cannot unmarshal number 7 into field name of type string"},
      {"Put", R"([{"name":"extra"}, "ignored"])", "null", ""},
      {"Take", R"([{"name":"lid"}])", R"({"name":"native:lid"})", ""},
      {"Who", "[]", R"("native")", ""},
      {"Clear", "[]", "null", ""},
      {"Peek", "[]", R"({"name":""})", ""},
      {"Ratio", "[]", "", "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    auto args = base::json::Parse(c.args);
    ASSERT_THAT(args, IsOk());
    base::Result<base::json::Value> got = rt.Call(ctx, "shelf.Shelf." + c.method, *args);
    // A failed call has no value to encode, so the row ends here.
    if (!c.want_error.empty()) {
      EXPECT_THAT(got.error(), ErrorText(c.want_error));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(MUST(base::json::Marshal(*got)), c.want);
  }
  // Without the caller in the context the method's own error comes back.
  EXPECT_THAT(rt.Call(base::Context::Background(), "shelf.Shelf.Take", base::json::Value::EmptyArray()).error(),
              ErrorText("shelf : no caller"));
}

// A page's call is answered with the text its result encodes to; a later registration of the
// same name, bound or not, answers it instead.
TEST(BindingTest, APagesCallIsAnsweredWithTheEncodedResult) {
  Shelf shelf;
  Runtime rt;
  rt.Register(ShelfBinding().For(shelf));
  // Takes over Clear alone: names are replaced method by method, so the other bound methods stay.
  // Only `methods` is filled, not `encoded_methods`, so a page's call must not fall back to the
  // encoded Clear registered earlier.
  Service later;
  later.name = "shelf.Shelf";
  later.methods.push_back(
      {"Clear", [](const base::Context&, const base::json::Value&) -> base::Result<base::json::Value> {
         return base::json::Value("cleared by hand");
       }});
  rt.Register(std::move(later));
  // A missing caller stands for an unknown thing here: the caller's mistake, answered 404.
  rt.SetMistakeClassifier([](const base::Error& err) -> std::optional<CallerMistake> {
    // Looks through the wrapping that Take adds. The reply is this fixed text, so the name sent by
    // the page is not echoed back.
    if (base::Is(err, kErrNoCaller)) return CallerMistake{404, "shelf not found"};
    // Not classified here: "name required" is then answered with 500. Arguments that do not decode
    // get their 400 without help from this function.
    return std::nullopt;
  });
  http::Handler h = rt.Handler();
  struct Case {
    std::string method, args;
    int status;
    std::string want;
  } cases[] = {
      {"Peek", "[]", 200, R"({"name":"first","count":1})"},
      {"Put", R"([{"name":"jar \"é\"\n","count":3}])", 200, "null"},
      {"Peek", "[]", 200, R"({"name":"jar \"é\"\n","count":3})"},
      {"Put", "[]", 500, R"({"message":"name required"})"},
      {"Ratio", "[]", 500, R"({"message":"json: unsupported value: NaN"})"},
      // The caller's mistakes: arguments of the wrong type, an unknown thing; short texts only.
      {"Put", R"([{"name":7}])", 400, R"({"message":"invalid arguments"})"},
      {"Put", R"([5])", 400, R"({"message":"invalid arguments"})"},
      {"Put", R"([{"name":"jar","count":"three"}])", 400, R"({"message":"invalid arguments"})"},
      {"Take", R"([{"name":"../../etc"}])", 404, R"({"message":"shelf not found"})"},
      {"Clear", "[]", 200, R"("cleared by hand")"},
      {"Peek", "[]", 200, R"({"name":"jar \"é\"\n","count":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    http::Request req;
    req.method = "POST";
    req.path = std::string(kRuntimeCallPath);
    req.body = R"({"object":0,"method":0,"args":{"name":"shelf.Shelf.)" + c.method + R"(","args":)" + c.args + "}}";
    http::Recorder w;
    h(w, req);
    EXPECT_EQ(w.response().status, c.status);
    EXPECT_EQ(w.response().body, c.want);
    // Successful rows are called a second time below, natively. Repeating Put stores the same
    // item, so the rows after it still hold.
    if (c.status != 200) continue;
    // The native call's value encodes to the same text.
    base::Result<base::json::Value> got =
        rt.Call(base::Context::Background(), "shelf.Shelf." + c.method, MUST(base::json::Parse(c.args)));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(MUST(base::json::Marshal(*got)), c.want);
  }
}

TEST(BindingTest, HooksRunWithTheRuntimeAndAShutdownErrorIsLogged) {
  struct Capture : base::log::Sink {
    std::vector<std::string> lines;
    // Copies the record, because a string_view does not own the text it points to.
    void Write(std::string_view record) override { lines.emplace_back(record); }
  };
  auto capture = std::make_shared<Capture>();
  // The sink is shared by the whole process, so the previous one is put back before the checks
  // run.
  auto previous = base::log::SetSink(capture);
  Shelf shelf;
  {
    // The inner block ends the runtime before the shelf, which the registered service holds by
    // reference.
    Runtime rt;
    rt.Register(ShelfBinding().For(shelf));
    EXPECT_THAT(rt.Start(base::WithValue(base::Context::Background(), kCaller, std::string("host"))), IsOk());
    EXPECT_EQ(shelf.started_by, "host");
    rt.Stop();
  }
  base::log::SetSink(previous);
  // Stop was called once and the runtime was then destroyed, so destruction must not run the hook
  // again.
  EXPECT_EQ(shelf.stops, 1);
  EXPECT_THAT(capture->lines, ::testing::ElementsAre("webapp: shut down shelf.Shelf: disk gone\n"));
  EXPECT_THAT(ShelfBinding().MethodNames(), ::testing::ElementsAre("Peek", "Put", "Take", "Who", "Clear", "Ratio"));
}

}  // namespace
}  // namespace platform::webapp::runtime
